/*
 * Asks an OAM's mailbox for the boot marker, keeps the answer in oam_not_booted and publishes it
 * when it changes. checkOamBooted compares the answer with the flag the previous check left, which
 * is how it tells a reset from a module still starting. Once an OAM is given up on,
 * oam_boot_continued ends the asking until OamPoller clears it at start or at power-off.
 */
#include "oam_boot.hpp"

#include "logging.hpp"
#include "status_services.hpp"
#include "time.hpp"
#include "viruzavo64.h"

#include <array>
#include <iomanip>
#include <mutex>

namespace sensorwatchd
{

PerOam<uint8_t> oam_not_booted{1};
PerOam<uint8_t> oam_not_booted_prev{1};
PerOam<bool> oam_boot_continued{false};
PerOam<int64_t> oam_boot_wait_start{0};

namespace
{
constexpr uint8_t bootedMarker = 0xBA;
// One below 120 s in nanoseconds, so with the > test a wait of exactly 120 s is already enough.
constexpr int64_t bootGiveUpNs = 119'999'999'999;
// The polling task, the main loop and the VR service ask at once; one
// OAM's flags move through one check at a time.
std::array<std::mutex, oamCount> checkLocks;
} // namespace

int64_t steadyNowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               common::time::steadyNow().time_since_epoch())
        .count();
}

bool checkOamBooted(unsigned oam)
{
    if (oam >= oamCount)
    {
        return false;
    }
    // Held through publishOamBooted as well, which must not come back here for the same OAM:
    // std::mutex is not recursive.
    std::lock_guard guard(checkLocks[oam]);
    if (oam_boot_continued[oam])
    {
        return true;
    }
    const uint8_t prev = oam_not_booted[oam];
    oam_not_booted_prev[oam] = prev;
    uint8_t message[8] = {};
    bool read = false;
    for (int attempt = 0; attempt < 3 && !read; ++attempt)
    {
        // Only a failed read is repeated; a read that returns another marker is final for this
        // check.
        read = read_quolt_kr0_msg(static_cast<uint8_t>(oam), message) == 0;
    }
    uint8_t marker = 0xFF;
    if (read && message[0] == bootedMarker)
    {
        oam_not_booted[oam] = 0;
        if (prev == 1)
        {
            Logger(6, __FILE__, __LINE__, true, false, true, "", "", "", "")
                << "OAM_Task: GPU " << oam << " Buffer0 is 0x" << std::hex
                << std::setw(2) << std::setfill('0')
                << static_cast<unsigned>(bootedMarker);
        }
    }
    else
    {
        oam_not_booted[oam] = 1;
        if (read)
        {
            marker = message[0];
        }
        if (prev == 0)
        {
            Logger(6, __FILE__, __LINE__, true, false, true, "", "", "", "")
                << "OAM_Task: GPU " << oam << " appears to have reset";
            // Restarts the 120 s. With the old start, a module that had run for an hour would be
            // given up in this same call.
            oam_boot_wait_start[oam] = steadyNowNs();
        }
        if (steadyNowNs() - oam_boot_wait_start[oam] > bootGiveUpNs)
        {
            Logger(4, __FILE__, __LINE__, true, false, true, "", "", "", "")
                << "OAM_TASK: GPU " << oam << " still not booted after "
                << 120 << " seconds. Continuing anyway...  Buffer0 is 0x"
                << std::hex << std::setw(2) << std::setfill('0')
                << static_cast<unsigned>(marker);
            oam_not_booted[oam] = 0;
            oam_boot_continued[oam] = true;
        }
    }
    const bool booted = oam_not_booted[oam] == 0;
    if (oam_not_booted[oam] != prev)
    {
        publishOamBooted(oam, booted);
    }
    return booted;
}

} // namespace sensorwatchd
