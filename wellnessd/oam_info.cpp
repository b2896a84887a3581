/*
 * Gathers board facts over I2C and from bootwright's D-Bus properties, and keeps presence, airflow
 * direction and OAM records in the shared State. GetBasePowerStatus gates much of this: a status
 * of 1 sets off the presence read and lets OAMInfos_Task go on to fill the records.
 * GetUbbConsolidatedHealth weighs base power, the power registers and the secure-boot status into
 * one number. The I2C helpers open their bus afresh for each job, and failed reads yield a
 * fallback value.
 */
#include "oam_info.hpp"

#include "bus_calls.hpp"
#include "console_log.hpp"
#include "i2cdev.hpp"
#include "identify-OAM-service.hpp"
#include "parsing.hpp"
#include "power_status_watch.hpp"
#include "process.hpp"
#include "state.hpp"
#include "time.hpp"

#include <systemd/sd-journal.h>

#include <cstdio>
#include <fstream>

namespace wellnessd
{

namespace
{

constexpr const char* vrInfoPath = "/xyz/openbmc_project/Bootwright/VR_Info";
constexpr uint8_t ubbFpga = 0x56;
constexpr uint8_t smcFpga = 0x25;

std::string hex2(unsigned value)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02x", value & 0xFFU);
    return buf;
}

// One byte of a register through an I2C-block read; the result of the read.
int readByte(I2cDevice& dev, uint8_t address, uint8_t reg, uint8_t& value)
{
    // Cleared first, so that a failed read logs as 0 and not as a leftover.
    value = 0;
    return dev.ReadBlock(address, reg, &value, 1);
}

// Tries again on each call until one read succeeds; after that, calls return at once.
void readPresenceOnce()
{
    State& s = state();
    if (s.oamPresenceRead.load())
    {
        return;
    }
    I2cDevice bus3(3);
    uint8_t presence = 0;
    int rc = -1;
    if (bus3.OpenDevice())
    {
        rc = readByte(bus3, ubbFpga, 0x63, presence);
        bus3.CloseDevice();
    }
    if (rc == 1)
    {
        // The register is active low: 0xF0 gives the mask 0x0F, so OAMs 0 to 3 are present. The
        // mask is stored before the flag, so a thread that sees the flag set also finds the mask.
        s.oamPresentMask.store(static_cast<uint8_t>(~presence));
        s.oamPresenceRead.store(true);
    }
    else
    {
        WELLNESS_LOG(4) << "Failed to read OAM_PRSNT_N";
    }
    WELLNESS_LOG(6) << "OAM present: " << std::hex
                    << static_cast<unsigned>(s.oamPresentMask.load());
}

struct BaseboardRegisters
{
    bool read = true;
    uint8_t r01 = 0;
    uint8_t r03 = 0;
    uint8_t r04 = 0;
};

BaseboardRegisters readBaseboardRegisters()
{
    BaseboardRegisters regs;
    I2cDevice bus4(4);
    if (!bus4.OpenDevice())
    {
        regs.read = false;
        return regs;
    }
    const struct
    {
        uint8_t reg;
        const char* name;
        uint8_t* into;
    } reads[] = {{0x01, "01", &regs.r01},
                 {0x03, "03", &regs.r03},
                 {0x04, "04", &regs.r04}};
    // A failed read does not stop the loop, so the log names each register that failed. One
    // failure is enough to clear read.
    for (const auto& r : reads)
    {
        const int rc = readByte(bus4, smcFpga, r.reg, *r.into);
        if (rc != 1)
        {
            regs.read = false;
            WELLNESS_LOG(4)
                << "i2c_num_UBBpwr" << r.name << "_read fail ,i2c_num_UBBpwr"
                << r.name << "_read = " << rc << " ,UBBpwr" << r.name
                << "Val = 0x" << hex2(*r.into);
        }
    }
    bus4.CloseDevice();
    return regs;
}

bool baseboardPowered(const BaseboardRegisters& r)
{
    // Bits outside the masks are ignored: bits 4 and 5 of r03 and bit 1 of r04. An r03 of 0xDF
    // passes, while 0x8F fails for want of bit 6.
    return r.read && (r.r01 & 0x80) != 0 && (r.r03 & 0xCF) == 0xCF &&
           (r.r04 & 0xFD) == 0xFD;
}

bool oamsPowered()
{
    I2cDevice bus3(3);
    uint8_t powerGood = 0;
    uint8_t presence = 0;
    int rcPower = -1;
    int rcPresence = -1;
    if (bus3.OpenDevice())
    {
        rcPower = readByte(bus3, ubbFpga, 0x61, powerGood);
        if (rcPower != 1)
        {
            WELLNESS_LOG(4)
                << "i2c_num_OAMpwr_read fail ,i2c_num_OAMpwr_read = " << rcPower
                << " ,OAMpwrVal = 0x" << hex2(powerGood);
        }
        rcPresence = readByte(bus3, ubbFpga, 0x63, presence);
        if (rcPresence != 1)
        {
            WELLNESS_LOG(4)
                << "i2c_num_OAMprsnt_n_read fail ,i2c_num_OAMprsnt_n_read = "
                << rcPresence << " ,OAMpwrVal = 0x" << hex2(presence);
        }
        bus3.CloseDevice();
    }
    // If presence could not be read it is still 0, so the log below shows 0xff; the result codes
    // make the check fail then.
    const uint8_t present = static_cast<uint8_t>(~presence);
    // Each OAM that is present needs its power-good bit, and absent ones do not count. With
    // present 0x0F, a power good of 0x0F passes, while 0x07 leaves 0x08 over and fails.
    if (rcPower == 1 && rcPresence == 1 && (present & ~powerGood) == 0)
    {
        return true;
    }
    WELLNESS_LOG(3) << "test OAM power fail , OAMpwr = 0x" << hex2(powerGood)
                    << " OAMpresent: 0x" << hex2(present);
    return false;
}

} // namespace

