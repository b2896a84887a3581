// The boot partition record, the SMC FPGA's recovery by a flash flip and
// the component information, as the service takes them in while it is
// built.

#include "secureboot/erot_intake.hpp"

#include "imagestore/image_hash.hpp"
#include "power/power_log.hpp"
#include "secureboot/component_ids.hpp"
#include "secureboot/erot_wrappers.hpp"
#include "secureboot/secure_boot.hpp"

#include <cstdio>
#include <cstring>
#include <sstream>

namespace
{

constexpr const char* retryFailId = "ResourceEvent.1.2.1.ResourceRetryFailOEM";

// Lowercase hex without prefix or padding, so 10 gives "a"; a caller that wants "0x" writes it
// itself.
std::string hexText(unsigned value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

// The names an eROT-side component goes by in the intake's lines.
struct ErotSideNames
{
    uint32_t componentId;
    const char* readName;  // "Read the Componet info FwType ..."
    const char* fetchName; // "Fetching ... active AHDR..."
    const char* checkName; // "The ... secure_boot_status check has failed"
};
constexpr ErotSideNames erotSideNames[] = {
    {component_id::smcFirmware, "SMC", "SMC", "SMC"},
    {component_id::erot, "eRoT", "eRoT", "eRoT"},
    {component_id::smcFpga, "SMCFPGA", "SMC-FPGA", "SMCFPGA"},
    {component_id::apcfg, "APCFG", "APCFG", "APCFG"},
};

// Null means the id is not on the eROT side, and TakeComponentInformation then falls back to the
// general component table.
const ErotSideNames* erotSideOf(uint32_t componentId)
{
    for (const auto& names : erotSideNames)
    {
        if (names.componentId == componentId)
        {
            return &names;
        }
    }
    return nullptr;
}

// The default case takes APCFG, so this is right only for ids listed in erotSideNames. A new row
// there needs its own case here, or its values would overwrite the APCFG records.
AHDR& recordOf(ServiceAhdrs& a, uint32_t componentId, bool active)
{
    switch (componentId)
    {
        case component_id::erot:
            return active ? a.erotActive : a.erotInactive;
        case component_id::smcFirmware:
            return active ? a.smcActive : a.smcInactive;
        case component_id::smcFpga:
            return active ? a.smcFpgaActive : a.smcFpgaInactive;
        default:
            return active ? a.apcfgActive : a.apcfgInactive;
    }
}

// The fields of an entry that the eROT-side header records carry.
void writeRecord(AHDR& target, const ComponentInfoEntry& e)
{
    // The whole record is copied out, changed and copied back, so the header fields not assigned
    // below keep what they held before.
    AHDR h;
    std::memcpy(&h, &target, sizeof h);
    h.currentSWVersion = e.swVersion;
    h.securityVersionNumber = e.svn;
    h.signingKeyId = static_cast<uint32_t>(e.keyNumber);
    // One 32-bit field carries two ids, the customer in the low half and the variant in the high
    // half: 0x00020001 gives customer 1 and variant 2.
    h.customerId = static_cast<uint16_t>(e.reserved);
    h.variantId = static_cast<uint16_t>(e.reserved >> 16);
    std::memcpy(h.componentDetails, e.details, sizeof h.componentDetails);
    std::memcpy(&target, &h, sizeof h);
}

void logValues(const ComponentInfoEntry& e)
{
    const auto key = static_cast<uint32_t>(e.keyNumber);
    POWER_CONSOLE(INFO) << "Current SW Version: 0x" << hexText(e.swVersion);
    POWER_CONSOLE(INFO) << "SVN: 0x" << hexText(e.svn);
    POWER_CONSOLE(INFO) << "Signing key ID: 0x" << hexText(key);
    POWER_CONSOLE(INFO) << "Customer ID: 0x" << hexText(e.reserved & 0xFFFF);
    POWER_CONSOLE(INFO) << "Variant ID: 0x" << hexText(e.reserved >> 16);
    POWER_CONSOLE(INFO) << "Active: 0x" << hexText(e.active);
    POWER_CONSOLE(INFO) << "Secure boot status: 0x"
                        << hexText(e.secureBootStatus);
    POWER_CONSOLE(INFO) << "BKC good: 0x" << hexText(e.bkcValid);
    std::ostringstream details;
    ToPrintableString(e.details, sizeof e.details, &details);
    POWER_CONSOLE(INFO) << "Component Details: " << details.str();
}

void takeHash(BootPartitionRecord& flash, const ComponentInfoEntry& e,
              bool active)
{
    auto& hash = active ? flash.smcFpgaActiveHash : flash.smcFpgaInactiveHash;
    // The length comes from the destination, so e.hash has to hold at least as many bytes as the
    // flash record's array.
    std::memcpy(hash.data(), e.hash, hash.size());
    std::string digits;
    for (uint8_t b : hash)
    {
        // Bytes are joined in decimal without padding or separator: 0x0a followed by 0xff is
        // logged as 10255, not as hex.
        digits += std::to_string(b);
    }
    POWER_CONSOLE(INFO) << "SMC FPGA " << (active ? "Active" : "Inactive")
                        << " Image hash from RoT: " << digits;
}

// One eROT-side entry; false when its active image failed the check.
bool takeErotSide(ComponentIntake& intake, const ComponentInfoEntry& e,
                  const ErotSideNames& names)
{
    POWER_CONSOLE(INFO) << "Read the Componet info FwType " << names.readName;
    // find() adds nothing: a component missing from the map only loses the raw copy, while the
    // checks and the header record below still run.
    const auto record = intake.componentInfo.find(ServiceNameOf(e.componentId));
    if (record != intake.componentInfo.end())
    {
        std::memcpy(&record->second.info, &e, sizeof e);
    }
    const bool active = e.active != 0;
    bool passed = true;
    if (active)
    {
        POWER_CONSOLE(INFO)
            << "Fetching " << names.fetchName << " active AHDR...";
        // Only an active image can fail the intake. An inactive one with status 0 is logged and
        // recorded like the others and still returns true.
        if (e.secureBootStatus == 0)
        {
            POWER_CONSOLE(ERR) << "The " << names.checkName
                               << " secure_boot_status check has failed";
            passed = false;
        }
    }
    else
    {
        POWER_CONSOLE(INFO)
            << "Fetching " << names.fetchName << " inactive AHDR...";
    }
    // The hash is kept only when the entry reports its payload hash as correct. For the active
    // side the secure boot status must have passed as well; for the inactive side passed is still
    // true, so the payload flag alone decides.
    if (e.componentId == component_id::smcFpga && e.payloadHashCorrect != 0 &&
        passed)
    {
        takeHash(intake.flash, e, active);
    }
    // This runs after a failed check too, so the log and the header record show the failing
    // image's values before the caller gives up.
    logValues(e);
    writeRecord(recordOf(intake.ahdrs, e.componentId, active), e);
    return passed;
}

} // namespace

// Calls read until it returns 0, three times at most and without a pause. Every failure raises an
// event, the third with finalText, and then HandleBootFailure takes over. Nothing is returned, so
// should that call come back, the caller learns of the failure only through the data it did not
// get.
void ReadWithThreeTries(const BootSectionHandle& handle, const char* command,
                        const char* retryText, const char* finalText,
                        const std::function<int()>& read)
{
    for (int attempt = 1; attempt <= 3; ++attempt)
    {
        if (read() == 0)
        {
            return;
        }
        // The second failure of the boot record read, for example, gives "[Secure-Boot] eRoT
        // API,ErotBPRRead,2 times."
        const std::string args = std::string("[Secure-Boot] eRoT API,") +
                                 command + "," + std::to_string(attempt) +
                                 " times.";
        if (attempt < 3)
        {
            POWER_PERSISTENT(CRIT, retryFailId, args) << retryText << attempt;
        }
        else
        {
            POWER_PERSISTENT(CRIT, retryFailId, args) << finalText;
        }
    }
    HandleBootFailure(handle);
}

// Returns whether the SMC FPGA was among the entries; false means its record is missing and auto
// recovery is worth considering.
bool TakeBootPartitionRecord(BootPartitionRecord& flash,
                             const BPREntry* entries, uint32_t count)
{
    POWER_CONSOLE(INFO) << "The count of the BPR read from RoT is " << count;
    bool smcFpgaListed = false;
    // A null array counts as empty whatever the count says, since a failed read can leave a count
    // behind without an array.
    for (uint32_t i = 0; entries != nullptr && i < count; ++i)
    {
        BPREntry e;
        // Copied bytewise into a local, so the fields are not read in place from the library's
        // array.
        std::memcpy(&e, &entries[i], sizeof e);
        POWER_CONSOLE(INFO) << "Component ID: 0x" << hexText(e.componentId);
        POWER_CONSOLE(INFO) << "Side = " << hexText(e.side);
        if (e.componentId == component_id::smcFpga)
        {
            POWER_CONSOLE(INFO) << "Get SMC FPGA BPR successfully, don't "
                                   "need to do auto recovery.";
            smcFpgaListed = true;
        }
        // The map is not cleared first: a repeated id keeps its last side, and ids absent from
        // this reply keep the side they had.
        flash.sides[e.componentId] = e.side;
    }
    return smcFpgaListed;
}

// Stops at the first eROT-side entry that fails its check and returns false; the entries after it
// are not taken in. A null or empty array returns true.
bool TakeComponentInformation(ComponentIntake& intake,
                              const ComponentInfoEntry* entries, uint32_t count)
{
    for (uint32_t i = 0; entries != nullptr && i < count; ++i)
    {
        ComponentInfoEntry e;
        std::memcpy(&e, &entries[i], sizeof e);
        if (const ErotSideNames* names = erotSideOf(e.componentId))
        {
            if (!takeErotSide(intake, e, *names))
            {
                POWER_CONSOLE(ERR)
                    << "The secure_boot_status check(BKC integrity) has "
                       "failed. Halt boot and enter FW recovery";
                return false;
            }
            // takeErotSide has already filled the map record for this id, so the general path
            // below is not needed.
            continue;
        }
        const ComponentNames* row = FindComponent(e.componentId);
        if (row == nullptr)
        {
            // An id unknown to the table is skipped without failing the intake.
            continue;
        }
        const auto record = intake.componentInfo.find(row->serviceName);
        if (record != intake.componentInfo.end())
        {
            std::memcpy(&record->second.info, &e, sizeof e);
        }
    }
    return true;
}

bool ReadBootPartitionRecord(SecureBootService& service)
{
    uint32_t count = 0;
    ReadWithThreeTries(
        service.bootSection, "ErotBPRRead",
        "Read Boot Partition Record Failed. Retry ",
        "Read Boot Partition Record from ERoT failed after retry 3 times.",
        [&service, &count] {
            // Cleared on each try, so a count from a failed attempt does not carry over into the
            // next one.
            count = 0;
            BPREntry* entries = nullptr;
            // Through a halting handle a failed call already reaches HandleBootFailure inside the
            // wrapper. A refused command only returns its status, and that is what the retry loop
            // reacts to.
            const int status =
                RunErotBPRRead(service.bootSection, &count, &entries);
            if (status != 0)
            {
                // A failed call may still have set the pointer; if it did not, freeing null does
                // nothing.
                std::free(entries);
                return status;
            }
            // From here the service owns the array; TakeBootPartitionRecord below only borrows it.
            service.bprEntries.reset(entries);
            return 0;
        });
    return TakeBootPartitionRecord(service.bootPartitionRecord,
                                   service.bprEntries.get(), count);
}

// Selects the other flash side, stores a mark that this was done, then resets. The mark survives
// the reset and limits the recovery to one flip; when it is already set, the boot ends in
// HandleBootFailure instead.
void AutoRecoverSmcFpga(SecureBootService& service)
{
    const BootSectionHandle& handle = service.bootSection;
    bool tried = false;
    int selectStatus = 0;
    // Runs inside ChangeSMCPersist with persistLock held. It returns true only when the mark was
    // set and the record must be written back, and it leaves its findings in tried and
    // selectStatus for the code after the call.
    const auto flip = [&](SMCPersistRecord& record) {
        uint8_t& mark = record.bytes[smc_persist::smcFpgaRecoveryByte];
        if (mark == 1)
        {
            tried = true;
            return false;
        }
        POWER_PERSISTENT(INFO, "AutomaticRecoveryTriggered", "SMC_FPGA")
            << "Component SMC_FPGA enters auto recovery mode.";
        const bool onA = service.InUseSide == 0;
        POWER_CONSOLE(WARNING) << "=== auto recovery SMC FPGA FLASH "
                               << (onA ? "A" : "B") << " is broken === ";
        POWER_CONSOLE(WARNING) << "Change the flash from FLASH "
                               << (onA ? "A to FLASH B" : "B to FLASH A");
        // Picks the side not in use, so 0 leads to 1 and the reverse. The last argument makes the
        // choice take effect at the reboot, which is why the reset at the end is needed.
        selectStatus = RunErotSelectActiveFlash(handle, onA ? 1 : 0, 1);
        if (selectStatus != 0)
        {
            return false; // nothing flipped: nothing to mark
        }
        mark = 1;
        return true;
    };
    const PersistChange outcome = ChangeSMCPersist(service, handle, flip);
    // Without the record it is unknown whether a flip was already made, so nothing is selected,
    // marked or reset, and the boot goes on.
    if (!outcome.read)
    {
        return;
    }
    // Handled here and not in the lambda, so that persistLock is released before the boot is
    // halted.
    if (tried)
    {
        POWER_ENTRY(WARNING, "SecureFWUnexpectedRespWarning", "SMC FPGA")
            << "SMC FPGA is broken, must do manual reset!";
        HandleBootFailure(handle);
    }
    if (selectStatus != 0)
    {
        POWER_CONSOLE(ERR) << "SMC FPGA flash side not changed: Select "
                           << "Active Flash status 0x" << hex2(selectStatus);
        HandleBootFailure(handle);
    }
    if (outcome.writeStatus != 0)
    {
        // Without the mark the next start would flip again: a reset loop.
        // A manual reset boots the side already selected.
        POWER_CONSOLE(ERR) << "SMC FPGA recovery mark not kept: Set SMC "
                           << "Persist status 0x" << hex2(outcome.writeStatus);
        HandleBootFailure(handle);
    }
    RunErotSystemReset(handle, 1);
}

void ReadComponentInformation(SecureBootService& service)
{
    uint32_t count = 0;
    ReadWithThreeTries(
        service.bootSection, "ErotGetComponentInfo",
        "Get Component Info failed. Retry ",
        "Get Component Info failed after retry 3 times.", [&service, &count] {
            ComponentInfoEntry* entries = nullptr;
            // The wrapper repeats malformed replies itself, up to five calls, so the three tries
            // here can add up to fifteen calls to the library.
            const int status =
                RunErotGetComponentInfo(service.bootSection, &count, &entries);
            if (status != 0)
            {
                std::free(entries);
                return status;
            }
            service.componentInfoEntries.reset(entries);
            return 0;
        });
    ComponentIntake intake{service.bootPartitionRecord, service.serviceAhdrs,
                           service.componentInfoMap};
    // False means that an active eROT-side image failed its secure boot check, which ends the
    // boot. Unknown ids and an empty answer do not.
    if (!TakeComponentInformation(intake, service.componentInfoEntries.get(),
                                  count))
    {
        HandleBootFailure(service.bootSection);
    }
}
