/*
 * Turns the log service's arguments into library log calls. For Redfish entries the severity name
 * is looked up first, and an unknown one ends the call with a line on standard error and nothing
 * logged; the optional texts are then picked out of the additional data and passed on. SPI records
 * take their level and failure kind from one flags byte, which is checked before the library is
 * called.
 */
#include "log_api.hpp"

#include "zalvolib.hpp"

#include <iostream>
#include <optional>

namespace logkeeper
{
namespace
{

using phosphor::logging::level;

const std::map<std::string, level> severityLevels = {
    {"Critical", level::CRIT},
    {"Warning", level::WARNING},
    {"Information", level::INFO},
};

struct RedfishTexts
{
    std::string args;
    std::string originOfCondition;
    std::string filePath;
};

RedfishTexts redfishTexts(const AdditionalData& data)
{
    // A missing key gives an empty text, and keys other than the three below are dropped.
    auto value = [&data](const char* key) {
        auto it = data.find(key);
        return it != data.end() ? it->second : std::string();
    };
    return {value("REDFISH_MESSAGE_ARGS"), value("REDFISH_ORIGIN_CONDITION"),
            value("REDFISH_FILEPATH")};
}

std::optional<level> levelOf(const std::string& severity, const char* refusal)
{
    // The match is exact and case-sensitive: "Information" passes, "information" is refused.
    auto it = severityLevels.find(severity);
    if (it == severityLevels.end())
    {
        std::cerr << refusal << std::endl;
        return std::nullopt;
    }
    return it->second;
}

} // namespace

void addNVLog(const std::string& message, const std::string& severity,
              const std::string& messageId, const AdditionalData& data)
{
    auto lvl = levelOf(severity, "Zalvo Log dbus interface: Add NV Log "
                                 "failed - invaild log level.");
    if (!lvl)
    {
        return;
    }
    const auto texts = redfishTexts(data);
    ZALVOLIB_AddNVLogByLogging(message, *lvl, messageId, texts.args,
                               texts.originOfCondition, texts.filePath);
    ZALVOLIB_AddLogByLogging(message, *lvl, messageId, texts.args,
                             texts.originOfCondition, texts.filePath);
}

void addVolatileLog(const std::string& message, const std::string& severity,
                    const std::string& messageId, const AdditionalData& data)
{
    auto lvl = levelOf(severity, "Zalvo Log dbus interface: Add Ram Log "
                                 "failed - invaild log level.");
    if (!lvl)
    {
        return;
    }
    const auto texts = redfishTexts(data);
    ZALVOLIB_AddLogByLogging(message, *lvl, messageId, texts.args,
                             texts.originOfCondition, texts.filePath);
}

int32_t addSpiLog(const std::string& message, const std::string& spiBus,
                  const std::string& target, uint8_t flags)
{
    SPILogData record;
    // Exactly one of the four failure bits may be set: 0x42 leaves 2, a read failure, while 0x03
    // has two bits and 0x50 none, so both return 8 with nothing logged.
    switch (flags & 0x0F)
    {
        case 1:
            record.commFailed = true;
            break;
        case 2:
            record.readFailed = true;
            break;
        case 4:
            record.writeFailed = true;
            break;
        case 8:
            record.unexpectedData = true;
            break;
        default:
            std::cerr << "Zalvo Log dbus interface: Add SPI Log failed - "
                         "invaild data flags."
                      << std::endl;
            return 8;
    }
    record.spiBus = spiBus;
    record.target = target;
    record.message = message;
    // The high four bits can reach 15 but the last level is 7, so 0xF8 gives 15 and is held to 7,
    // while 0x42 gives 4.
    const unsigned lvl = std::min(flags >> 4, 7);
    return ZALVOLIB_AddSPILog(static_cast<level>(lvl), &record,
                              GetBootTimeFinish());
}

} // namespace logkeeper
