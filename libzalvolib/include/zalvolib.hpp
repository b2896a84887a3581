#pragma once

// Public interface of libzalvolib: Redfish message entries in the journal,
// I2C and SPI event records, journal entries with IPMI SEL fields, calls to
// the platform logging services, and the boot-time marker.
//
// Every call returns an int: 0 done, 1 refused, 2 error reply, 3 error
// raised, 7 level out of range.  Refusals and errors leave one line on
// standard error.  The calls keep no state between calls (apart from the
// library's bus connection) and may be called from any thread.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#if defined(__GNUC__)
#define ZALVOLIB_EXPORT __attribute__((visibility("default")))
#else
#define ZALVOLIB_EXPORT
#endif

struct sd_bus;

namespace phosphor::logging
{

// The eight syslog levels; any value above DEBUG is refused.
enum class level : unsigned
{
    EMERG = 0,
    ALERT = 1,
    CRIT = 2,
    ERR = 3,
    WARNING = 4,
    NOTICE = 5,
    INFO = 6,
    DEBUG = 7,
};

} // namespace phosphor::logging

// A failed I2C transaction.  Exactly one flag is meant to be set; the first
// set one in the order open, write, read, unexpected data wins.
struct I2CLogData
{
    uint8_t bus = 0;
    uint16_t slaveAddress = 0;
    uint16_t registerOffset = 0;
    uint32_t readLength = 0;
    uint32_t writeLength = 0;
    const uint8_t* readBuffer = nullptr;
    const uint8_t* writeBuffer = nullptr;
    bool openFailed = false;
    bool readFailed = false;
    bool writeFailed = false;
    bool unexpectedData = false;
    std::string message;
    // Channel of the multiplexer in front of bus 2; printed only for bus 2.
    uint8_t muxChannel = 0;
};

// A failed SPI flash transfer; first set flag in the order communication,
// write, read, unexpected data wins.
struct SPILogData
{
    std::string spiBus;
    bool commFailed = false;
    bool readFailed = false;
    bool writeFailed = false;
    bool unexpectedData = false;
    std::string target;
    std::string message;
};

// Fields of a journal entry with IPMI SEL fields.
struct SensorLogData
{
    bool selEvent = false;
    bool skipRecordId = false;
    std::string sensorPath;
    std::vector<uint8_t> eventData; // at most 3 bytes
    uint8_t eventDirection = 0;
};

// Result of ZALVOLIB_LogDump: a status and the dump's file path.
struct LogDumpResult
{
    int status = 0;
    std::string text;
};

// Redfish message entries: REDFISH_MESSAGE_ID (volatile event log) or
// REDFISH_NV_MESSAGE_ID (non-volatile event log).  0, 1 or 7.
ZALVOLIB_EXPORT int ZALVOLIB_AddLogByLogging(
    const std::string& message, phosphor::logging::level level,
    const std::string& messageId, const std::string& args,
    const std::string& originOfCondition, const std::string& filePath);
ZALVOLIB_EXPORT int ZALVOLIB_AddNVLogByLogging(
    const std::string& message, phosphor::logging::level level,
    const std::string& messageId, const std::string& args,
    const std::string& originOfCondition, const std::string& filePath);

// Performs no dump: status 0 and an empty text.
ZALVOLIB_EXPORT LogDumpResult ZALVOLIB_LogDump(const std::string& eventName,
                                               const std::string& severity,
                                               const std::string& description,
                                               const double& value);

// I2C and SPI event records; bootFinished is the caller's reading of
// GetBootTimeFinish().
ZALVOLIB_EXPORT int ZALVOLIB_AddI2CLog(phosphor::logging::level level,
                                       I2CLogData* data, bool bootFinished);
ZALVOLIB_EXPORT int ZALVOLIB_AddSPILog(phosphor::logging::level level,
                                       SPILogData* data, bool bootFinished);

// Journal entries written directly, optionally with IPMI SEL fields.
// 0 written, 1 refused, 3 failed.
ZALVOLIB_EXPORT int ZALVOLIB_AddNVLogBySYSJournal(
    const std::string& message, const SensorLogData& sensorData,
    const std::string& messageId, const std::string& args,
    const std::string& originOfCondition, const std::string& filePath);
ZALVOLIB_EXPORT int ZALVOLIB_AddLogBySYSJournal(
    const std::string& message, const SensorLogData& sensorData,
    const std::string& messageId, const std::string& args,
    const std::string& originOfCondition, const std::string& filePath);

// Upper-case hex digits of every byte, no separators.
ZALVOLIB_EXPORT void toHexStr(const std::vector<uint8_t>& data,
                              std::string& out);
// SEL log files in /var/log, sorted; throws when the folder is unreadable.
ZALVOLIB_EXPORT bool getSELLogFiles(std::vector<std::filesystem::path>& files);
// Newest record id in the SEL log, or 0xFFFF; throws on a bad record id.
ZALVOLIB_EXPORT unsigned int initializeRecordId();
// Record id for a new SEL entry, 1 to 0xFFFE.
ZALVOLIB_EXPORT unsigned int getNewRecordId();

// Calls to the platform logging services over the library's own system-bus
// connection.  0 done, 1 refused, 2 error reply, 3 call failed.
ZALVOLIB_EXPORT int ZALVOLIB_AddNVLogEntryByLoggingDbus(
    const std::string& message, const std::string& messageId,
    const std::string& args, const std::string& originOfCondition,
    const std::string& filePath);
ZALVOLIB_EXPORT int ZALVOLIB_AddLogEntryBySELDbus();

class DBusHandler
{
  public:
    // The library's system-bus connection, made on first use and kept for
    // the life of the process; nullptr when the bus could not be opened.
    ZALVOLIB_EXPORT static sd_bus* getBus();
};

// Boot-time marker "/var/lib/bootwright/boot_time".
ZALVOLIB_EXPORT int SetBootTimeFinish(bool finished);
ZALVOLIB_EXPORT bool GetBootTimeFinish();
