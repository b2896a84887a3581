// The wrappers of the root-of-trust commands: start lines, the events of a
// failed call or a refused command, and the halt where the boot cannot go
// on without the command.

#include "secureboot/erot_wrappers.hpp"

#include "power/power_log.hpp"
#include "secureboot/secure_boot.hpp"
#include "time.hpp"

#include <chrono>
#include <cstdio>
#include <mutex>

namespace
{

// Returned in place of a status when the call itself failed. It shares the range of the status
// byte, so callers cannot tell it from a status of 0xff.
constexpr int noReply = 255;
// This is -EPROTO on Linux, the one result that RunErotGetComponentInfo tries again.
constexpr int malformedReply = -71;
// Counts all calls, the first included, not the repeats after it.
constexpr unsigned componentInfoCalls = 5;

enum class CodeText
{
    error,  // ". Error Code: "
    result, // ". Return Code: "
};

// The event of a call that failed or a status that is not 0.
void accessFailure(const char* function, int code, CodeText text)
{
    POWER_PERSISTENT(CRIT, "ResourceEvent.1.2.1.ResourceSelfTestFailed",
                     std::string("[Secure-Boot] Fail to access eRoT API - ") +
                         function + "; Return code: " + std::to_string(code))
        << "Fail to run " << function
        << (text == CodeText::error ? ". Error Code: " : ". Return Code: ")
        << code;
}

// A failed call of a command the boot needs: the event, then the halt,
// or 255 through a non-halting handle.
int callFailure(const BootSectionHandle& handle, const char* function,
                int result, CodeText text)
{
    // The event goes first, because HandleBootFailure may not come back.
    accessFailure(function, result, text);
    if (handle.halts)
    {
        HandleBootFailure(handle);
    }
    return noReply;
}

// The common tail: a failed call, then a refused command with its event.
int judge(const BootSectionHandle& handle, const char* function, int result,
          uint8_t status, CodeText callText, CodeText statusText)
{
    // The call's result is judged before the status: after a failed call the status may still hold
    // its initial 0 and would pass for success. The caller gets 0 for success, the status of a
    // refused command, or 255 for a failed call.
    if (result != 0)
    {
        return callFailure(handle, function, result, callText);
    }
    if (status != 0)
    {
        // A refused command raises its event but does not halt here, even through a halting
        // handle; that decision is the caller's.
        accessFailure(function, status, statusText);
    }
    return status;
}

// The tail of the commands whose callers judge the status themselves.
int judgeQuietly(const BootSectionHandle& handle, const char* function,
                 int result, uint8_t status)
{
    // Differs from judge() only for a refused command, whose status goes back without an event.
    // ReadWithThreeTries, for one, raises its own event for each try.
    if (result != 0)
    {
        return callFailure(handle, function, result, CodeText::error);
    }
    return status;
}

// The anti-rollback commands go on after a failed call with status 255.
int judgeArb(const char* function, int result, uint8_t status)
{
    if (result != 0)
    {
        accessFailure(function, result, CodeText::result);
        // Turning the failed call into a status makes the check below fire as well, so one failed
        // call raises two events: first with the return code, then with 255. No halt follows in
        // either case.
        status = noReply;
    }
    if (status != 0)
    {
        accessFailure(function, status, CodeText::error);
    }
    return status;
}

} // namespace

int RunErotActiveFlashConfigRead(const BootSectionHandle& handle, int* inUse,
                                 int* configured, uint8_t* updateOnReboot)
{
    POWER_CONSOLE(INFO) << "Sending Active Flash Config Read Command";
    uint8_t status = 0;
    const int result =
        ErotActiveFlashConfigRead(inUse, configured, updateOnReboot, &status);
    // Logged before the judgement so that it appears even if the boot halts. After a failed call
    // the status shown may be just the initial 0, and the return code is what counts.
    POWER_CONSOLE(INFO) << "Response Received. Status 0x" << hex2(status)
                        << ", Return Code: " << result;
    return judge(handle, "ErotActiveFlashConfigRead", result, status,
                 CodeText::result, CodeText::result);
}

