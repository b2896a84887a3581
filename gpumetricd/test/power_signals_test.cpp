// gpumetricd following base power and boot state from stand-ins of
// bootwright and sensorwatchd: what it makes of the queried value and of
// each change signal, and the signals it leaves alone.

#include "control_client.hpp"
#include "power_standins.hpp"

#include <optional>

namespace gpumetricd_test
{
namespace
{

using namespace std::chrono_literals;
using testing_board::eventually;

// The common text of the line, without its end. It is logged for signals only, so its count tells
// a signalled change from a queried one.
const std::string powerChangedLine =
    "Property BasePowerStatus changed on interface "
    "xyz.openbmc_project.Bootwright.Power_Status on object "
    "/xyz/openbmc_project/Bootwright in service xyz.openbmc_project.Bootwright";

// Monitor cycles for the host driver to have come up had power been on:
// 10 positive cycles and some.
constexpr size_t cyclesOfReads = 40;

// The host monitor has not run: it asked no GPU for its host status.
bool hostMonitorIdle()
{
    // Looks for the host monitor's thread name in the call log. The answer covers the time since
    // the log was last cleared, so a test clears it before starting the daemon.
    return ubbsim::control("gpu 0 calllog").find("@Vorel_Host_stat") ==
           std::string::npos;
}

TEST_F(BoardWithoutBootwright, QueriedPowerIsOnForTheWholeWordOn)
{
    struct Case
    {
        std::optional<std::string> atStart; // none: bootwright unreachable
        bool on;                            // on from the start
        // False for "On" and for "Off": both are full answers, after which only a signal can
        // change the state.
        bool askedAgain; // undetermined: a later "On" is found unsignalled
    };
    // Only the whole words are states: anything else is asked again.
    const Case cases[] = {
        {"On", true, false},   {"PowerOn", false, true},
        {"Off", false, false}, {"on", false, true},
        {"", false, true},     {std::nullopt, false, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.atStart.value_or("(bootwright unreachable)"));
        ubbsim::control("gpu 0 calllog clear");
        // Declared before the daemon so that it is destroyed after it; the daemon does not lose
        // its peer while still running.
        std::unique_ptr<PowerStatusStandin> power;
        if (c.atStart)
        {
            power = std::make_unique<PowerStatusStandin>(*c.atStart);
        }
        auto daemon = startGpumetricd();
        if (c.on)
        {
            // For "On" the start alone decides, and the rest of the loop, which is about power
            // that was not on, is skipped.
            EXPECT_TRUE(eventually([] { return hostDriverUp(0); }))
                << daemon->output();
            continue;
        }
        if (power)
        {
            // Enough cycles for the driver to have come up if the word had been taken as on. The
            // idle monitor shows in addition that no count towards it had begun.
            letCyclesPass(cyclesOfReads);
            EXPECT_FALSE(hostDriverUp(0));
            EXPECT_TRUE(hostMonitorIdle());
            power->set("On"); // no signal
        }
        else
        {
            // The service appears only now and says "On" from its first answer, which the daemon
            // finds by asking again.
            power = std::make_unique<PowerStatusStandin>("On");
        }
        if (c.askedAgain)
        {
            EXPECT_TRUE(eventually([] { return hostDriverUp(0); }))
                << daemon->output();
        }
        else
        {
            // After a plain "Off" the silent change to "On" must go unnoticed, as the daemon has
            // no reason to ask once more.
            letCyclesPass(cyclesOfReads);
            EXPECT_FALSE(hostDriverUp(0));
            EXPECT_TRUE(hostMonitorIdle());
        }
        // No case here sends a signal, so a line would mean that a queried value was logged as a
        // change.
        EXPECT_EQ(0U, lines(*daemon, powerChangedLine));
    }
}

TEST_F(BoardWithoutBootwright, SignalledPowerIsOnOnlyForTheWholeWordOn)
{
    PowerStatusStandin power("Off");
    auto daemon = startGpumetricd();
    struct Case
    {
        const char* value;
        bool on; // host drivers up afterwards
    };
    // The order matters, as a word that is no state keeps the previous one. "PowerOff" follows
    // "On" and leaves the host up, while the first three leave it down after the initial "Off".
    const Case cases[] = {
        {"PowerOn", false}, {"on", false},  {"", false},    {"On", true},
        {"PowerOff", true}, {"Off", false}, {"off", false},
    };
    size_t signals = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.value);
        power.announce(c.value);
        ++signals;
        // Each signal is logged, whether or not its value is a state. Waiting for the line makes
        // sure the signal was handled before its effect is checked.
        ASSERT_TRUE(eventually([&] {
            return lines(*daemon, powerChangedLine) == signals;
        })) << daemon->output();
        // If the state still differs, the change is awaited. If it already fits, it has to last,
        // since a single look could come before a wrong change.
        if (c.on != hostDriverUp(0))
        {
            EXPECT_TRUE(eventually([&] { return hostDriverUp(0) == c.on; }))
                << daemon->output();
        }
        else
        {
            // Kept for long enough that a change would have shown.
            letCyclesPass(cyclesOfReads);
            EXPECT_EQ(c.on, hostDriverUp(0));
        }
    }
    EXPECT_EQ(signals, lines(*daemon, powerChangedLine));
}

