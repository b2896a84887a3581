// The anti-rollback methods' bodies.

#include "secureboot/anti_rollback.hpp"

#include "power/power_log.hpp"
#include "secureboot/erot_reports.hpp"
#include "secureboot/erot_wrappers.hpp"

// Passes each anti-rollback request to its eROT wrapper and hands the wrapper's status back
// unchanged, with 0 as success. The follow-up report or log line comes only after success. The
// on/off setting is a bool for callers and a 0 or 1 byte when set through the wrapper.
int CommitAntiRollback(const BootSectionHandle& handle)
{
    const int status = RunErotARBCommit(handle);
    if (status == 0)
    {
        ReportSvnRevocation(handle);
    }
    return status;
}

int ApplyAutoARBCommit(const BootSectionHandle& handle, bool enable)
{
    const uint8_t value = enable ? 1 : 0;
    const int status = RunErotSetAutoARBCommit(handle, value);
    if (status == 0)
    {
        POWER_CONSOLE(INFO)
            << "Set Auto ARB Commit Successfully - AutoARBCommit:"
            << static_cast<int>(value);
    }
    return status;
}

AutoArbSetting ReadAutoARBCommit(const BootSectionHandle& handle)
{
    uint8_t enabled = 0;
    AutoArbSetting setting;
    setting.status = RunErotGetAutoARBCommit(handle, &enabled);
    if (setting.status == 0)
    {
        // A nonzero byte counts as enabled, so 2 would be logged as 1. After a failed read this
        // field keeps its initial value, so callers must check status first.
        setting.enabled = enabled != 0;
        POWER_CONSOLE(INFO)
            << "Get Auto ARB Commit Successfully - AutoARBCommit:"
            << (setting.enabled ? 1 : 0);
    }
    return setting;
}
