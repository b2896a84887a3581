// wellnessd's eROT transport (the shared core with its lines through the
// log stream and the bus's wait on the board's clock) and the operations
// built on the command library.

#include "erot_access.hpp"

#include "console_log.hpp"
#include "erot_transport_core.hpp"
#include "erot_watch.hpp"
#include "erotlib.hpp"
#include "time.hpp"
#include "vnic.hpp"

#include <algorithm>
#include <chrono>

namespace
{

void failureLine(const std::string& line)
{
    WELLNESS_LOG(3) << line;
}

void retryLine(const std::string& line)
{
    WELLNESS_LOG(6) << line;
}

// Failed calls are logged at level 3 and retries at level 6, both as console lines.
constexpr erot::TransportLog wellnessLog{failureLine, retryLine, "<"};

// The bus's own wait for the reply, on the board's clock.
uint64_t callTimeoutUs()
{
    using namespace std::chrono;
    const auto real = common::time::toReal(seconds(25));
    // The cast to microseconds truncates, so a very short wait could become 0; the floor keeps it
    // at 1 or more.
    return std::max<uint64_t>(1, duration_cast<microseconds>(real).count());
}

std::string decimal(uint8_t byte)
{
    return std::to_string(static_cast<unsigned>(byte));
}

} // namespace

// Adds this process's log functions and bus wait to the caller's arguments and leaves the work to
// the shared core. The caller's timeoutMs is passed on unchanged, separate from the bus wait.
int ErotMctpSendRecv(const uint8_t* pReqBuffer, unsigned requestLength,
                     uint8_t* response, unsigned responseCapacity,
                     unsigned timeoutMs, unsigned* responseLength)
{
    return erot::sendRecv(wellnessLog, callTimeoutUs(), pReqBuffer,
                          requestLength, response, responseCapacity, timeoutMs,
                          responseLength);
}

