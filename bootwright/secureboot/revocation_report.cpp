// What the eROT says of its images' revocations and of its SMC FPGA
// backup copy, reported as events.

#include "secureboot/revocation_report.hpp"

#include "imagestore/image_store.hpp"
#include "power/power_log.hpp"
#include "secureboot/component_ids.hpp"
#include "secureboot/erot_wrappers.hpp"
#include "secureboot/secure_boot.hpp"
#include "secureboot/secure_image_info.hpp"

#include <cstring>

namespace
{

constexpr const char* stateId = "ResourceEvent.1.2.1.RevocationStateOEM";
constexpr const char* noStrategy =
    "Fetch pointer is null, Secure image information will not be cached";

// Null marks a state outside 0 to 2. stateEvent puts the result straight into a string, so its
// callers must rule out unknown states first: reportKey by its switch, reportSvn by its own test.
const char* stateText(uint8_t state)
{
    switch (state)
    {
        case 0:
            return "not requested";
        case 1:
            return "requested but not completed";
        case 2:
            return "completed";
        default:
            return nullptr;
    }
}

void stateEvent(const std::string& name, const char* kind, const char* logKind,
                uint8_t state)
{
    // The event's arguments are joined with commas: a component named X whose SVN state is 2 gives
    // "X,SVN,completed", while the log line reads "X svn completed".
    POWER_PERSISTENT(INFO, stateId, name + "," + kind + "," + stateText(state))
        << name << " " << logKind << " " << stateText(state);
}

// Publishes a component's information again; false when it has an image
// but no strategy.
bool refresh(SecureBootService& service, const ComponentNames& row)
{
    // Components that do not come from the image store need no strategy, so null is passed on
    // purpose and the refresh counts as done.
    if (!row.fromImageStore)
    {
        ImageInfoCache(service, nullptr, row.serviceName, row.componentId);
        return true;
    }
    auto strategy = CreateImageProcessStrategy(service, row.componentId);
    if (!strategy)
    {
        POWER_CONSOLE(CRIT) << noStrategy;
        return false;
    }
    ImageInfoCache(service, strategy, row.serviceName, row.componentId);
    return true;
}

// The key revocation events; false when the entry's report ends here.
bool reportKey(SecureBootService& service, const std::string& name,
               const ComponentInfoEntry& e)
{
    // Built once because the failed and the success event carry the same arguments; stateEvent
    // below builds its own.
    const std::string args =
        name + ",KeyID,0x" + hex8(static_cast<uint32_t>(e.keyNumber));
    // Statuses 1 and 2 raise their own event here and then also the general state event below, so
    // a completed revocation yields two events. Status 0 raises the state event alone.
    switch (e.keyRevocationStatus)
    {
        case 1:
            POWER_PERSISTENT(INFO, "ResourceEvent.1.2.1.RevocationFailedOEM",
                             args)
                << name << " key revocation failed";
            break;
        case 2:
        {
            POWER_PERSISTENT(INFO, "ResourceEvent.1.2.1.RevocationSuccessOEM",
                             args)
                << name << " key revocation success";
            // A revoked key changes what the bundle's information says.
            const ComponentNames* bundle = FindComponent(component_id::bundle);
            if (!refresh(service, *bundle))
            {
                // Returning false also keeps reportEntry from reporting the SVN state of this
                // entry.
                return false;
            }
            break;
        }
        case 0:
            break;
        default:
            POWER_CONSOLE(ERR)
                << "Unknown key Status:" << hex2(e.keyRevocationStatus);
            // An unknown key status skips the key's state event, as stateText has no text for it,
            // but true lets the SVN report still run.
            return true;
    }
    stateEvent(name, "KeyID", "key", e.keyRevocationStatus);
    return true;
}

void reportSvn(const std::string& name, const ComponentInfoEntry& e)
{
    // Tested before stateEvent, which cannot take a null text.
    if (stateText(e.svnRevocationStatus) == nullptr)
    {
        POWER_CONSOLE(ERR) << "Unknown SVN Status:"
                           << hex2(e.svnRevocationStatus);
        return;
    }
    stateEvent(name, "SVN", "svn", e.svnRevocationStatus);
}

void reportEntry(SecureBootService& service, const ComponentInfoEntry& e)
{
    const ComponentNames* row = FindComponent(e.componentId);
    // Inactive entries and ids missing from the component table leave no trace here: no stored
    // copy, no refresh and no event. The inactive SMC FPGA entry is looked at separately in
    // ReportErotNonFatalErrors.
    if (e.active == 0 || row == nullptr)
    {
        return;
    }
    const auto record = service.componentInfoMap.find(row->serviceName);
    // A component without a stored record is not given one; it is still refreshed and reported
    // below.
    if (record != service.componentInfoMap.end())
    {
        std::memcpy(&record->second.info, &e, sizeof e);
    }
    // A retimer configuration the board does not hold has no stored header:
    // refreshing it would publish zeros, for Retimer_1 over Retimer's too.
    const bool noRefresh =
        row->componentId == component_id::bundle ||
        OutsideRetimerConfig(row->componentId,
                             IsRetimerImagePresent(service.InUseSide).present);
    // Where the refresh is skipped the revocation events still go out; where it is tried and
    // fails, the entry ends without them.
    if (!noRefresh && !refresh(service, *row))
    {
        return;
    }
    if (reportKey(service, row->reportName, e))
    {
        reportSvn(row->reportName, e);
    }
}

void nonFatalError()
{
    POWER_PERSISTENT(INFO, "ResourceEvent.1.2.1.ResourceEROTNonFatalErrorsOEM",
                     "NCAh,00000300,ffffffff")
        << "EROT Non fatal error occured";
}

} // namespace

