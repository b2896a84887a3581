// The UBB regulator step of the start-up and the VR update switch it
// checks: a UBB regulator reprogrammed stops the boot until an AC cycle.

#include "vr/rail_flash_step.hpp"

#include "logging.hpp"
#include "secureboot/secure_boot.hpp"
#include "time.hpp"
#include "vr/vr_service.hpp"
#include "zalvolib.hpp"

#include <fstream>
#include <string>

using phosphor::logging::level;

// This has to be a macro so that __FILE__ and __LINE__ name the place of the call. It ends without
// a semicolon so that text can be streamed into it.
#define BOOT_LINE(lvl)                                                         \
    Logger(level::lvl, __FILE__, __LINE__, true, false, true, "", "", "", "")

namespace
{

constexpr const char* forceFile = "/var/lib/bootwright/force_bundleupdate";
constexpr const char* enableFile = "/var/lib/bootwright/enable_railflash";

// The first character of the file's first line; nothing when it cannot
// be opened.
bool firstCharacter(const char* path, char& first)
{
    std::ifstream file(path);
    if (!file.is_open())
    {
        return false;
    }
    std::string line;
    std::getline(file, line);
    // front() on an empty string is undefined, so an empty first line gives '\0'. The file still
    // counts as opened.
    first = line.empty() ? '\0' : line.front();
    return true;
}

// Both service pointers must be set; CheckRailFlashEnabled tests them before its first call.
void setBoth(SecureBootService& service, bool enabled)
{
    service.oamVRService->SetUpdateEnabled(enabled);
    service.ubbVRService->SetUpdateEnabled(enabled);
}

// The VR component's side in the eROT's boot partition record.
unsigned vrSide(const SecureBootService& service)
{
    const auto& sides = service.bootPartitionRecord.sides;
    const auto vr = sides.find(0x700);
    // Without an entry for 0x700 the side in use is taken.
    return vr != sides.end() ? vr->second : service.InUseSide;
}

} // namespace

// The result tells whether the switch could be read, not whether updates are on: "0" in the enable
// file also returns true. A leading '1' in the force file wins, and the enable file is then not
// opened. A force file that is missing or starts otherwise leaves the choice to the enable file.
bool CheckRailFlashEnabled(SecureBootService& service)
{
    if (!service.oamVRService || !service.ubbVRService)
    {
        BOOT_LINE(ERR) << "OAM/VR VR service initialization failed";
        return false;
    }
    char first = '\0';
    if (firstCharacter(forceFile, first) && first == '1')
    {
        setBoth(service, true);
        return true;
    }
    if (!firstCharacter(enableFile, first))
    {
        BOOT_LINE(ERR) << "Open the file enable_railflash failed";
        setBoth(service, false);
        return false;
    }
    // Any other character, or an empty first line, leaves both services' settings as they were.
    if (first == '1' || first == '0')
    {
        setBoth(service, first == '1');
    }
    return true;
}

void UBBRailFlashProcess(SecureBootService& service)
{
    const unsigned side = vrSide(service);
    if (!service.ubbVRService)
    {
        BOOT_LINE(ERR) << "UBB VR Service initialization fail";
        return;
    }
    // A failed read is logged and the run goes on; when the enable file can't be opened, both
    // services have been switched off by then.
    if (!CheckRailFlashEnabled(service))
    {
        BOOT_LINE(ERR) << "Read VR configuration file failed";
    }
    UBBVRService& job = *service.ubbVRService;
    // The scan must come before RunUpdate, which loops over the records in fruInfos.
    if (!job.ScanFruUBBRailFlash())
    {
        BOOT_LINE(ERR) << "*** Failed UBB VR Update process ***";
        return;
    }
    job.RunUpdate(side);
    if (!job.IsUpdated())
    {
        return;
    }
    BOOT_LINE(INFO)
        << "One or more UBB VR's got updated , please AC cycle the system";
    Logger(level::CRIT, __FILE__, __LINE__, false, true, true,
           "Update.1.0.1.UpdateSuccessful",
           "UBB VR got updated, please AC cycle the system ,No other "
           "operation is permitted",
           "", "");
    // The loop has no exit, so the caller never gets control back and later start-up steps don't
    // run. The sleep keeps the wait from using up a processor.
    for (;;)
    {
        common::time::sleepFor(std::chrono::seconds(10));
    }
}
