// The UBB VR update run: one railflash run per UBB record found by the
// UBB FRU rescan before it.

#include "dbus/dbus_service.hpp"
#include "vr/vr_inventory.hpp"
#include "vr/vr_log.hpp"
#include "vr/vr_runs.hpp"
#include "vr/vr_service.hpp"
#include "vr/vr_steps.hpp"

#include <map>

namespace
{

// Keys are 20 plus a small number, but folders are shared: 27 uses the folder of 25, and 28 and 29
// use that of 26. The folder can't be derived by subtracting 20.
const std::map<int32_t, std::string> ubbFolders{
    {21, "UBBVRx1"}, {22, "UBBVRx2"}, {23, "UBBVRx3"},
    {24, "UBBVRx4"}, {25, "UBBVRx5"}, {26, "UBBVRx6"},
    {27, "UBBVRx5"}, {28, "UBBVRx6"}, {29, "UBBVRx6"},
};

// This is the base of the UBB numbering: less 20 it is 0, the value that marks an unrecognized
// OAM.
constexpr int32_t unrecognizedUbbRev = 20;

} // namespace

// updateOne appends to hexRevisions, replaces version and returns whether the UBB counts as
// handled; the properties are written once, after the loop.
void UBBVRService::RunUpdate(unsigned side)
{
    VR_LINE(INFO) << "*** Run UBB VR Update process ***";
    // A count other than one is only logged. With no records the loop is skipped, handled stays
    // false, UBBVRVersion becomes ".null" and VRStatus ends as Failed.
    if (fruInfos.size() != 1)
    {
        VR_LINE(ERR) << "Leak part of UBB VR FRUs. Amount less than 1.";
    }
    std::string version = "null";
    std::string hexRevisions;
    bool handled = false;
    const std::string bundle = VrBundleFolder(side != 0);
    for (const VRFruInfo& record : fruInfos)
    {
        handled = updateOne(record, bundle, side != 0, hexRevisions, version);
    }
    const std::string ubbInterface = VRInfoInterfaceName(false, 0);
    SetDbusProperty(vrImageInterface, "UBBVRVersion",
                    hexRevisions + "." + version);
    SetVrInfoProperty(ubbInterface, "VR_CONFIG_VERSION", version);
    if (handled)
    {
        SetDbusProperty(vrImageInterface, "VRStatus", "OK");
    }
    else
    {
        SetDbusProperty(vrImageInterface, "VRStatus", "Failed");
        VR_LINE(ERR) << "*** Failed UBB VR Update : VRStatus - Failed ***";
    }
    VR_LINE(INFO) << "*** End UBB VR Update process ***";
}

// Used when the config folder is not usable, before railflash is started. The UBB status has a
// single bit, so its log lines show 1 for handled and 0 for failed.
void UBBVRService::failAndHalt()
{
    VR_LINE(ERR) << "ubb vr_status: 0x" << 0;
    SetDbusProperty(vrImageInterface, "VRStatus", "Failed");
    BootFailure();
}

