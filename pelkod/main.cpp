// pelkod: the debug protocol server.  Prepares the board (JTAG reset line
// released, TULKA select once standby power is on, the JTAG multiplexer
// of the present and powered OAMs), opens the JTAG device, builds the back
// ends and class instances, and serves clients until one stops it.

#include "bmc/board_access.hpp"
#include "bmc/jtag_hw.hpp"
#include "bmc/line_hw.hpp"
#include "bmc/lpc_hw.hpp"
#include "bmc/stored_hw.hpp"
#include "bmc/system_hw.hpp"
#include "classes/jtag.hpp"
#include "classes/lpc.hpp"
#include "classes/relay.hpp"
#include "classes/system_classes.hpp"
#include "classes/tulka.hpp"
#include "common/time.hpp"
#include "debug_log.hpp"
#include "options.hpp"
#include "server.hpp"
#include "settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace
{

// Twenty tries, three seconds apart, bound the wait to about a minute.
constexpr int standbyAttempts = 20;
constexpr auto standbyStep = std::chrono::seconds(3);

// Uses the register write itself as the power test: while the transfer fails, standby power counts
// as absent. When the tries run out it just returns, and startup goes on without the select having
// been confirmed.
void waitForStandbyPower()
{
    const uint8_t select[2] = {bmc::regTulkaSelect, 0x06};
    for (int attempt = 1; attempt <= standbyAttempts; ++attempt)
    {
        uint8_t back = 0;
        // Writes the register number and its value, then reads one byte back for the log. The byte
        // is not compared with what was written.
        if (bmc::boardI2cTransfer(bmc::ubbFpgaBus, bmc::ubbFpgaAddress, 2,
                                  select, 1, &back) == 0)
        {
            pelko::debugLog(3, "Enabled TULKA Select Reg: 0x%02x", back);
            return;
        }
        // Logged before the sleep, so the first failure already reports 3 seconds and the
        // twentieth reports 60.
        pelko::debugLog(3, "Waitting for UBB standby power on... %d seconds",
                        attempt * 3);
        common::time::sleepFor(standbyStep);
    }
}

// A missing key is logged but does not stop startup; the system back end is then built with an
// empty optional.
std::optional<bmc::SystemHw::Key> deviceKey(const pelko::Settings& settings)
{
    if (!settings.deviceKey)
    {
        pelko::debugLog(0, "No usable device key in %s: %s",
                        pelko::settingsPath, settings.keyProblem.c_str());
    }
    return settings.deviceKey;
}

// The debug resources: their back ends, then the instances clients reach,
// each built in the order of its declaration, so that the instance IDs
// follow that order.
struct DebugResources
{
    // The order written here has no effect on construction: members are built as declared below.
    // Keep the two lists alike so that the code reads as it runs.
    DebugResources(int jtag, const pelko::Options& o) :
        jtagHw(jtag, 5000000, o.jtagSoftwareMode), cpuHeader(jtag),
        tulkaHw(jtag), csJtag1Hw(jtag), csJtag2Hw(jtag), csJtag1Header(jtag),
        csJtag2Header(jtag), relay0Hw(jtag, 0), relay1Hw(jtag, 1),
        relay2Hw(jtag, 2), relay3Hw(jtag, 3),
        cpuDebug("cpuDebug", jtagHw, cpuHeader, triggersHw, tulkaHw, o.preShift,
                 o.postShift),
        csJtag1("csJtag1", csJtag1Hw, csJtag1Header),
        csJtag2("csJtag2", csJtag2Hw, csJtag2Header),
        relay0("relay0", relay0Hw), relay1("relay1", relay1Hw),
        relay2("relay2", relay2Hw), relay3("relay3", relay3Hw),
        lpc("lpc", postCodeHw, romHw), fandorQebMux("fandorQebMux", muxHw)
    {}

    // Back ends stay above the class instances, because the instances receive them in their
    // constructors. Destruction runs the other way, so an instance goes before the back end it was
    // given.
    bmc::JtagHw jtagHw;
    bmc::HeaderHw cpuHeader;
    bmc::TriggersHw triggersHw;
    bmc::TulkaHw tulkaHw;
    bmc::csJtagHw csJtag1Hw;
    bmc::csJtagHw csJtag2Hw;
    bmc::HeaderHw csJtag1Header;
    bmc::HeaderHw csJtag2Header;
    bmc::RelayHw relay0Hw;
    bmc::RelayHw relay1Hw;
    bmc::RelayHw relay2Hw;
    bmc::RelayHw relay3Hw;
    bmc::LpcPostCodeHw postCodeHw;
    bmc::LpcRomEmulationHw romHw;
    bmc::MuxHw muxHw;

    pelko::classes::cpuDebug cpuDebug;
    pelko::classes::csJtag csJtag1;
    pelko::classes::csJtag csJtag2;
    pelko::classes::relay relay0;
    pelko::classes::relay relay1;
    pelko::classes::relay relay2;
    pelko::classes::relay relay3;
    pelko::classes::lpc lpc;
    pelko::classes::fandorQebMux fandorQebMux;
};

// The objects live on this stack frame for the whole run of the server. Their order counts:
// system, device and the private class are built before the debug resources, and the back ends
// before the classes that take them.
int serve(const pelko::Options& options, const pelko::Settings& settings,
          int jtag)
{
    bmc::SystemHw systemHw(jtag, deviceKey(settings));
    // Problems in the allow lists are reported only; the server still starts.
    for (const std::string& problem : pelko::allowProblems(settings))
    {
        pelko::debugLog(0, "%s", problem.c_str());
    }
    bmc::DevMem memory;
    pelko::classes::system system(systemHw);
    pelko::classes::device device(systemHw);
    pelko::classes::pelkoPrivate privateAccess(memory);
    DebugResources resources(jtag, options);
    // Zero or a negative number keeps the built-in idle limit. The change has to precede
    // runServer, which does the serving.
    if (options.timeout > 0)
    {
        pelko::connectionIdleTimeout = options.timeout;
    }
    const char* softFuse = "VESK_SOFT_FUSE_NOTIFY";
    // Without this line no client is served, yet the result is 0, so the exit status looks like a
    // normal stop.
    if (!bmc::gpioLineExists(softFuse))
    {
        pelko::debugLog(0, "Failed to find the: %s line\n", softFuse);
        return 0;
    }
    return pelko::runServer(options.port, options.verbosity, settings);
}

} // namespace

int main(int argc, char** argv)
{
    const pelko::Options options = pelko::parseOptions(argc, argv);
    if (options.help)
    {
        pelko::printUsage(argv[0]);
        return 0;
    }
    // Set before the first board step, since waitForStandbyPower already logs.
    pelko::verbosity = options.verbosity;
    bmc::setGPIOValue("JTAG_TRST_N", 1);
    waitForStandbyPower();
    bmc::jtagMuxEnable();
    const int jtag = open("/dev/jtag0", O_RDWR | O_CLOEXEC);
    if (jtag < 0)
    {
        // The message goes to stdout as well as to the log, and is flushed at once.
        std::printf("Can't open JTAG device /dev/jtag0!\n");
        std::fflush(stdout);
        pelko::debugLog(0, "Can't open JTAG device /dev/jtag0!");
        return 0;
    }
    const pelko::Settings settings = pelko::readSettings();
    const int rc = serve(options, settings, jtag);
    // By now serve() has destroyed the back ends that were given this descriptor, so none of them
    // outlives it.
    close(jtag);
    return rc;
}