int GetBasePowerStatus()
{
    // The value bootwright's signals keep: no call waits on bootwright, and
    // a value it has not told yet is -1, not off.
    const int status =
        common::powerStateNumber(common::PowerStatusWatch::instance().base());
    if (status == 1)
    {
        // Costs one atomic load once presence is known; before that, the caller waits for an I2C
        // read.
        readPresenceOnce();
    }
    return status;
}

uint32_t GetUbbConsolidatedHealth()
{
    // Base power known off is unhealthy at once; while bootwright has not
    // told it, the board's own power registers decide.
    if (GetBasePowerStatus() == 0)
    {
        // Returns before the secure-boot status is looked at, so 2 wins over it here.
        return 2;
    }
    const BaseboardRegisters regs = readBaseboardRegisters();
    uint32_t verdict = 1;
    if (!baseboardPowered(regs))
    {
        WELLNESS_LOG(3) << "test UBB power fail , 01reg = 0x" << hex2(regs.r01)
                        << " , 03reg = 0x" << hex2(regs.r03) << " , 04reg = 0x"
                        << hex2(regs.r04);
        verdict = 2;
    }
    else if (!oamsPowered())
    {
        verdict = 2;
    }
    const uint32_t secureBoot = state().secureBootHealth.load();
    // A secure-boot status of 3 or 4 replaces the power verdict, even an unhealthy 2; other values
    // leave the verdict as it is.
    return secureBoot == 3 || secureBoot == 4 ? secureBoot : verdict;
}

std::string GetOamPowerGood(uint8_t oam)
{
    // Each caller reads the tool's output from its own pipe.
    common::process::Options options;
    // Keeps the tool's warnings out of the text that is parsed.
    options.mergeStderr = false;
    const auto result = common::process::run(
        {"i2cget", "-f", "-y", "3", "0x56", "0x61"}, options);
    if (!result.ok())
    {
        WELLNESS_LOG(3) << "system i2cget -f -y 3 0x56 0x61 failed";
        return "Off";
    }
    const std::string line = result.output.substr(0, result.output.find('\n'));
    const auto value = parseHexLine(line);
    // Bit n stands for OAM n: 0x05 means On for 0 and 2, Off for 1. An unreadable line or an index
    // above 7 gives Off, and the index is tested before the shift.
    return value && oam < 8 && ((*value >> oam) & 1U) != 0 ? "On" : "Off";
}

// A file that cannot be opened gives the same empty string as an empty first line.
std::string ReadFirstLine(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    if (in)
    {
        std::getline(in, line);
    }
    return line;
}