// Returns true when the UBB was programmed, already matched, or was skipped because of an SMC
// reset or the disabled switch. Only running out of write cycles returns false; the other failures
// end in BootFailure.
bool UBBVRService::updateOne(const VRFruInfo& record, const std::string& bundle,
                             bool sideB, std::string& hexRevisions,
                             std::string& version)
{
    if (record.vrRev == unrecognizedUbbRev)
    {
        VR_LINE(ERR) << "ubb vr_status: 0x" << 0;
        VR_PERSISTENT(CRIT, "ResourceEvent.1.2.1.ResourceUnrecognizedOEM",
                      "UBB,PartNumber," + record.vrModel)
            << "UBB P/N(" << record.vrModel << "),Ver(" << record.version
            << ") is not recognized.";
        VR_LINE(CRIT) << "UBB hardware design is unrecognized. Halting system "
                         "boot for safety.";
        SetDbusProperty(vrImageInterface, "VRStatus", "Failed");
        BootFailure();
    }
    // An unlisted revision gives an empty name and dir falls back to the bundle folder, which
    // ConfigFolderUsable then judges.
    const auto found = ubbFolders.find(record.vrRev);
    const std::string folderName =
        found != ubbFolders.end() ? found->second : std::string();
    const std::string dir = bundle + folderName;
    VR_LINE(INFO) << "VR config path: " << dir;
    const bool restored = RestoreVrBundle(folderName, sideB);
    if (!ConfigFolderUsable("UBB", record.vrRev, folderName, dir, restored))
    {
        failAndHalt();
    }

    SetVrInfoProperty(VRInfoInterfaceName(false, 0), "VR_CONFIG_DIR", dir);
    // The published revision drops the base of 20: 25 is passed on as 5, and 27 as 7 although its
    // folder is UBBVRx5.
    hexRevisions += HexRevision(record.vrRev - 20);
    version = ReadConfigVersion(dir, version);
    // The switch and the SMC reset flag are passed to railflash instead of being tested here, so a
    // skipped update still comes back as a verdict and is logged as such.
    const RailflashRun run = RunRailflash({"ubb", std::to_string(record.index),
                                           dir, BoolWord(updateEnabled),
                                           BoolWord(smcResetBoot), "false"});
    const std::string revArg = "VR_UBB," + std::to_string(record.vrRev);
    switch (VerdictOf(run))
    {
        case RailflashVerdict::abnormalEnd:
            haltAfterRun(dir + ",VR_UBB *** Update UBB failed abruptly.***",
                         revArg, "*** Update UBB FRU failed.***");
        case RailflashVerdict::programmed:
            VR_PERSISTENT(INFO, "FirmwareProgrammingFinished", "VR_UBB")
                << "VR_UBB"
                << " programming finished.";
            VR_PERSISTENT(INFO, "Update.1.0.1.UpdateSuccessful",
                          "VR_UBB," + dir)
                << "*** Update UBB FRU successfully.***";
            // UBBRailFlashProcess asks IsUpdated after the run and, if it is true, holds the boot
            // for an AC cycle.
            updated = true;
            VR_LINE(INFO) << "ubb vr_status: 0x" << 1;
            return true;
        case RailflashVerdict::crcMatch:
            VR_LINE(INFO)
                << "*** UBB  All VR CRCs match, no VRs were programmed***";
            VR_LINE(INFO) << "ubb vr_status: 0x" << 1;
            return true;
        case RailflashVerdict::smcReset:
            VR_LINE(INFO) << "UBB VR Update skipped due to SMC reset";
            VR_LINE(INFO) << "ubb vr_status: 0x" << 1;
            return true;
        case RailflashVerdict::disabled:
            VR_LINE(INFO) << "No VR update. UBB VR update is disabled";
            VR_LINE(INFO) << "ubb vr_status: 0x" << 1;
            return true;
        case RailflashVerdict::outOfCycles:
            VR_PERSISTENT(CRIT, "Update.1.0.1.ApplyFailed",
                          "OUT OF WRITE CYCLES,VR_UBB *** Update UBB ,some "
                          "VR's are OUT OF WRITE CYCLES***");
            // Unlike the OAM run, this verdict sets updated, as programming does, while the method
            // still returns false and VRStatus ends as Failed.
            updated = true;
            SetDbusProperty(vrImageInterface, "VRStatus", "Failed");
            VR_LINE(ERR) << "ubb vr_status: 0x" << 0;
            VR_PERSISTENT(WARNING, "FirmwareUpdateFailed", revArg)
                << "*** Update UBB ,VR's OUT OF WRITE CYCLES***";
            return false;
        case RailflashVerdict::failed:
            haltAfterRun(dir + ",VR_UBB *** Update UBB FRU failed.***", revArg,
                         "*** Update UBB FRU failed.***");
        // Leaving the switch leads to the halt below it, which also takes a verdict value without
        // a case. No return follows that call, so this method relies on BootFailure not coming
        // back.
        case RailflashVerdict::unknown:
            break;
    }
    haltAfterRun(dir +
                     ",VR_UBB *** Update UBB FRU failed with unknown error***",
                 revArg, "*** Update UBB FRU failed due to unknown error***");
}

// The order matters: both persistent entries and VRStatus have to be written before BootFailure,
// after which nothing more is recorded here.
void UBBVRService::haltAfterRun(const std::string& applyArgs,
                                const std::string& revArg,
                                const std::string& failedText)
{
    // The UBB's ApplyFailed entries carry their description in the
    // arguments and have no text.
    VR_PERSISTENT(CRIT, "Update.1.0.1.ApplyFailed", applyArgs);
    SetDbusProperty(vrImageInterface, "VRStatus", "Failed");
    VR_LINE(ERR) << "ubb vr_status: 0x" << 0;
    VR_PERSISTENT(WARNING, "FirmwareUpdateFailed", revArg) << failedText;
    BootFailure();
}
