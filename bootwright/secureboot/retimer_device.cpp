/*
 * Checks the retimers against the stored images, imports group images from the operator's package
 * and programs them through a script. The import runs in a fixed order: seed the other side, find
 * the archive, extract it, then copy its header and image into the side in use. Checking and
 * programming both choose the image file through ImageOfSide. UpdateRetimer returns nothing, so a
 * caller that needs to know the outcome has to run the check afterwards. The manual update flag
 * lives in a file, so it is read anew on each query.
 */
#include "secureboot/retimer_device.hpp"

#include "hopforge.h"

#include "atomic_file.hpp"
#include "imagestore/image_hash.hpp"
#include "imagestore/image_store.hpp"
#include "power/power_log.hpp"
#include "process.hpp"
#include "secureboot/retimer_package.hpp"
#include "secureboot/ubb_spi_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <system_error>

namespace
{

namespace fs = std::filesystem;

struct RetimerGroup
{
    const char* name;
    // Only a view, so the values must outlive it; the arrays below have static storage.
    std::span<const int> switchValues;
};

constexpr std::array allRetimers{0x01, 0x02, 0x04, 0x08,
                                 0x10, 0x20, 0x40, 0x80};
// Each value is a single bit. These four add up to 0x66 and the second group's to 0x99, the mux
// settings that ProgramFromManualPackage passes for the two groups. The groups share no bit and
// together cover all eight retimers.
constexpr std::array firstGroup{0x02, 0x04, 0x20, 0x40};
constexpr std::array secondGroup{0x01, 0x08, 0x10, 0x80};
constexpr std::array<RetimerGroup, 3> retimerGroups{{
    {"Retimer", allRetimers},
    {"Retimer_1", firstGroup},
    {"Retimer_2", secondGroup},
}};

// Returns a reference into strategy, valid only as long as the strategy is. A side other than
// activeSide selects the inactive image.
const std::string& ImageOfSide(const ImageProcessStrategy& strategy,
                               uint32_t side)
{
    return side == strategy.activeSide ? strategy.activeImagePath
                                       : strategy.inactiveImagePath;
}

// A regular file's bytes, or nothing (a folder, a link, unreadable).
std::optional<std::string> RegularFileBytes(const fs::path& path)
{
    // O_NOFOLLOW makes the open fail when the last part of the path is a link. A folder can still
    // be opened, and is turned away by the S_ISREG test below.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
    {
        return std::nullopt;
    }
    struct stat st
    {};
    std::string bytes;
    // Asks about the open descriptor and not the path, so the file tested is the one that is read,
    // even if the name is replaced meanwhile.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    char buffer[8192];
    while (ok)
    {
        // Zero is the end of the file and leaves ok true; a negative result clears it, and the
        // bytes gathered so far are dropped. An empty file therefore gives an empty string, not
        // nothing.
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n == 0)
        {
            break;
        }
        ok = n > 0;
        if (ok)
        {
            bytes.append(buffer, static_cast<size_t>(n));
        }
    }
    close(fd);
    return ok ? std::optional(std::move(bytes)) : std::nullopt;
}

// Replaces destination with source's content (a reader sees the old file
// or the new one).
bool CopyIntoStore(const fs::path& source, const fs::path& destination)
{
    // The source is read completely before the destination is touched, so an unreadable source
    // leaves the stored file as it was.
    const auto bytes = RegularFileBytes(source);
    return bytes && common::writeFileAtomic(destination, *bytes, 0644) == 0;
}

// Step 2 of the import: the other side's one-image pair, if there, becomes
// its copy of the group's files.
void SeedFromOneImagePair(const fs::path& otherSide, const std::string& name)
{
    for (const char* extension : {".bin", ".ahdr"})
    {
        const fs::path single =
            otherSide / (std::string("retimer") + extension);
        const fs::path group = otherSide / (name + extension);
        std::error_code ec;
        // symlink_status looks at the entry itself. A dangling link thus counts as present, is
        // refused by CopyIntoStore and gets logged, while a missing file is skipped silently.
        if (fs::symlink_status(single, ec).type() == fs::file_type::not_found)
        {
            continue;
        }
        if (!CopyIntoStore(single, group))
        {
            POWER_CONSOLE(ERR) << "Failed to copy " << single.string() << " to "
                               << group.string();
        }
    }
}

