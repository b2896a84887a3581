/*
 * Watches the USB network link and carries out queued resets, using the shared object from state()
 * to pass data between loops and callers. LoadLinkSettings puts the peer and local addresses
 * there; VNICPing_Task pings the peer and writes vnicStatus, while TestVNICLink checks the
 * interface and its local address at the moment of the call. ResetRequest_Task polls three request
 * flags and does the slow work on its own thread of control. Both tasks loop forever, so each
 * needs a thread to itself.
 */
#include "vnic.hpp"

#include "bus_calls.hpp"
#include "console_log.hpp"
#include "erot_access.hpp"
#include "parsing.hpp"
#include "process.hpp"
#include "settings_file.hpp"
#include "state.hpp"
#include "time.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>

namespace wellnessd
{

namespace
{

constexpr const char* linkInterface = "usb0";

bool interfaceUp(const char* name)
{
    // The socket carries no traffic; it only gives the ioctl a descriptor to work through.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        return false;
    }
    ifreq request{};
    // Copying at most IFNAMSIZ - 1 bytes into the zeroed struct keeps the name terminated, though
    // a longer name would be cut short.
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    const bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags & IFF_UP) != 0;
    close(fd);
    return up;
}

bool interfaceCarries(const char* name, const std::string& address)
{
    ifaddrs* list = nullptr;
    // An empty address fails before getifaddrs allocates, so this early return has no list to
    // free.
    if (address.empty() || getifaddrs(&list) != 0)
    {
        return false;
    }
    bool found = false;
    for (ifaddrs* a = list; a != nullptr && !found; a = a->ifa_next)
    {
        // An interface has one entry per address, so a non-match moves on to the next. ifa_addr
        // can be null and must be tested before its family is read.
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET ||
            std::strcmp(a->ifa_name, name) != 0)
        {
            continue;
        }
        char text[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        // The comparison is textual against inet_ntop's dotted form, so a configured address with
        // leading zeros or spaces never matches.
        found =
            inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr &&
            address == text;
    }
    freeifaddrs(list);
    return found;
}

void addVnicResetEntry()
{
    try
    {
        auto proxy =
            sdbus::createProxy(threadBus(), "xyz.openbmc_project.ZalvoLog",
                               "/xyz/openbmc_project/ZalvoLog");
        proxy->callMethod("AddNVLog")
            .onInterface("xyz.openbmc_project.ZalvoLog.API")
            .withArguments(std::string("System Health: VNIC reset by PLDM"),
                           std::string("Warning"),
                           std::string("VNICResetByPLDM"),
                           std::map<std::string, std::string>{});
    }
    catch (const sdbus::Error&)
    {
        // Not looked at: the reset happened whether or not it was recorded.
    }
}

} // namespace

void LoadLinkSettings(const std::string& path)
{
    // Root's, a regular file, never followed through a link.
    const common::SettingsText file = common::readSettingsText(path);
    std::string problem = file.problem;
    LinkSettings settings = parseLinkSettings(file.text);
    if (problem.empty())
    {
        problem = settings.problem;
    }
    State& s = state();
    // Both addresses are stored even when a problem was found. An empty peer address makes the
    // ping loop report 4, and an empty local address makes TestVNICLink fail.
    s.vnicPeerAddress = settings.peerAddress;
    s.vnicLocalAddress = settings.localAddress;
    if (!problem.empty())
    {
        WELLNESS_LOG(3) << "USB network link settings unusable (" << problem
                        << "): the link reads as down";
    }
}

void VNICPing_Task()
{
    State& s = state();
    common::process::Options quiet;
    quiet.mergeStderr = false;
    while (true)
    {
        bool answered = false;
        if (!s.vnicPeerAddress.empty())
        {
            answered =
                common::process::run(
                    {"ping", "-c", "1", "-W", "1", s.vnicPeerAddress}, quiet)
                    .ok();
        }
        // 1 means the latest ping succeeded; 4 covers a failed ping and an unset peer alike. With
        // the pause below, a change can take over five seconds to show.
        s.vnicStatus = answered ? 1 : 4;
        common::time::sleepFor(std::chrono::seconds(5));
    }
}

bool TestVNICLink()
{
    if (!interfaceUp(linkInterface))
    {
        WELLNESS_LOG(3) << "test card fail.";
        return false;
    }
    if (!interfaceCarries(linkInterface, state().vnicLocalAddress))
    {
        WELLNESS_LOG(3) << "test IP address fail.";
        return false;
    }
    return true;
}

void RecoverVNIC()
{
    WELLNESS_LOG(3) << "SMC VNIC recovery, restarting tether_link service\n";
    const auto result =
        common::process::run({"systemctl", "restart", "tether_link.service"});
    if (!result.ok())
    {
        WELLNESS_LOG(3) << "Failed to restart tether_link.service";
    }
    else
    {
        WELLNESS_LOG(6) << "tether_link.service restarted";
    }
}

bool RequestHardReboot()
{
    try
    {
        auto proxy =
            sdbus::createProxy(threadBus(), "xyz.openbmc_project.State.BMC",
                               "/xyz/openbmc_project/state/bmc0");
        proxy->setProperty("RequestedBMCTransition")
            .onInterface("xyz.openbmc_project.State.BMC")
            .toValue(std::string(
                "xyz.openbmc_project.State.BMC.Transition.HardReboot"));
        return true;
    }
    catch (const sdbus::Error&)
    {
        return false;
    }
}

void ResetRequest_Task()
{
    State& s = state();
    while (true)
    {
        // exchange reads and clears the flag in one step before the work starts, so a request
        // raised during the restart is kept for the next pass, while several raised before this
        // point collapse into one.
        if (s.vnicResetRequested.exchange(false))
        {
            RecoverVNIC();
            addVnicResetEntry();
        }
        if (s.smcResetRequested.exchange(false))
        {
            RequestHardReboot();
        }
        if (s.smcResetToDefaultRequested.exchange(false))
        {
            SMC_Reset_To_Default();
        }
        common::time::sleepFor(std::chrono::seconds(1));
    }
}

} // namespace wellnessd
