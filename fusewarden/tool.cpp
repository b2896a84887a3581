/*
 * Programs one image into the RMs of all OAMs, one after another. Discovery runs for every OAM
 * first, because updateOne takes a remote address of zero as an absent OAM. The image is read
 * once, on the first pass, and its bytes and size are kept for the later ones. An RM that fails is
 * reported by events and the loop goes on, while an unreadable image ends the run.
 */
#include "tool.hpp"

#include "log.hpp"
#include "rm.hpp"

#include <vector>

namespace fusewarden
{

namespace
{

constexpr int imageUnreadable = 255;

std::string rmName(unsigned n)
{
    return "RM_" + std::to_string(n);
}

// Names RM_0 alone, because the image is read in the first pass, before another RM has been
// announced. The second event goes out only with a version, to match the start event, which also
// needs one.
void reportUnreadable(const std::string& image, const std::string& version)
{
    console(level::error, srcMain) << "Fail to read image";
    event(level::critical, srcMain, "Update.1.0.1.ApplyFailed",
          image + "," + rmName(0))
        << "Fail to read the image (" << image << ")";
    if (!version.empty())
    {
        event(level::warning, srcMain, "FirmwareUpdateFailed",
              rmName(0) + "," + version)
            << rmName(0) << " firmware update failure.";
    }
}

// Returns nothing on purpose of the loop's flow: a failure here changes neither the remaining
// updates nor the exit status.
void updateOne(unsigned n, const std::string& image, long& size,
               std::vector<uint8_t>& bytes)
{
    const std::string rm = rmName(n);
    if (rmHandles[n].GetRemoteAddr() == 0)
    {
        console(level::error, srcMain) << "OAM" << n << " is not present";
        event(level::critical, srcMain, "Update.1.0.1.ApplyFailed",
              image + "," + rm)
            << "OAM" << n << " is not present.";
        return;
    }
    if (!rmHandles[n].RMUpdate(rmBusTable[n], size, bytes))
    {
        console(level::error, srcMain) << "OAM" << n << " Update fail.";
        event(level::critical, srcMain, "Update.1.0.1.ApplyFailed",
              image + "," + rm)
            << "Applied the image (" << image << ") to the " << rm << " fail.";
        return;
    }
    event(level::info, srcMain, "FirmwareProgrammingFinished", rm)
        << "Frimware programming finished at " << rm;
    event(level::info, srcMain, "Update.1.0.1.UpdateSuccessful",
          rm + "," + image)
        << rm << " update successfully.";
}

} // namespace

int runTool(const std::string& image, const std::string& versionText)
{
    for (unsigned n = 0; n < oamCount; ++n)
    {
        rmHandles[n].FindFuncArea(rmBusTable[n], allAreas);
    }
    std::vector<uint8_t> bytes;
    long size = 0;
    for (unsigned n = 0; n < oamCount; ++n)
    {
        const std::string rm = rmName(n);
        if (!versionText.empty())
        {
            event(level::info, srcMain, "FirmwareUpdateStarted",
                  rm + "," + versionText)
                << "Start " << rm << " firmware update.";
        }
        event(level::info, srcMain, "Update.1.0.1.ApplyingOnComponent",
              image + "," + rm)
            << "Applying the image (" << image << ") to the " << rm;
        // The read comes after the start events, so a failed read closes an update already
        // announced for RM_0. The short circuit on n keeps later passes from reading the file
        // again.
        if (n == 0 && !RMhandle::ReadImage(image, bytes, size))
        {
            reportUnreadable(image, versionText);
            return imageUnreadable;
        }
        updateOne(n, image, size, bytes);
    }
    return 0;
}

} // namespace fusewarden