// The first archive of the package folder, in listing order, whose name
// holds id; empty when there is none.
std::string FindPackage(const std::string& id)
{
    std::error_code ec;
    // The error_code forms keep a missing folder from throwing; the loop then does not run and the
    // result is empty. The listing order is unspecified, so if two names hold the id, either may
    // be taken.
    for (fs::directory_iterator it(retimerImagesFolder, ec), end;
         !ec && it != end; it.increment(ec))
    {
        if (it->path().filename().string().find(id) != std::string::npos)
        {
            return it->path().string();
        }
    }
    return {};
}

// A fresh extraction folder holding the archive's members; false (with
// nothing extracted) when the archive is missing, cannot be listed or has
// a member that could land outside the folder.
bool Extract(const std::string& archive, const fs::path& folder)
{
    std::error_code ec;
    // Removes what an earlier import left behind, so IdentifyFiles sees only this archive's
    // members. A folder that does not exist is no error.
    fs::remove_all(folder, ec);
    if (ec || archive.empty())
    {
        return false;
    }
    common::process::Options listing;
    listing.mergeStderr = false;
    // A fixed locale keeps the listing's format the same on every system, and stderr is kept apart
    // so that warnings are not parsed as members.
    listing.env = {"LC_ALL=C"};
    const auto members =
        common::process::run(TarListingCommand(archive), listing);
    if (!members.ok() || !TarListingIsSafe(members.output))
    {
        return false;
    }
    fs::create_directories(folder.parent_path(), ec);
    // mkdir fails if anything already exists at the path, where create_directories would accept an
    // existing folder. Mode 0700 limits the folder to its owner.
    if (ec || mkdir(folder.c_str(), 0700) != 0)
    {
        return false;
    }
    return common::process::run({"tar", "-xf", archive, "-C", folder.string()})
        .ok();
}

struct PackageFiles
{
    fs::path header;
    fs::path image;
};

// Lists the extraction folder's top level; the last ".ahdr" and ".ihx"
// listed are the header and the image.
PackageFiles IdentifyFiles(const fs::path& folder)
{
    // A kind that is not found stays an empty path, which CopyPackageFile rejects. Files in
    // subfolders are not looked at.
    PackageFiles found;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec))
    {
        POWER_CONSOLE(INFO) << "Identified file: " << it->path();
        const fs::path extension = it->path().extension();
        if (extension == ".ahdr")
        {
            found.header = it->path();
        }
        else if (extension == ".ihx")
        {
            found.image = it->path();
        }
    }
    return found;
}

bool CopyPackageFile(const fs::path& source, const fs::path& destination,
                     const char* kind)
{
    if (source.empty() || !CopyIntoStore(source, destination))
    {
        POWER_CONSOLE(ERR) << "Failed to copy " << kind << " file. \n";
        return false;
    }
    POWER_CONSOLE(INFO) << "Copied " << source.string() << " to "
                        << destination.string() << "\n";
    return true;
}

} // namespace

bool CheckRetimerDeviceImages(ImageProcessStrategy& strategy, uint32_t side,
                              const std::string& componentName)
{
    const RetimerGroup* group = nullptr;
    for (const auto& g : retimerGroups)
    {
        if (componentName == g.name)
        {
            group = &g;
        }
    }
    // The name must match a table entry exactly, including case; otherwise no retimer is checked
    // and the result is false.
    if (group == nullptr)
    {
        POWER_CONSOLE(CRIT) << "Invalid component.";
        return false;
    }
    const std::string& image = ImageOfSide(strategy, side);
    for (size_t i = 0; i < group->switchValues.size(); ++i)
    {
        const int value = group->switchValues[i];
        POWER_CONSOLE(INFO) << "i2cSwitchValues[" << i << "] = " << value
                            << ", image = " << image;
        // Stops at the first retimer that fails, so the later ones in the group are not checked in
        // this call.
        if (EnsureRetimerDevImage(value, image.c_str()) != 0)
        {
            POWER_CONSOLE(CRIT) << "Retimer device images do not match the "
                                   "image stored in the SMC's secure boot "
                                   "storage";
            return false;
        }
    }
    return true;
}

