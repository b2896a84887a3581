// The OAM VR update run: FRU refresh, validity and UBB/OAM compatibility,
// then one railflash run per OAM record.

#include "dbus/dbus_objects.hpp"
#include "dbus/dbus_service.hpp"
#include "vr/vr_inventory.hpp"
#include "vr/vr_log.hpp"
#include "vr/vr_runs.hpp"
#include "vr/vr_service.hpp"
#include "vr/vr_steps.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>

namespace
{

// Revisions are decimal and the folder suffix is usually the same number in hex: 14 gives E and 16
// gives 10. Revision 15 breaks the pattern by sharing OAMVRx8 with revision 8, so the name can't
// be computed from the key.
const std::map<int32_t, std::string> oamFolders{
    {1, "OAMVRx1"},  {2, "OAMVRx2"},  {3, "OAMVRx3"},   {4, "OAMVRx4"},
    {5, "OAMVRx5"},  {6, "OAMVRx6"},  {7, "OAMVRx7"},   {8, "OAMVRx8"},
    {14, "OAMVRxE"}, {15, "OAMVRx8"}, {16, "OAMVRx10"},
};

// The test goes by revision, not by folder: UBB 25 with OAM 15 is refused, while UBB 27 with OAM
// 15 passes although 25 and 27 share a UBB folder.
bool forbiddenPair(int32_t ubbRev, int32_t oamRev)
{
    return (ubbRev == 25 || ubbRev == 26) && (oamRev == 15 || oamRev == 16);
}

// The decimal number at the start of text; 0 for none or one out of range.
int32_t leadingNumber(const std::string& text)
{
    // strtol sets errno on overflow but does not clear it on success, so a stale ERANGE would turn
    // a good number into 0.
    errno = 0;
    const long value = std::strtol(text.c_str(), nullptr, 10);
    // The INT32 bounds matter where long has 64 bits: "3000000000" converts without ERANGE but
    // does not fit, so it gives 0. "25abc" gives 25, as strtol stops at the first non-digit.
    if (errno == ERANGE || value > INT32_MAX || value < INT32_MIN)
    {
        return 0;
    }
    return static_cast<int32_t>(value);
}

// HW_DESIGN of the UBB's VR_Info; empty when it cannot be read.
std::string ubbDesignText()
{
    return GetDbusProperty(VRInfoInterfaceName(false, 0), vrInfoPath,
                           "HW_DESIGN");
}

// The result has no prefix, so callers write "0x" themselves; 11 gives "b".
std::string hexMask(uint32_t mask)
{
    std::ostringstream text;
    text << std::hex << mask;
    return text.str();
}

} // namespace

// updateOne reports each OAM through one bit of a shared mask, and comparing that mask with
// presence at the end decides VRStatus. Any side other than 0 selects side B, for the bundle
// folder and the restore alike.
void OAMVRService::RunUpdate(unsigned side)
{
    const uint8_t presence = ReadOamPresence();
    const std::string bundle = VrBundleFolder(side != 0);
    VR_LINE(INFO) << "*** Run OAM VR Update process ***";

    // The scan result is tested only after haltOnInvalidFru, so the invalid FRU check is made
    // after a failed scan too.
    const bool scanned = scanWithRescans(FruScanKind::OAM);
    haltOnInvalidFru();
    if (!scanned)
    {
        VR_LINE(ERR) << "*** Failed OAM VR Update process ***";
        VR_LINE(INFO) << "*** End OAM VR Update process ***";
        return;
    }
    // A wrong count is logged but does not stop the run. Seven records can set at most seven bits,
    // so while presence still reads 0xFF the comparison at the end gives Failed.
    if (presence == 0xFF && fruInfos.size() != 8)
    {
        VR_LINE(ERR) << "Leak part of OAM VR FRUs. Amount less than 8.";
    }
    // This must stay ahead of the update loop, so that a forbidden pair stops the boot before this
    // run programs an OAM.
    refuseForbiddenPairs();

    uint32_t status = 0;
    // updateOne fills this map by OAM index; clearing it keeps folders of an earlier run from
    // staying behind.
    oamConfigDirs.clear();
    for (const VRFruInfo& record : fruInfos)
    {
        updateOne(record, bundle, side != 0, status);
    }

    // Zero presence needs its own branch: with no records the mask is 0 as well, and the
    // comparison below would take the two as equal and report OK.
    if (presence == 0)
    {
        SetDbusProperty(vrImageInterface, "VRStatus", "Failed");
        VR_LINE(ERR)
            << "*** Failed to detect OAM presence : VRStatus - Failed ***";
    }
    else if (ReadOamPresence() != status)
    {
        // Presence is read again after the runs and must equal the mask exactly. With OAMs 0 to 3
        // present and OAM 2 out of write cycles, the mask is 0xb against 0xf, which fails.
        SetDbusProperty(vrImageInterface, "VRStatus", "Failed");
        VR_LINE(ERR) << "*** Failed OAM VR Update : VRStatus - Failed ***";
    }
    else
    {
        SetDbusProperty(vrImageInterface, "VRStatus", "OK");
    }
    VR_LINE(INFO) << "*** End OAM VR Update process ***";
}