// Returns an empty string both when the call fails and when the value is not a string; the log
// message tells the two apart.
std::string ReadVrInfoProperty(const std::string& interface,
                               const std::string& path,
                               const std::string& property)
{
    sdbus::Variant value;
    try
    {
        value = getProperty(bootwrightService, path, interface, property);
    }
    catch (const sdbus::Error&)
    {
        WELLNESS_LOG(3) << "method call error";
        return "";
    }
    try
    {
        return value.get<std::string>();
    }
    catch (const sdbus::Error& e)
    {
        WELLNESS_LOG(3) << "failed to make a d-bus call get " << property
                        << " property fail, ERROR= " << e.what();
        return "";
    }
}

// Does one pass and returns, which ends its thread. Both an unknown (-1) and an off (0) base power
// keep it waiting, with a check every second.
void OAMInfos_Task()
{
    WELLNESS_LOG(6) << "*** Starting OAMInfos_Task***";
    while (GetBasePowerStatus() != 1)
    {
        common::time::sleepFor(std::chrono::seconds(1));
    }
    State& s = state();
    // Being static, this outlasts a run: another run would not log a misplaced OAM again unless a
    // run in between had found it fitting.
    static bool relocateLogged[oamCount] = {};
    const std::string direction =
        ReadVrInfoProperty("xyz.openbmc_project.Bootwright.VR_Info.UBB",
                           vrInfoPath, "THERMAL_INFO");
    s.thermalDirection.set(direction);
    for (unsigned n = 0; n < oamCount; ++n)
    {
        const std::string interface =
            "xyz.openbmc_project.Bootwright.VR_Info.OAM_" + std::to_string(n);
        OamInfoRecord record;
        record.oamIndex = static_cast<uint8_t>(n);
        record.partNumber =
            ReadVrInfoProperty(interface, vrInfoPath, "PART_NUMBER");
        record.thermalSku =
            ReadVrInfoProperty(interface, vrInfoPath, "THERMAL_INFO");
        record.relocate.assign(
            1, OAMIsRelocate(record.thermalSku, n, direction) ? '1' : '0');
        if (record.relocate == "1" && !relocateLogged[n])
        {
            WELLNESS_LOG(6) << "*** Add redfish log***";
            // For OAM 2 with part number P1 this gives OAM_2,PartNumber,P1,Slot,2.
            std::string args = "OAM_";
            args += std::to_string(n);
            args += ",PartNumber,";
            args += record.partNumber;
            args += ",Slot,";
            args += std::to_string(n);
            // The arguments are format and value pairs, and the closing nullptr tells
            // sd_journal_send where they end.
            sd_journal_send(
                "CODE_FILE=%s", __FILE__, "CODE_LINE=%d", __LINE__,
                "CODE_FUNC=%s", "OAMInfos_Task", "MESSAGE=%s",
                "Indicates that the resource is incompatible.", "PRIORITY=%d",
                3, "REDFISH_MESSAGE_ID=%s",
                "ResourceEvent.1.2.1.ResourceIncompatibleLocationOEM",
                "REDFISH_MESSAGE_ARGS=%s", args.c_str(), nullptr);
            relocateLogged[n] = true;
        }
        if (record.relocate == "0")
        {
            relocateLogged[n] = false;
        }
        // Appended only when complete, because the property getters look records up from another
        // thread.
        s.oamInfos.append(std::move(record));
    }
}

// 0xFFFFFFFF stands for a failed or short read.
uint32_t GetUBBFPGAVersion()
{
    I2cDevice bus3(3);
    if (!bus3.OpenDevice())
    {
        return 0xFFFFFFFF;
    }
    uint8_t bytes[4] = {};
    const int rc = bus3.ReadBlock(ubbFpga, 0x23, bytes, sizeof bytes);
    bus3.CloseDevice();
    if (rc != 4)
    {
        return 0xFFFFFFFF;
    }
    // The first byte is the highest: 01 02 03 04 gives 0x01020304. Widening to uint32_t before the
    // shift keeps a first byte of 0x80 or more from overflowing int.
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) |
           (uint32_t{bytes[2]} << 8) | bytes[3];
}

} // namespace wellnessd
