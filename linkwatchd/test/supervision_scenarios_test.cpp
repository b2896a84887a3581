// linkwatchd's supervision on the simulated board: a retimer that never
// shows its enable bit, a retimer update, a busy GPIO line and the
// link-state dumps that suspend polling.

#include "board_fixture.hpp"
#include "control_client.hpp"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace
{

using namespace std::chrono_literals;
using namespace linkwatchd_board;
using testing_board::busctl;
using testing_board::eventually;

const std::string updateSeen =
    "Property RetimerUpdateOnGoing changed on interface "
    "xyz.openbmc_project.Software.UpdateStatus";
const std::string suspended = "Suspending the Retimer sensors polling";
const std::string buffering = "Waiting for a 20-second buffer period";
const std::string resumed = "faultward reports all oams stable after 20 "
                            "seconds. Resuming sensor polling ...";

testing_board::BusctlResult dumpOf(const std::string& index)
{
    return busctl({"--", "call", service, ltssmPath, ltssmInterface,
                   "RetimerLTSSM", "i", index});
}

TEST_F(PoweredBoard, RetimerWithoutEnableBitAndAnUpdateDuringSetUp)
{
    board("reg force 3 0x56 0x98 0x10 0x00");
    undoAtEnd("reg release 3 0x56 0x98");
    start();
    ASSERT_TRUE(waitFor("Init device success", 7));
    const std::string first = temperature + "RETIMER_0_TEMP";
    EXPECT_TRUE(eventually([&] { return valueIs(first, 40); }));
    EXPECT_TRUE(
        eventually([] { return valueIs(temperature + "RETIMER_6_TEMP", 46); }));
    EXPECT_TRUE(std::isnan(value(temperature + "RETIMER_7_TEMP")));
    EXPECT_TRUE(std::isnan(value(temperature + "RETIMER_MAX_TEMP")));
    EXPECT_EQ(dumpOf("3").exitCode, 0);
    EXPECT_TRUE(waitFor("All the Retimer device setup is not completed yet , "
                        "RetimerLTSSM_Task cannot be executed."));

    // The set-up passes keep polling off while the update runs.
    setUpdateOnGoing(true);
    EXPECT_TRUE(waitFor(updateSeen));
    EXPECT_TRUE(waitFor(suspended));
    EXPECT_TRUE(eventually([&] { return std::isnan(value(first)); }));
    setUpdateOnGoing(false);
    EXPECT_TRUE(waitFor(buffering));
    EXPECT_TRUE(waitFor(resumed));
    EXPECT_TRUE(eventually([&] { return valueIs(first, 40); }));

    // The bit comes at last: set-up ends and the maximum is complete.
    board("reg release 3 0x56 0x98");
    undo_.clear();
    EXPECT_TRUE(waitFor("All the Retimer device setup is completed."));
    EXPECT_TRUE(eventually(
        [] { return valueIs(temperature + "RETIMER_MAX_TEMP", 47); }));
}

TEST_F(PoweredBoard, BusyEnableLineCountsAsPowered)
{
    startAndSetUp();
    // Held while the session lasts.  The other daemons read the line now
    // and then, so the request may find it busy for a moment.
    ubbsim::ControlSession holder;
    ASSERT_TRUE(eventually([&] {
        return holder.request("line request GPU_BASE_PWR_EN test") == "ok";
    }));
    board("retimer 4 code temp -7");
    // Three reads of the held line fail, and the failure is still an event.
    // Each read first tries the busy line ten thousand times, a round trip
    // to the simulator each: seconds on a loaded machine.
    EXPECT_TRUE(waitFor("GetGPIOValue: Can't request line, ret=", 3, 300s));
    EXPECT_TRUE(eventually([] {
        return i2cEventLogged(
            "Retimer Monitor: Read Current Temperature failed. Error Code = -7",
            4);
    }));
}

TEST_F(PoweredBoard, LinkStateDumpsRefusedAndInParallel)
{
    std::filesystem::remove_all(dumpDir);
    for (int n = 0; n < 8; ++n)
    {
        board("retimer " + std::to_string(n) + " dumpblock history of " +
              std::to_string(n));
    }
    // The 5 s dump wait is 2.5 s here: time to ask again meanwhile, even
    // when a busctl call takes a second on a loaded machine.
    startAndSetUp("0.5");

    struct Refusal
    {
        const char* why;
        std::function<void()> before;
        std::function<testing_board::BusctlResult()> call;
        std::string line; // empty: the bus refuses the caller
        std::function<void()> after;
    };
    const std::vector<Refusal> refusals = {
        {"update running",
         [this] {
             setUpdateOnGoing(true);
             ASSERT_TRUE(waitFor(updateSeen));
             // The monitor's loop has seen it too: an update that ended
             // before its next pass would leave nothing to resume.
             ASSERT_TRUE(waitFor(suspended));
         },
         [] { return dumpOf("2"); },
         "Retimer update start , RetimerLTSSM_Task cannot be executed.",
         [this] {
             setUpdateOnGoing(false);
             ASSERT_TRUE(waitFor(resumed, 1, 120s));
         }},
        {"caller not root", [] {},
         [] {
             return busctlAsNobody({"call", service, ltssmPath, ltssmInterface,
                                    "RetimerLTSSMParallel"});
         },
         "", [] {}},
    };
    for (const auto& r : refusals)
    {
        r.before();
        auto reply = r.call();
        if (r.line.empty())
        {
            EXPECT_NE(reply.exitCode, 0) << r.why;
            EXPECT_NE(reply.output.find("ccess"), std::string::npos)
                << reply.output;
        }
        else
        {
            EXPECT_EQ(reply.exitCode, 0) << r.why;
            EXPECT_TRUE(waitFor(r.line)) << r.why;
        }
        r.after();
    }
    EXPECT_EQ(output().find("Initiating LTSSM dump"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dumpDir) &&
                 !std::filesystem::is_empty(dumpDir));

    const size_t suspensions = testing_board::occurrences(output(), suspended);
    const size_t resumptions = testing_board::occurrences(output(), resumed);
    ASSERT_EQ(busctl({"call", service, ltssmPath, ltssmInterface,
                      "RetimerLTSSMParallel"})
                  .exitCode,
              0);
    EXPECT_TRUE(waitFor("Initiating LTSSM dump for Retimer in parallel"));
    EXPECT_TRUE(eventually([] {
        return get(ltssmPath, ltssmInterface, "RetimerLTSSMFinish") ==
               "b false\n";
    }));
    EXPECT_EQ(dumpOf("1").exitCode, 0);
    EXPECT_TRUE(waitFor("RetimerLTSSM_Task is currently in progress and cannot "
                        "be executed concurrently."));
    for (int n = 0; n < 8; ++n)
    {
        EXPECT_TRUE(waitFor("LTSSM dump for Retimer " + std::to_string(n) +
                            " completed"))
            << n;
    }
    EXPECT_TRUE(eventually([] {
        return get(ltssmPath, ltssmInterface, "RetimerLTSSMFinish") ==
               "b true\n";
    }));
    EXPECT_EQ(testing_board::occurrences(output(), "Starting LTSSM dump for "),
              8U);
    for (int n = 0; n < 8; ++n)
    {
        EXPECT_EQ(readFile(dumpDir + "/retimer" + std::to_string(n) + "-1.log"),
                  "history of " + std::to_string(n));
    }
    size_t files = 0;
    for ([[maybe_unused]] const auto& f :
         std::filesystem::directory_iterator(dumpDir))
    {
        ++files;
    }
    EXPECT_EQ(files, 8U);
    EXPECT_TRUE(waitFor(suspended, suspensions + 1));
    EXPECT_TRUE(waitFor(resumed, resumptions + 1, 120s));
}

} // namespace