// The halt waits until the loop is over, so the log names each mismatching OAM and not just the
// first.
void OAMVRService::refuseForbiddenPairs()
{
    const std::string ubbText = ubbDesignText();
    const int32_t ubbRev = ubbText.empty() ? 0 : leadingNumber(ubbText);
    bool refused = false;
    for (const VRFruInfo& record : fruInfos)
    {
        const int n = record.index;
        if (forbiddenPair(ubbRev, record.vrRev))
        {
            VR_PERSISTENT(CRIT, "ResourceEvent.1.2.1.ResourceSelfTestFailed",
                          "VR mismatch between the UBB and OAM_" +
                              std::to_string(n) + " secure boot failure");
            VR_LINE(ERR) << "UBB VRrev " << ubbText << " incompatible with OAM"
                         << n << " VRrev " << record.vrRev;
            refused = true;
        }
        else
        {
            VR_LINE(INFO) << "UBB VRrev " << ubbText << " compatible with OAM"
                          << n << " VRrev " << record.vrRev;
        }
    }
    if (refused)
    {
        SetDbusProperty(vrImageInterface, "VRStatus", "Failed");
        BootFailure();
    }
}

// The mask is only logged; the caller has already cleared the failing OAM's bit in it.
void OAMVRService::failAndHalt(uint32_t statusWithoutOam)
{
    VR_LINE(ERR) << "oam vr_status: 0x" << hexMask(statusWithoutOam);
    SetDbusProperty(vrImageInterface, "VRStatus", "Failed");
    BootFailure();
}

// BootFailure comes last so that both persistent entries and VRStatus are written first. updateOne
// has no break after its calls to this method and relies on control not coming back.
void OAMVRService::haltAfterRun(const std::string& applyArgs,
                                const std::string& applyText,
                                uint32_t statusWithoutOam,
                                const std::string& revArg,
                                const std::string& failedText)
{
    VR_PERSISTENT(CRIT, "Update.1.0.1.ApplyFailed", applyArgs) << applyText;
    SetDbusProperty(vrImageInterface, "VRStatus", "Failed");
    VR_LINE(ERR) << "oam vr_status: 0x" << hexMask(statusWithoutOam);
    VR_PERSISTENT(WARNING, "FirmwareUpdateFailed", revArg) << failedText;
    BootFailure();
}