// Fetches the component list from the eROT, hands it to the service and reports each entry in
// turn. False means that the list could not be fetched; a refresh that fails for a single entry
// does not change the result. The handle decides whether a failed fetch goes on to
// HandleBootFailure.
bool ReportRevocationState(SecureBootService& service,
                           const BootSectionHandle& handle)
{
    uint32_t count = 0;
    ComponentInfoEntry* entries = nullptr;
    if (RunErotGetComponentInfo(handle, &count, &entries) != 0)
    {
        // The service has not taken ownership yet, so a buffer left by the failed call is released
        // here; free accepts null. The list from an earlier successful call stays in place.
        std::free(entries);
        POWER_CONSOLE(INFO) << "Get_Component_Info fail.";
        if (handle.halts)
        {
            HandleBootFailure(handle);
        }
        return false;
    }
    // From here the service owns the buffer. The raw pointer is only borrowed for the loop, and
    // ReportErotNonFatalErrors reads the same list again after this function returns.
    service.componentInfoEntries.reset(entries);
    service.componentInfoCount = count;
    for (uint32_t i = 0; entries != nullptr && i < count; ++i)
    {
        ComponentInfoEntry e;
        // Copying the entry gives a properly aligned object to read from, whatever the alignment
        // of the buffer.
        std::memcpy(&e, &entries[i], sizeof e);
        reportEntry(service, e);
    }
    return true;
}

void ReportRevocationState(SecureBootService& service)
{
    ReportRevocationState(service, service.bootSection);
}

void ReportErotNonFatalErrors(SecureBootService& service)
{
    // The boot is over: its critical section is posted and its status
    // written, so a halt here would undo a good boot.
    if (!ReportRevocationState(service, service.bootSection.nonHalting()))
    {
        return;
    }
    // The successful call above has just stored this list, so no second request to the eROT is
    // needed.
    const ComponentInfoEntry* entries = service.componentInfoEntries.get();
    bool backupListed = false;
    for (uint32_t i = 0; entries != nullptr && i < service.componentInfoCount;
         ++i)
    {
        ComponentInfoEntry e;
        std::memcpy(&e, &entries[i], sizeof e);
        // The inactive SMC FPGA entry stands for the backup copy; the active one is passed over.
        if (e.componentId != component_id::smcFpga || e.active != 0)
        {
            continue;
        }
        backupListed = true;
        if (e.payloadHashCorrect == 0)
        {
            nonFatalError();
        }
    }
    // A backup missing from the list, which includes an empty list, raises the same event as one
    // with a wrong payload hash.
    if (!backupListed)
    {
        nonFatalError();
    }
}