bool ReadRetimerConfig(ImageProcessStrategy& strategy, uint32_t side,
                       const std::string& componentName)
{
    const bool match =
        CheckRetimerDeviceImages(strategy, side, std::string(componentName));
    if (!match)
    {
        POWER_CONSOLE(CRIT) << "ReadRetimerConfig failed";
    }
    return match;
}

bool IsManualRetimerUpdateEnabled()
{
    std::ifstream in(manualRetimerFlagFile);
    if (!in)
    {
        POWER_CONSOLE(ERR)
            << "Failed to open enable_manual_retimer_update file\n";
        return false;
    }
    std::string line;
    std::getline(in, line);
    // getline drops the newline, so the "1\n" written by SetManualRetimerUpdate matches. Other
    // content counts as off, as does a file that cannot be opened.
    return line == "1";
}

void SetManualRetimerUpdate(bool enable)
{
    if (common::writeFileAtomic(manualRetimerFlagFile, enable ? "1\n" : "0\n",
                                0644) != 0)
    {
        POWER_CONSOLE(ERR)
            << "Failed to open enable_manual_retimer_update file for writing\n";
    }
}

bool CopyManualRetimerImage(const std::string& imageName, uint8_t sideFlag,
                            uint32_t componentId)
{
    const fs::path store = imageStoreRoot;
    // With sideFlag 0 the package goes into A and the seeding into B; with another value it is the
    // reverse.
    const fs::path target = store / (sideFlag == 0 ? "A" : "B");
    const fs::path other = store / (sideFlag == 0 ? "B" : "A");
    // Runs before the package is looked for, so the other side may be filled even when the import
    // then fails. A failed seed copy is only logged.
    SeedFromOneImagePair(other, imageName);

    const std::string id = ToHexString(static_cast<int32_t>(componentId));
    const std::string archive = FindPackage(id);
    const fs::path folder = fs::path(retimerImagesFolder) / imageName;
    // Also covers the case where no archive was found, because Extract rejects an empty name.
    if (!Extract(archive, folder))
    {
        POWER_CONSOLE(ERR) << "Failed to extract tar file : " << archive
                           << "\n";
        return false;
    }
    POWER_CONSOLE(INFO) << "Initiating copy of retimer image for Component ID: "
                        << id;
    const PackageFiles files = IdentifyFiles(folder);
    // The header goes first, and the image is copied only if that worked. The .ihx file is stored
    // under a .bin name with its bytes unchanged.
    if (!CopyPackageFile(files.header, target / (imageName + ".ahdr"),
                         ".ahdr") ||
        !CopyPackageFile(files.image, target / (imageName + ".bin"), ".ihx"))
    {
        return false;
    }
    POWER_CONSOLE(INFO) << "Manual extraction and copying of Retimer image "
                           "succeeded for ComponentID: "
                        << id;
    std::error_code ec;
    // Reached only on success. After a failure the folder stays until the next import under the
    // same name clears it.
    fs::remove_all(folder, ec);
    return true;
}

void UpdateRetimer(ImageProcessStrategy& strategy, uint32_t side,
                   uint8_t muxSetting)
{
    const std::string version =
        "0x" + hex8(strategy.activeAhdr.currentSWVersion);
    const std::string& image = ImageOfSide(strategy, side);
    char mux[8];
    // Formatted as text because a uint8_t sent to a stream prints as a character. 0x66 becomes
    // "0x66" for the script, and the longest result, "0xFF", fits the buffer with room to spare.
    std::snprintf(mux, sizeof mux, "0x%02X", muxSetting);
    char muxLog[8];
    std::snprintf(muxLog, sizeof muxLog, "%x", muxSetting);
    POWER_CONSOLE(INFO) << "Programming Retimer with image file: " << image
                        << " and image version: " << version
                        << " mux_setting : 0x" << muxLog << "\n";
    // A non-zero status is logged and the function returns, so the persistent success record is
    // written only after a clean run.
    const int rc = RunForWaitStatus({retimerBurnScript, image, version, mux});
    if (rc != 0)
    {
        POWER_CONSOLE(CRIT)
            << "Retimer update script failed with return code: " << rc;
        return;
    }
    POWER_CONSOLE(INFO) << "Retimer update completed successfully.";
    POWER_PERSISTENT(INFO, "Update.1.0.1.UpdateSuccessful",
                     "Retimer Secure," + image)
        << "Retimer update completed successfully.";
}