// Failures that halt get a copy of status without this OAM's bit. The caller's mask itself changes
// only in the verdicts that let the run go on.
void OAMVRService::updateOne(const VRFruInfo& record, const std::string& bundle,
                             bool sideB, uint32_t& status)
{
    const int n = record.index;
    const std::string device = "VR_" + std::to_string(n);
    // Shifting a 32-bit value by 32 or more is undefined, so such an index gets an empty mask and
    // adds nothing to status. Index 3 gives 0x8.
    const uint32_t bit = n < 32 ? 1U << n : 0U;
    std::string version = "null";
    // Revision 0 marks an unrecognized OAM design; the UBB run uses 20 for the same purpose.
    if (record.vrRev == 0)
    {
        VR_LINE(ERR) << "oam vr_status: 0x" << hexMask(status & ~bit);
        VR_PERSISTENT(CRIT, "ResourceEvent.1.2.1.ResourceUnrecognizedOEM",
                      "OAM_" + std::to_string(n) + ",PartNumber," +
                          record.vrModel)
            << "OAM P/N(" << record.vrModel << "),Ver(" << record.version
            << ") is not recognized.";
        VR_LINE(CRIT) << "OAM hardware design is unrecognized. Halting system "
                         "boot for safety.";
        SetDbusProperty(vrImageInterface, "VRStatus", "Failed");
        BootFailure();
    }
    // A revision without an entry, such as 9, gives an empty name, so dir is the bundle folder
    // itself. ConfigFolderUsable gets both and decides whether to go on.
    const auto found = oamFolders.find(record.vrRev);
    const std::string folderName =
        found != oamFolders.end() ? found->second : std::string();
    const std::string dir = bundle + folderName;
    // The restore has to precede the folder check, which takes its result, and the reads of dir
    // further down.
    const bool restored = RestoreVrBundle(folderName, sideB);
    oamConfigDirs[record.index] = dir;
    if (!ConfigFolderUsable("OAM", record.vrRev, folderName, dir, restored))
    {
        failAndHalt(status & ~bit);
    }

    SetVrInfoProperty(VRInfoInterfaceName(true, n), "VR_CONFIG_DIR", dir);
    const std::string hexRev = HexRevision(record.vrRev);
    version = ReadConfigVersion(dir, version);
    // This call and the one after the run form a pair, true before and false after, under the same
    // smcResetBoot condition. Change both together.
    if (!smcResetBoot)
    {
        ctrl_IBC_EN_and_Efuse_EN(static_cast<uint32_t>(n), true,
                                 static_cast<uint32_t>(record.vrRev));
    }
    // The run is started even when updates are disabled or the boot follows an SMC reset; both
    // flags are passed along, and VerdictOf has a verdict for each case.
    const RailflashRun run =
        RunRailflash({"oam", std::to_string(n), dir, BoolWord(updateEnabled),
                      BoolWord(smcResetBoot), "false"});
    // The closing call comes before the verdict is looked at, because several verdicts halt and
    // would never reach it.
    if (!smcResetBoot)
    {
        ctrl_IBC_EN_and_Efuse_EN(static_cast<uint32_t>(n), false,
                                 static_cast<uint32_t>(record.vrRev));
    }
    const std::string revArg = device + "," + std::to_string(record.vrRev);
    const std::string oam = "*** Update OAM " + std::to_string(n);
    switch (VerdictOf(run))
    {
        case RailflashVerdict::abnormalEnd:
            haltAfterRun(dir + "," + device, oam + " exited abnormally***",
                         status & ~bit, revArg,
                         oam + " FRU failed abruptly***");
        case RailflashVerdict::programmed:
            VR_PERSISTENT(INFO, "FirmwareProgrammingFinished", device)
                << device << " programming finished.";
            VR_PERSISTENT(INFO, "Update.1.0.1.UpdateSuccessful",
                          device + "," + dir)
                << oam << " FRU successfully.***";
            updated = true;
            status |= bit;
            VR_LINE(INFO) << "oam vr_status: 0x" << hexMask(status);
            break;
        // A CRC match counts as success for the mask but leaves updated alone, since nothing was
        // programmed. The SMC reset and disabled verdicts do the same.
        case RailflashVerdict::crcMatch:
            VR_LINE(INFO) << "*** OAM " << n
                          << " All VR CRCs match, no VRs were programmed***";
            status |= bit;
            VR_LINE(INFO) << "oam vr_status: 0x" << hexMask(status);
            break;
        case RailflashVerdict::smcReset:
            status |= bit;
            VR_LINE(INFO) << "VR Update skipped due to SMC reset";
            VR_LINE(INFO) << "oam vr_status: 0x" << hexMask(status);
            break;
        case RailflashVerdict::disabled:
            VR_LINE(INFO) << "No VR update. VR update is disabled";
            status |= bit;
            VR_LINE(INFO) << "oam vr_status: 0x" << hexMask(status);
            break;
        case RailflashVerdict::outOfCycles:
            VR_PERSISTENT(CRIT, "Update.1.0.1.ApplyFailed",
                          "OUT OF WRITE CYCLES," + device)
                << oam << " VR OUT OF WRITE CYCLES***";
            // This failure does not halt: the remaining OAMs still get their runs, and the cleared
            // bit makes the comparison in RunUpdate fail while this OAM is present.
            status &= ~bit;
            SetDbusProperty(vrImageInterface, "VRStatus", "Failed");
            VR_LINE(ERR) << "oam vr_status: 0x" << hexMask(status);
            VR_PERSISTENT(WARNING, "FirmwareUpdateFailed", revArg)
                << oam << " OUT OF WRITE CYCLES***";
            break;
        case RailflashVerdict::failed:
            haltAfterRun(dir + "," + device, oam + " FRU failed.***",
                         status & ~bit, revArg, oam + " FRU failed.***");
        case RailflashVerdict::unknown:
            haltAfterRun(dir + "," + device,
                         oam + " failed due to  unknown error***",
                         status & ~bit, revArg,
                         oam + " FRU failed due to  unknown error***");
    }
    // Each verdict that does not halt arrives here, out of write cycles included. The version was
    // read from the config folder before the run, not back from the regulators.
    SetDbusProperty(vrImageInterface, "OAM" + std::to_string(n) + "VRVersion",
                    hexRev + "." + version);
    SetVrInfoProperty(VRInfoInterfaceName(true, n), "VR_CONFIG_VERSION",
                      version);
}