TEST_F(BoardWithoutBootwright, MalformedSignalsAreLoggedOnceAndDropped)
{
    PowerStatusStandin power("On");
    OamBootStandin boot(true);
    auto daemon = startGpumetricd();
    ASSERT_TRUE(eventually([] { return hostDriverUp(0); })) << daemon->output();
    const std::string powerLine = "Ignored a malformed power status signal";
    const std::string bootLine = "Ignored a malformed oam boot status signal";
    struct Case
    {
        const char* name;
        ServiceStandin& from;
        std::string path;
        // Fills the signal's body by hand, so that it can have types or a length which a correct
        // change signal would not have.
        Body body;
        const std::string& line;
    };
    // Where a body carries a value, it is one that would read as off or not booted: 0, false or
    // "Off". Accepting one would therefore show in the state and not only in the log.
    const Case cases[] = {
        {"power status as int32", power, bootwrightPath,
         change(powerInterface, "BasePowerStatus", sdbus::Variant(int32_t{0})),
         powerLine},
        {"power status as a bool", power, bootwrightPath,
         change(powerInterface, "BasePowerStatus", sdbus::Variant(false)),
         powerLine},
        {"power body ending after the interface", power, bootwrightPath,
         [](sdbus::Signal& s) { s << powerInterface; }, powerLine},
        {"power changes as a map of strings", power, bootwrightPath,
         [](sdbus::Signal& s) {
             s << powerInterface
               << std::map<std::string, std::string>{{"BasePowerStatus", "Off"}}
               << std::vector<std::string>{};
         },
         powerLine},
        {"boot flag as a string", boot, oamBootPath("3"),
         change(oamBootInterface, "isOamBooted",
                sdbus::Variant(std::string("false"))),
         bootLine},
        {"boot flag as uint32", boot, oamBootPath("3"),
         change(oamBootInterface, "isOamBooted", sdbus::Variant(uint32_t{0})),
         bootLine},
        {"boot body ending after the interface", boot, oamBootPath("3"),
         [](sdbus::Signal& s) { s << oamBootInterface; }, bootLine},
    };
    std::map<std::string, size_t> expected;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        c.from.send(c.path, c.body);
        // A new key starts at 0, so this counts the signals per line. The end result is four for
        // power and three for boot.
        const size_t n = ++expected[c.line];
        // At least n is enough to go on here; the exact totals after the loop catch a signal
        // logged twice.
        EXPECT_TRUE(eventually([&] { return lines(*daemon, c.line) >= n; }))
            << daemon->output();
        EXPECT_TRUE(daemon->running());
    }
    // Still serving, and no malformed "Off" took power away.
    EXPECT_EQ("i 750\n", get(3, "MaxBoardPower"));
    EXPECT_TRUE(hostDriverUp(0));
    for (const auto& [line, n] : expected)
    {
        EXPECT_EQ(n, lines(*daemon, line)) << line;
    }
    // A malformed signal must not leave the line of a normal change as well.
    EXPECT_EQ(0U, lines(*daemon, "Property BasePowerStatus changed"));
    EXPECT_EQ(0U, lines(*daemon, "Property isOamBooted changed"));
}

