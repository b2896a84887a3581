// The power-manager devices' recovery script and the marker files it leaves
// per OAM in /tmp.

#include "bootwright.hpp"
#include "platform/utils.hpp"
#include "power/power_log.hpp"
#include "power/power_standby.hpp"
#include "process.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

namespace
{

constexpr const char* recoveryScript = "/usr/share/images/pmdev_revive.sh";
constexpr const char* recoveryLog = "/run/initramfs/log_nv/pmdev_revive.log";

std::string markerPath(int oam, bool recovered)
{
    return "/tmp/" + std::to_string(oam) +
           (recovered ? ".rm_recovered" : ".rm_unrecovered");
}

// Markers of an earlier run must not speak for this one.
void removeStaleMarkers()
{
    for (int n = 0; n < oamCount; ++n)
    {
        for (bool recovered : {true, false})
        {
            const std::string path = markerPath(n, recovered);
            if (unlink(path.c_str()) != 0 && errno != ENOENT)
            {
                POWER_CONSOLE(ERR) << "RM Recovery Script: cannot remove "
                                   << path << ": " << std::strerror(errno);
            }
        }
    }
}

// A marker counts when it is a regular file of root's, which the script
// (run as root) leaves: /tmp is open to every user, and a file another user
// put there, or a link, is no recovery result.
bool markerPresent(int oam, bool recovered)
{
    const std::string path = markerPath(oam, recovered);
    struct stat st
    {};
    if (lstat(path.c_str(), &st) != 0)
    {
        return false;
    }
    if (S_ISLNK(st.st_mode))
    {
        POWER_CONSOLE(ERR) << "RM Recovery Script: ignoring " << path
                           << ", a symbolic link";
        return false;
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != 0)
    {
        POWER_CONSOLE(ERR) << "RM Recovery Script: ignoring " << path
                           << ", not a file of root's (uid " << st.st_uid
                           << ")";
        return false;
    }
    return true;
}

// The script's output goes to the console and into its log file.
void keepOutput(const std::string& output)
{
    std::cout << output << std::flush;
    const int fd =
        open(recoveryLog, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
             0644);
    if (fd < 0)
    {
        POWER_CONSOLE(ERR) << "RM Recovery Script: cannot write " << recoveryLog
                           << ": " << std::strerror(errno);
        return;
    }
    WriteAll(fd, output);
    close(fd);
}

void reportMarkers(int n)
{
    const std::string oam = std::to_string(n);
    if (markerPresent(n, true))
    {
        POWER_CONSOLE(INFO)
            << "RM Recovery script: Sucessfully recovered RM on OAM# " << oam;
        POWER_PERSISTENT(INFO, "AutomaticRecoveryTriggered", "RM_" + oam)
            << "RM Recovery Script: successfully recovered RM on OAM# " << oam;
    }
    else if (markerPresent(n, false))
    {
        const std::string text =
            "RM Recovery Script: failed to recover RM on OAM# " + oam;
        POWER_CONSOLE(INFO) << text;
        POWER_PERSISTENT(INFO, "AutomaticRecoveryTriggered", "RM_" + oam)
            << text;
        POWER_PERSISTENT(CRIT, "AutomaticRecoveryFailureCritical", "") << text;
    }
}

} // namespace

void RunRMRecoveryScript()
{
    removeStaleMarkers();
    common::process::Options options;
    options.mergeStderr = true;
    options.searchPath = false;
    const common::process::Result result =
        common::process::run({recoveryScript}, options);
    keepOutput(result.output);
    if (!result.ok())
    {
        POWER_CONSOLE(ERR) << "RM Rcovery Script : fail.";
        return;
    }
    for (int n = 0; n < oamCount; ++n)
    {
        reportMarkers(n);
    }
}
