// Redfish message entries and the I2C and SPI event records built on them.

#include "zalvolib_internal.hpp"

namespace zalvolib
{
namespace
{

// Checks Redfish message entries and writes them to the journal, and routes I2C and SPI event
// records into them. The volatile and non-volatile entry functions share addRedfishEntry and
// differ in the name of the id field. The event functions first obtain their texts, then leave it
// to routeEvent to choose the destination from the boot flag and the level. Code locations are
// captured in the public functions and passed down, so an entry names the public function rather
// than a helper.
constexpr const char* errorsDetectedId =
    "ResourceEvent.1.2.1.ResourceErrorsDetected";

bool validLevel(phosphor::logging::level level)
{
    // The enum's underlying type is unsigned, so one upper bound is enough; a cast value of 8 or
    // more fails.
    return static_cast<unsigned>(level) <= 7;
}

int addRedfishEntry(const char* idField, const CodeLocation& where,
                    const std::string& message, phosphor::logging::level level,
                    const std::string& messageId, const std::string& args,
                    const std::string& originOfCondition,
                    const std::string& filePath)
{
    // Tested before the level: an empty message with a level of 9 returns 1, not 7.
    if (message.empty() || messageId.empty())
    {
        complain("Add NVLog fail. Too few parameters.");
        return 1;
    }
    if (!validLevel(level))
    {
        // where.function is the public function's name, so the line shows which of the two entry
        // calls was refused.
        complain(std::string(where.function) + " - No Log level.");
        return 7;
    }
    logAt(level, message,
          redfishFields(idField, messageId, args, originOfCondition, filePath),
          where);
    return 0;
}

// Common tail of the I2C and SPI records: route by marker and level.
int routeEvent(phosphor::logging::level level, const std::string& message,
               const EventTexts& texts, bool bootFinished,
               const CodeLocation& caller)
{
    const auto& [where, what] = texts;
    // After boot, levels 0 to 3 (EMERG to ERR) become a Redfish entry in the volatile log only.
    // The comma separates the two message arguments, where and what.
    if (bootFinished && static_cast<unsigned>(level) <= 3)
    {
        return ZALVOLIB_AddLogByLogging(message, level, errorsDetectedId,
                                        where + "," + what, "", "");
    }
    if (bootFinished)
    {
        // Less severe events are written at WARNING whatever level was passed, so INFO also
        // appears as priority 4. The empty metadata means that no Redfish fields are attached.
        logAt(phosphor::logging::level::WARNING,
              message + "; " + where + "; " + what, {}, caller);
        return 0;
    }
    // Until boot has finished the level doesn't affect the routing: the event goes to both logs,
    // with a tag on the message and a suffix on the second argument.
    const std::string tagged = "[Boot Time] " + message;
    const std::string taggedArgs = where + "," + what + " - Boot time";
    ZALVOLIB_AddNVLogByLogging(tagged, level, errorsDetectedId, taggedArgs, "",
                               "");
    // Only this second result is returned. The first call got the same message, level and id, so
    // the checks in addRedfishEntry refuse both or neither.
    return ZALVOLIB_AddLogByLogging(tagged, level, errorsDetectedId, taggedArgs,
                                    "", "");
}

} // namespace

std::vector<std::string> redfishFields(const char* idField,
                                       const std::string& messageId,
                                       const std::string& args,
                                       const std::string& originOfCondition,
                                       const std::string& filePath)
{
    return {std::string(idField) + "=" + completeMessageId(messageId),
            "REDFISH_MESSAGE_ARGS=" + args,
            "REDFISH_ORIGIN_CONDITION=" + originOfCondition,
            "REDFISH_FILEPATH=" + filePath};
}

std::string completeMessageId(const std::string& messageId)
{
    // A "." marks an id that already names its registry:
    // "ResourceEvent.1.2.1.ResourceErrorsDetected" stays as it is, while "Foo" becomes
    // "OpenBMC.0.2.0.Foo".
    if (messageId.find('.') != std::string::npos)
    {
        return messageId;
    }
    return "OpenBMC.0.2.0." + messageId;
}

} // namespace zalvolib

using zalvolib::complain;

int ZALVOLIB_AddLogByLogging(const std::string& message,
                             phosphor::logging::level level,
                             const std::string& messageId,
                             const std::string& args,
                             const std::string& originOfCondition,
                             const std::string& filePath)
{
    // ZALVOLIB_HERE has to be expanded in this body, because __func__ and __LINE__ take their
    // values from where the macro stands.
    return zalvolib::addRedfishEntry("REDFISH_MESSAGE_ID", ZALVOLIB_HERE,
                                     message, level, messageId, args,
                                     originOfCondition, filePath);
}

int ZALVOLIB_AddNVLogByLogging(const std::string& message,
                               phosphor::logging::level level,
                               const std::string& messageId,
                               const std::string& args,
                               const std::string& originOfCondition,
                               const std::string& filePath)
{
    return zalvolib::addRedfishEntry("REDFISH_NV_MESSAGE_ID", ZALVOLIB_HERE,
                                     message, level, messageId, args,
                                     originOfCondition, filePath);
}

LogDumpResult ZALVOLIB_LogDump(const std::string& /*eventName*/,
                               const std::string& /*severity*/,
                               const std::string& /*description*/,
                               const double& /*value*/)
{
    return {0, ""};
}

int ZALVOLIB_AddI2CLog(phosphor::logging::level level, I2CLogData* data,
                       bool bootFinished)
{
    if (data == nullptr)
    {
        return 1;
    }
    auto texts = zalvolib::i2cTexts(*data);
    if (!texts)
    {
        return 1;
    }
    // Looked at only once the flags and lengths have produced texts, so this line on standard
    // error means that the message alone was lacking.
    if (data->message.empty())
    {
        complain("Add I2C log fail. Too few parameters.");
        return 1;
    }
    // This location reaches the journal only for the direct WARNING entry; events routed through
    // the Redfish functions carry the location of those functions.
    return zalvolib::routeEvent(level, data->message, *texts, bootFinished,
                                ZALVOLIB_HERE);
}

int ZALVOLIB_AddSPILog(phosphor::logging::level level, SPILogData* data,
                       bool bootFinished)
{
    if (data == nullptr)
    {
        return 1;
    }
    auto texts = zalvolib::spiTexts(*data);
    // Unlike the I2C call, one test covers both an unset flag and an empty message, with the same
    // line printed for either.
    if (!texts || data->message.empty())
    {
        complain("Add SPI log fail. Too few parameters.");
        return 1;
    }
    return zalvolib::routeEvent(level, data->message, *texts, bootFinished,
                                ZALVOLIB_HERE);
}