TEST_F(BoardWithoutBootwright, BootSignalsLogTheirChangeWhateverThePath)
{
    PowerStatusStandin power("On");
    OamBootStandin boot(false);
    auto daemon = startGpumetricd();
    // 3 belongs to one of the eight GPUs, 8 lies just past them, and X is no number. All three
    // must be logged alike.
    for (const char* suffix : {"3", "8", "X"})
    {
        SCOPED_TRACE(suffix);
        boot.announce(suffix, true);
        // Here the service is the sender's unique bus name, unlike the well-known name in the
        // power line. The newline at the end keeps a name from matching as the start of a longer
        // one.
        const std::string line =
            "Property isOamBooted changed on interface "
            "xyz.openbmc_project.OamBoot.Status on object " +
            oamBootPath(suffix) + " in service " + boot.uniqueName() + "\n";
        EXPECT_TRUE(eventually([&] { return lines(*daemon, line) == 1; }))
            << daemon->output();
    }
    // Counted without the path, so a line for any other object would raise the total above three.
    EXPECT_EQ(3U, lines(*daemon, "Property isOamBooted changed"));
}

TEST_F(BoardWithoutBootwright, SignalsOutsideTheMatchRulesAreNotSeen)
{
    PowerStatusStandin power("Off");
    OamBootStandin boot(false);
    ServiceStandin stranger("");
    auto daemon = startGpumetricd();
    struct Case
    {
        const char* name;
        ServiceStandin& from;
        std::string path;
        Body body;
    };
    // The bodies are well formed and say "On" or true. Only the sender, path, interface or
    // property name is off, so a daemon that took one would show it by a log line or by the host
    // coming up.
    const Case cases[] = {
        {"power from another object", power, bootwrightPath + "/Other",
         change(powerInterface, "BasePowerStatus",
                sdbus::Variant(std::string("On")))},
        {"power on another interface", power, bootwrightPath,
         change("xyz.openbmc_project.Bootwright.Other", "BasePowerStatus",
                sdbus::Variant(std::string("On")))},
        {"power from a sender without the name", stranger, bootwrightPath,
         change(powerInterface, "BasePowerStatus",
                sdbus::Variant(std::string("On")))},
        {"boot from a sender without the name", stranger, oamBootPath("3"),
         change(oamBootInterface, "isOamBooted", sdbus::Variant(true))},
        {"boot on another interface", boot, oamBootPath("3"),
         change("xyz.openbmc_project.OamBoot.Other", "isOamBooted",
                sdbus::Variant(true))},
        {"another property of the power status", power, bootwrightPath,
         change(powerInterface, "StandbyPowerStatus",
                sdbus::Variant(std::string("On")))},
    };
    for (const Case& c : cases)
    {
        c.from.send(c.path, c.body);
    }
    // A signal inside the rules, routed after all of them, marks the end.
    boot.announce("5", true);
    ASSERT_TRUE(eventually([&] {
        return lines(*daemon, "Property isOamBooted changed") >= 1;
    })) << daemon->output();
    // The wait accepts one or more; exactly one means that only the closing signal was let through
    // and neither of the two stray boot signals.
    EXPECT_EQ(1U, lines(*daemon, "Property isOamBooted changed"))
        << daemon->output();
    EXPECT_EQ(0U, lines(*daemon, "Property BasePowerStatus changed"));
    // Power began as "Off". Had one of the stray "On" values been taken silently, the host driver
    // would be up after these cycles.
    letCyclesPass(cyclesOfReads);
    EXPECT_FALSE(hostDriverUp(0));
}

} // namespace
} // namespace gpumetricd_test