int RunErotImageVerify(const BootSectionHandle& handle, uint16_t componentId,
                       const uint8_t* digest, const uint8_t* header)
{
    POWER_CONSOLE(INFO) << "*** Start Image Verify Command ***";
    std::printf("Call ErotImageVerify component ID 0x%04x\n", componentId);
    // Flushed before the call, so that the line is visible while the verification runs or if it
    // does not return.
    std::fflush(stdout);
    uint8_t status = 0;
    const int result =
        ErotImageVerify(0, componentId, digest, 578, header, &status);
    std::printf("Return ErotImageVerify component ID 0x%04x, status 0x%02x\n",
                componentId, status);
    std::fflush(stdout);
    return judge(handle, "ErotImageVerify", result, status, CodeText::error,
                 CodeText::error);
}

int RunErotSignalBootSuccess(const BootSectionHandle& handle, uint8_t deferArb)
{
    POWER_CONSOLE(INFO) << "*** SMC Signal Boot Success Command ***";
    uint8_t status = 0;
    const int result = ErotSignalBootSuccess(deferArb, &status);
    // Printed and flushed before judge(), which may not come back through a halting handle.
    std::printf("SMC Signal Boot Success return %d, status 0x%02x\n", result,
                status);
    std::fflush(stdout);
    return judge(handle, "ErotSignalBootSuccess", result, status,
                 CodeText::error, CodeText::error);
}

// Repeats only malformed replies; other results, success included, end the loop at once. The array
// left in *entries belongs to the caller, who frees it after a failure too.
int RunErotGetComponentInfo(const BootSectionHandle& handle, uint32_t* count,
                            ComponentInfoEntry** entries)
{
    uint8_t status = 0;
    int result = 0;
    // Five malformed replies in a row are logged as retries 0 to 4, with a second's sleep after
    // each, the last one too. The loop then ends with the result still -71, which judge() treats
    // as a failed call.
    for (unsigned attempt = 0;;)
    {
        result = ErotGetComponentInfo(count, entries, &status);
        if (result != malformedReply)
        {
            break;
        }
        POWER_CONSOLE(WARNING)
            << "ErotGetComponentInfo failed with -EPROTO. ErrorCode: "
            << static_cast<int>(status) << "Retry: " << attempt;
        ++attempt;
        common::time::sleepFor(std::chrono::seconds(1));
        if (attempt == componentInfoCalls)
        {
            break;
        }
    }
    return judge(handle, "ErotGetComponentInfo", result, status,
                 CodeText::result, CodeText::error);
}

// The caller frees the array, also when the return value is not 0. A refused command raises no
// event here, because the retry loop around this call reports it.
int RunErotBPRRead(const BootSectionHandle& handle, uint32_t* count,
                   BPREntry** entries)
{
    POWER_CONSOLE(INFO) << "*** Read Boot Partition Record "
                        << " ***";
    uint8_t status = 0;
    const int result = ErotBPRRead(count, entries, &status);
    return judgeQuietly(handle, "ErotBPRRead", result, status);
}

// With updateOnReboot at 1 the selection waits for the next reset, so a caller that wants it
// applied has to send RunErotSystemReset afterwards. TakeBackFailover passes 0 to cancel such a
// pending change.
int RunErotSelectActiveFlash(const BootSectionHandle& handle, uint8_t side,
                             uint8_t updateOnReboot)
{
    POWER_CONSOLE(INFO) << "*** Select Active Flash Command, Component: "
                        << static_cast<unsigned>(side) << " ***";
    uint8_t status = 0;
    const int result = ErotSelectActiveFlash(side, updateOnReboot, &status);
    return judgeQuietly(handle, "ErotSelectActiveFlash", result, status);
}

// Blocks the calling thread for ten seconds before the command goes out. The return value matters:
// a refused reset leaves the system running, and FailoverFlip then has to undo its selection.
int RunErotSystemReset(const BootSectionHandle& handle, uint8_t resetType)
{
    // Time for the journal and the persistent log to reach the flash.
    common::time::sleepFor(std::chrono::seconds(10));
    uint8_t status = 0;
    const int result = ErotSystemReset(resetType, &status);
    return judgeQuietly(handle, "ErotSystemReset", result, status);
}

// A status of 0 does not promise a full record, so the caller must compare recordLength with the
// size it expects, as ChangeSMCPersist does.
int RunErotSMCPersistGet(const BootSectionHandle& handle,
                         SMCPersistRecord* record, size_t length,
                         uint16_t* recordLength)
{
    POWER_CONSOLE(INFO) << "*** Get SMC Persist "
                        << " ***";
    uint8_t status = 0;
    const int result = ErotSMCPersistGet(record, length, recordLength, &status);
    return judgeQuietly(handle, "ErotSMCPersistGet", result, status);
}

