/*
 * Turns I2C failures, power transitions and critical power faults into log entries, building the
 * texts here and handing them to the ZALVOLIB calls. An I2C failure arrives as a numeric code that
 * selects one flag of the log record; the power helpers assemble a text, a message identifier and
 * an argument from their parameters. Where an entry carries a log dump, the dump is taken first,
 * because its text becomes part of the entry. Nothing is kept between calls.
 */
#include "platform/events.hpp"

#include "logging.hpp"

#include <iostream>
#include <sstream>

using phosphor::logging::level;

namespace
{

// Sets the flag of the record that the event code names; false when the
// code names no event.
bool setFailureFlag(unsigned code, I2CLogData& data)
{
    // A failed open and a refused slave address share openFailed, so the record alone does not
    // tell them apart.
    switch (code)
    {
        case i2cEventOpen:
        case i2cEventSlaveAddress:
            data.openFailed = true;
            return true;
        case i2cEventWrite:
            data.writeFailed = true;
            return true;
        case i2cEventRead:
            data.readFailed = true;
            return true;
        case i2cEventUnexpectedData:
            data.unexpectedData = true;
            return true;
        default:
            return false;
    }
}

struct PowerStateTexts
{
    std::string ubbText;
    std::string ubbArg;
    std::string oamText;
    std::string oamArg;
};

// For on = true and standby = false the UBB text is "Power Sequence: UBB Base Power On" and its
// argument "UBB base": the domain is capitalised in the text but not in the argument.
PowerStateTexts powerStateTexts(bool on, bool standby)
{
    const std::string domain = standby ? "StandBy" : "Base";
    const std::string argDomain = standby ? "standby" : "base";
    const std::string state = on ? "On" : "Off";
    return {"Power Sequence: UBB " + domain + " Power " + state,
            "UBB " + argDomain,
            "Power Sequence: OAM " + domain + " Power " + state,
            "OAM " + argDomain};
}

} // namespace

int AddI2CEvent(unsigned code, level logLevel, const std::string& message,
                bool bootFinished, uint8_t bus, uint16_t slaveAddress,
                uint8_t reg, uint32_t writeCount, const uint8_t* writeBuffer,
                uint32_t readCount, const uint8_t* readBuffer)
{
    I2CLogData data;
    if (!setFailureFlag(code, data))
    {
        std::cerr << "Undefined I2C_Event code" << std::endl;
        return -1;
    }
    data.bus = bus;
    data.slaveAddress = slaveAddress;
    data.registerOffset = reg;
    data.readLength = readCount;
    data.writeLength = writeCount;
    // The record borrows the caller's buffers, so both must stay valid until the log call returns.
    data.readBuffer = readBuffer;
    data.writeBuffer = writeBuffer;
    data.message = message;
    data.muxChannel = 0;
    return ZALVOLIB_AddI2CLog(logLevel, &data, bootFinished);
}

// Both boards go through the NV log call first and then through the plain one, with the same
// texts; the result is that of the last call alone.
int LogPowerStateEvent(bool on, bool standby)
{
    const std::string messageId =
        on ? "ResourceEvent.1.2.1.ResourcePoweringOn"
           : "ResourceEvent.1.2.1.ResourcePoweringOff";
    const PowerStateTexts t = powerStateTexts(on, standby);
    ZALVOLIB_AddNVLogByLogging(t.ubbText, level::INFO, messageId, t.ubbArg, "",
                               "");
    ZALVOLIB_AddNVLogByLogging(t.oamText, level::INFO, messageId, t.oamArg, "",
                               "");
    ZALVOLIB_AddLogByLogging(t.ubbText, level::INFO, messageId, t.ubbArg, "",
                             "");
    return ZALVOLIB_AddLogByLogging(t.oamText, level::INFO, messageId, t.oamArg,
                                    "", "");
}

int LogPowerStatusCritical(bool ubb, const std::string& name)
{
    const std::string board = ubb ? "UBB" : "OAM";
    const LogDumpResult dump =
        ZALVOLIB_LogDump(board + "PowerStatus", "Critical", name, 0.0);
    const std::string text = "Power Sequence: " + board + " power " + name +
                             " goes down or status critical fault.";
    return ZALVOLIB_AddNVLogByLogging(
        text, level::CRIT, board + "PowerStatusCritical", name, "", dump.text);
}

std::string TriggerLogDump(const std::string& eventName,
                           const std::string& severity,
                           const std::string& description, double value)
{
    const LogDumpResult dump =
        ZALVOLIB_LogDump(eventName, severity, description, value);
    // A failed dump costs a warning and no more: its text is returned whatever the status.
    if (dump.status != 0)
    {
        Logger(level::WARNING, __FILE__, __LINE__, true, false, true, "", "",
               "", "")
            << "bootwright tigger log dump fail. code: " << dump.status;
    }
    return dump.text;
}

// The digits are not padded: 255 gives "0xFF" and 0 gives "0x0".
std::string ToUpperHexString(uint32_t value)
{
    std::ostringstream text;
    text << "0x" << std::uppercase << std::hex << value;
    return text.str();
}