namespace wellnessd
{

// The call and code form the message entry's argument, for example "[wellnessd] Fail to access
// eRoT API - ErotHealthStatusPoll; Return code: 5", while the line is streamed on its own.
void ReportErotFailure(const std::string& call, int code,
                       const std::string& line)
{
    Logger(2, __FILE__, __LINE__, false, true, true,
           "ResourceEvent.1.2.1.ResourceSelfTestFailed",
           "[wellnessd] Fail to access eRoT API - " + call +
               "; Return code: " + std::to_string(code),
           "", "")
        << line;
}

// A poll can fail in two ways: rc tells that the call itself failed, error that it went through
// but came back with a nonzero status. Either is reported and gives "". On success only the first
// status byte is used, so a 3 there becomes "3".
std::string PollErotHealthStatus()
{
    uint8_t status[2] = {};
    uint8_t error = 0;
    const int rc = ErotHealthStatusPoll(status, &error);
    if (rc != 0)
    {
        ReportErotFailure("ErotHealthStatusPoll", rc,
                          "Fail to run ErotHealthStatusPoll. Return Code: " +
                              std::to_string(rc));
        return "";
    }
    if (error != 0)
    {
        ReportErotFailure("ErotHealthStatusPoll", error,
                          "Fail to run ErotHealthStatusPoll. Error Code: " +
                              decimal(error));
        return "";
    }
    return decimal(status[0]);
}

std::string GetErotHealthStatus()
{
    // Answers from the watch's stored copy, so a property read doesn't wait for a poll.
    return KeptErotHealthStatus();
}

namespace
{

constexpr size_t persistLength = sizeof(SMCPersistRecord);

// The start-up's read: failures reported; true when the record was read.
bool readPersistReported(SMCPersistRecord& record)
{
    uint16_t length = 0;
    uint8_t error = 0;
    const int rc = ErotSMCPersistGet(&record, persistLength, &length, &error);
    if (rc != 0)
    {
        // The record must not be used after a false return; SMC_Clean_Persist skips its write in
        // that case.
        ReportErotFailure(
            "ErotSMCPersistGet", rc,
            "Fail to run ErotSMCPersistGet. MCTP Error: " + std::to_string(rc) +
                " Status Error: " + decimal(error));
        return false;
    }
    if (error != 0)
    {
        ReportErotFailure("ErotSMCPersistGet", error,
                          "Fail to run ErotSMCPersistGet. Status Error: " +
                              decimal(error));
        return false;
    }
    return true;
}

// Returns nothing: a failed write is reported here and the caller carries on.
void writePersistReported(const SMCPersistRecord& record)
{
    uint8_t error = 0;
    const int rc = ErotSMCPersistSet(&record, persistLength, &error);
    if (rc != 0)
    {
        ReportErotFailure(
            "ErotSMCPersistSet", rc,
            "Fail to run ErotSMCPersistSet. MCTP Error: " + std::to_string(rc) +
                " Status Error: " + decimal(error));
    }
    else if (error != 0)
    {
        ReportErotFailure("ErotSMCPersistSet", error,
                          "Fail to run ErotSMCPersistSet. Status Error: " +
                              decimal(error));
    }
}

// The reset request's lines: console only, no message entry.
bool callSucceeded(int rc, uint8_t error)
{
    // The status byte is looked at only when the call itself succeeded, so one failure gives one
    // line.
    if (rc != 0)
    {
        WELLNESS_LOG(3) << "MCTP Error " << rc;
        return false;
    }
    if (error != 0)
    {
        WELLNESS_LOG(3) << "Status Error" << decimal(error);
        return false;
    }
    return true;
}

} // namespace

// Works by read, change and write back, because the whole record is written at once and the other
// bits must survive. The closing read runs whether or not the write took place, and reports its
// own failure.
void SMC_Clean_Persist()
{
    WELLNESS_LOG(6) << "In SMC_Clean_Persist";
    SMCPersistRecord record{};
    if (readPersistReported(record))
    {
        // Clears bit 0 of the first byte and keeps the other seven: 0x83 & 0xFE gives 0x82. The
        // cast narrows the inverted unsigned int to that one-byte mask.
        record.bytes[0] &= static_cast<uint8_t>(~1u);
        WELLNESS_LOG(6) << "Clear bit0 to 0";
        writePersistReported(record);
    }
    else
    {
        // Writing now would overwrite the other fifteen bytes with zeros.
        WELLNESS_LOG(3) << "SMC persist record not read: "
                           "ErotSMCPersistSet skipped";
    }
    if (readPersistReported(record))
    {
        WELLNESS_LOG(6) << "Get SMC Persist data";
    }
}

// Failing to read or write the record is only logged, and the reboot is requested all the same.
// The return value therefore speaks for the reboot request alone, not for the marker.
int SMC_Reset_To_Default()
{
    WELLNESS_LOG(6) << "In SMC_Reset_To_Default";
    SMCPersistRecord record{};
    uint16_t length = 0;
    uint8_t error = 0;
    const int rc = ErotSMCPersistGet(&record, persistLength, &length, &error);
    if (callSucceeded(rc, error))
    {
        WELLNESS_LOG(6) << "Set bit0 to 1";
        // Sets bit 0 in the record just read, so 0x82 becomes 0x83 and the other bytes go back as
        // they came.
        record.bytes[0] |= 1u;
        // Makes sure the status checked after the write belongs to the write and not to the read
        // before it.
        error = 0;
        const int set = ErotSMCPersistSet(&record, persistLength, &error);
        if (callSucceeded(set, error))
        {
            WELLNESS_LOG(6) << "Set bit0 to 1 success";
        }
    }
    else
    {
        WELLNESS_LOG(3) << "SMC persist record not read: "
                           "ErotSMCPersistSet skipped";
    }
    // Must stay last, so that the marker's write has been tried before the reboot is asked for.
    return RequestHardReboot() ? 0 : 1;
}

} // namespace wellnessd
