// The power state bootwright's peers keep: unknown until bootwright serves,
// then its values and every change it signals, and a new owner's values.

#include "board_test.hpp"
#include "power_status_watch.hpp"

#include <signal.h>

#include <atomic>

#include <gtest/gtest.h>

namespace
{

using common::PowerState;
using common::PowerStatusWatch;
using testing_board::Daemon;
using testing_board::eventually;

std::string standin()
{
    return testing_board::buildPath("common/bootwright_standin");
}

constexpr const char* service = "xyz.openbmc_project.Bootwright";

void setPower(const char* property, const char* value)
{
    const auto r = testing_board::busctl(
        {"set-property", service, "/xyz/openbmc_project/Bootwright",
         "xyz.openbmc_project.Bootwright.Power_Status", property, "s", value});
    ASSERT_EQ(r.exitCode, 0) << r.output;
}

bool keeps(PowerState standby, PowerState base)
{
    return eventually([&] {
        auto& watch = PowerStatusWatch::instance();
        return watch.standby() == standby && watch.base() == base;
    });
}

// One sequence, as the state is the process's own: a cold board whose
// bootwright starts late, changes, stops answering, and is replaced.
TEST(PowerStatusWatch, FollowsBootwrightFromItsFirstOwnerToItsNext)
{
    auto& watch = PowerStatusWatch::instance();
    std::atomic<int> told{0};
    watch.onChange([&told] { ++told; });

    // Nobody serves the name: nothing is known, nothing is taken for Off.
    EXPECT_EQ(watch.standby(), PowerState::Unknown);
    EXPECT_EQ(watch.base(), PowerState::Unknown);

    {
        Daemon first({standin(), "On", "Off"});
        ASSERT_TRUE(first.waitForName(service));
        EXPECT_TRUE(keeps(PowerState::On, PowerState::Off));

        setPower("BasePowerStatus", "On");
        EXPECT_TRUE(keeps(PowerState::On, PowerState::On));
        EXPECT_GE(told.load(), 3);

        // A value that is neither text is not a state.
        setPower("BasePowerStatus", "Booting");
        EXPECT_TRUE(keeps(PowerState::On, PowerState::Unknown));
        setPower("BasePowerStatus", "On");
        EXPECT_TRUE(keeps(PowerState::On, PowerState::On));

        // A hung bootwright: the kept values answer at once.
        ASSERT_EQ(kill(first.pid(), SIGSTOP), 0);
        const auto before = std::chrono::steady_clock::now();
        EXPECT_EQ(watch.base(), PowerState::On);
        EXPECT_LT(std::chrono::steady_clock::now() - before,
                  std::chrono::milliseconds(100));
        ASSERT_EQ(kill(first.pid(), SIGCONT), 0);
    }

    // The next owner's values are read when it takes the name.
    Daemon second({standin(), "Off", "Off"});
    ASSERT_TRUE(second.waitForName(service));
    EXPECT_TRUE(keeps(PowerState::Off, PowerState::Off));
}

TEST(PowerStateText, OnlyOnAndOffAreStates)
{
    const struct
    {
        const char* text;
        PowerState state;
    } cases[] = {
        {"On", PowerState::On},        {"Off", PowerState::Off},
        {"on", PowerState::Unknown},   {"", PowerState::Unknown},
        {"Off ", PowerState::Unknown}, {nullptr, PowerState::Unknown},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(common::powerStateFromText(c.text), c.state)
            << (c.text ? c.text : "(null)");
    }
}

} // namespace