// Writes length bytes of the record as given, so it should have been read first and changed in
// place, or the other marks in it are lost.
int RunErotSMCPersistSet(const BootSectionHandle& handle,
                         const SMCPersistRecord* record, size_t length)
{
    POWER_CONSOLE(INFO) << "*** Set SMC Persist "
                        << " ***";
    uint8_t status = 0;
    const int result = ErotSMCPersistSet(record, length, &status);
    return judgeQuietly(handle, "ErotSMCPersistSet", result, status);
}

// The handle is unused: a failed commit gives 255 and events but does not halt the boot, whatever
// the handle says.
int RunErotARBCommit(const BootSectionHandle& /*handle*/)
{
    POWER_CONSOLE(INFO) << "*** Anti-Rollback Commit "
                        << " ***";
    uint8_t status = 0;
    const int result = ErotARBCommit(&status);
    return judgeArb("ErotARBCommit", result, status);
}

// Look at *enabled only when this returns 0; after a failure it may not have been set.
int RunErotGetAutoARBCommit(const BootSectionHandle& /*handle*/,
                            uint8_t* enabled)
{
    POWER_CONSOLE(INFO) << "*** Get Auto Anti-Rollback Commit "
                        << " ***";
    uint8_t status = 0;
    const int result = ErotGetAutoARBCommit(enabled, &status);
    return judgeArb("ErotGetAutoARBCommit", result, status);
}

int RunErotSetAutoARBCommit(const BootSectionHandle& /*handle*/, uint8_t enable)
{
    POWER_CONSOLE(INFO) << "*** Set Auto Anti-Rollback Commit "
                        << " ***";
    uint8_t status = 0;
    const int result = ErotSetAutoARBCommit(enable, &status);
    return judgeArb("ErotSetAutoARBCommit", result, status);
}

// Failures only reach the console, without a persistent event or a halt.
int RunErotResetReasonSet(const BootSectionHandle& /*handle*/, uint32_t reason)
{
    uint8_t status = 0;
    const int result = ErotResetReasonSet(reason, &status);
    if (result != 0)
    {
        POWER_CONSOLE(ERR) << "MCTP Error " << result;
        return noReply;
    }
    if (status != 0)
    {
        POWER_CONSOLE(ERR) << "Status Error 0x" << hex2(status);
        return status;
    }
    POWER_CONSOLE(INFO) << "Setting reason " << reason << " successful.";
    return 0;
}

void PrintBootPartitionRecord(const BootPartitionRecord& record)
{
    POWER_CONSOLE(INFO) << "Current Boot Partition Record:";
    for (const auto& [componentId, side] : record.sides)
    {
        char id[16];
        std::snprintf(id, sizeof id, "%x", componentId);
        POWER_CONSOLE(INFO)
            << "[Component Id: 0x" << id << ", Side: " << side << "]";
    }
}

// The bit in the failover byte that records a flip for this component. The three ids from 0x600 to
// 0x602 share 0x02, so a flip for one also blocks the other two. Zero means unknown, and callers
// must test for it.
uint8_t smc_persist::FailoverBit(uint32_t componentId)
{
    switch (componentId)
    {
        case 0x400:
            return 0x01;
        case 0x600:
        case 0x601:
        case 0x602:
            return 0x02;
        case 0x800:
            return 0x04;
        case 0x500:
            return 0x08;
        default:
            return 0;
    }
}

// Reads the persistent record, lets change edit it and writes it back, all under persistLock, so
// two edits cannot overwrite each other's marks. The lock is also held during the commands that
// change sends itself.
PersistChange ChangeSMCPersist(
    SecureBootService& service, const BootSectionHandle& handle,
    const std::function<bool(SMCPersistRecord&)>& change)
{
    std::lock_guard guard(service.persistLock);
    PersistChange outcome;
    uint16_t length = 0;
    const int status = RunErotSMCPersistGet(handle, &service.smcPersist,
                                            sizeof(SMCPersistRecord), &length);
    // A record of another length counts as not read, so a partial one is not edited and written
    // back.
    if (status != 0 || length != sizeof(SMCPersistRecord))
    {
        return outcome;
    }
    outcome.read = true;
    // When change returns false nothing is written; read is true and written is left unset, which
    // sets this apart from a failed read.
    if (!change(service.smcPersist))
    {
        return outcome;
    }
    outcome.writeStatus = RunErotSMCPersistSet(handle, &service.smcPersist,
                                               sizeof(SMCPersistRecord));
    // Says that the write was sent, not that it worked; writeStatus tells that.
    outcome.written = true;
    return outcome;
}

namespace
{

// A flip whose reset the eROT refused did not happen: the side in use is
// selected again without update-on-reboot, so that no later reset applies
// the other side behind the boot's back, and the component's mark is
// cleared, so that the next start does not take it for a flipped one.
void TakeBackFailover(SecureBootService& service, const std::string& name,
                      uint32_t componentId)
{
    const BootSectionHandle& handle = service.bootSection;
    const int status = RunErotSelectActiveFlash(handle, service.InUseSide, 0);
    // Only logged: the mark is still cleared below, as the two steps do not depend on each other.
    if (status != 0)
    {
        POWER_CONSOLE(ERR) << name << " failover not taken back: Select "
                           << "Active Flash status 0x" << hex2(status);
    }
    const uint8_t bit = smc_persist::FailoverBit(componentId);
    const PersistChange outcome =
        ChangeSMCPersist(service, handle, [bit](SMCPersistRecord& record) {
            uint8_t& marks = record.bytes[smc_persist::failoverByte];
            // The mark may not have been stored in the first place, and then there is nothing to
            // write back.
            if ((marks & bit) == 0)
            {
                return false;
            }
            // Clears this component's bit and leaves the others: 0x06 with bit 0x02 becomes 0x04.
            marks &= static_cast<uint8_t>(~bit);
            return true;
        });
    if (!outcome.read || outcome.writeStatus != 0)
    {
        POWER_CONSOLE(ERR) << name << " failover mark not cleared.";
    }
}

} // namespace

// Selects the other side, marks the component and resets. Returns 1 once the reset is accepted and
// 0 in all other cases, so on 0 the caller goes on with the side in use.
int FailoverFlip(SecureBootService& service, const std::string& name,
                 uint32_t componentId)
{
    const BootSectionHandle& handle = service.bootSection;
    bool flipped = false;
    const auto change = [&](SMCPersistRecord& record) {
        const uint8_t bit = smc_persist::FailoverBit(componentId);
        uint8_t& marks = record.bytes[smc_persist::failoverByte];
        // Tested first, because a zero bit would slip through the check for an earlier flip and
        // lead to a flip that leaves no mark.
        if (bit == 0)
        {
            POWER_CONSOLE(ERR) << "Unknown failover flip FW type";
            return false;
        }
        // A mark left by an earlier flip means the other side was already tried; flipping again
        // would send the boot back and forth.
        if ((marks & bit) != 0)
        {
            POWER_CONSOLE(ERR) << name << " auto-recovery mode entry failure.";
            return false;
        }
        POWER_CONSOLE(INFO)
            << name << " failover flip entry to reset persisting boot logs.";
        const uint8_t other = service.InUseSide == 0 ? 1 : 0;
        // The selection comes before the mark, so a refused one leaves no trace in the persistent
        // record.
        const int status = RunErotSelectActiveFlash(handle, other, 1);
        if (status != 0)
        {
            // The eROT keeps the side it has: nothing to mark or reset.
            POWER_CONSOLE(ERR) << name << " failover flip refused: Select "
                               << "Active Flash status 0x" << hex2(status);
            return false;
        }
        // Adds to the marks of other components: 0x01 with component 0x601 becomes 0x03.
        marks |= bit;
        flipped = true;
        return true;
    };
    const PersistChange outcome = ChangeSMCPersist(service, handle, change);
    if (!outcome.read)
    {
        POWER_CONSOLE(ERR) << name << " Get_SMC_Persist process error.";
        return 0;
    }
    // The lambda declined and has already logged why.
    if (!flipped)
    {
        return 0;
    }
    if (outcome.writeStatus != 0)
    {
        // The selection is pending all the same; the reset applies it.
        POWER_CONSOLE(ERR) << name << " failover mark not kept: Set SMC "
                           << "Persist status 0x" << hex2(outcome.writeStatus);
    }
    // Sent only after ChangeSMCPersist has released persistLock, since taking the flip back goes
    // through that function again.
    if (RunErotSystemReset(handle, 1) != 0)
    {
        POWER_CONSOLE(ERR) << "System Power Reset failed.";
        // Without this the pending selection would be applied by some later, unrelated reset.
        TakeBackFailover(service, name, componentId);
        return 0;
    }
    POWER_CONSOLE(INFO) << "System Power reset.";
    return 1;
}
