// The VR bus control against the simulated GPUs' sideband link: results,
// messages and the sideband calls each case makes, in process on the board.

#include "control_client.hpp"
#include "oam_boot.hpp"
#include "reading_store.hpp"
#include "vr/vr_bus_ctrl.hpp"

#include <chrono>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace sensorwatchd
{
namespace
{

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The index and the name in the control commands below must denote the same GPU; change them
// together.
constexpr uint8_t oam = 2;
const std::string gpu = "gpu 2 ";

// The number of each sideband call the board's GPU saw, by name.
std::map<std::string, int> calls()
{
    // The reply is split at blanks into name=count words. An empty reply gives an empty map, which
    // is how a case shows that no sideband call was made.
    std::map<std::string, int> counts;
    std::istringstream words(ubbsim::control(gpu + "calls"));
    std::string word;
    while (words >> word)
    {
        const size_t eq = word.find('=');
        counts[word.substr(0, eq)] = std::stoi(word.substr(eq + 1));
    }
    return counts;
}

int callsOf(const char* name)
{
    // operator[] adds a zero entry for a name that is not in the reply, so a call that was not
    // made counts as 0 and needs no special handling.
    return calls()[name];
}

// OAM 2 powered and booted, base power on, no faults.
class BootedOam : public testing::Test
{
  protected:
    void SetUp() override
    {
        ubbsim::control("reg force 3 0x56 0x61 0xff 0xff");
        ubbsim::control(gpu + "fault clear");
        ubbsim::control(gpu + "set boot_delay_ms 0");
        base_pwr_status = 1;
        oam_not_booted[oam] = 0;
        // The boot check has to pass before the case starts. The call log is cleared after it, so
        // sideband calls made during setup do not enter the counts that the cases compare.
        ASSERT_TRUE(checkOamBooted(oam));
        ubbsim::control(gpu + "calls clear");
    }
    void TearDown() override
    {
        // Leave no session open for the next case.
        oam_not_booted[oam] = 0;
        // If the case has already ended its session, this release just answers 4. The booted mark
        // is restored first because a release for an OAM marked as not booted returns 1 without a
        // sideband call.
        vrI2cBusCtrl(oam, vrBusRelease, "teardown", 0);
        ubbsim::control(gpu + "fault clear");
        ubbsim::control("reg release 3 0x56 0x61");
    }

    struct Outcome
    {
        int result;
        std::string out;
    };
    // Runs one request with a fixed caller location, which the expected messages repeat as "(from
    // caller.cpp:42)", and returns the result code with what was printed. The capture of stdout is
    // process-wide and cannot be nested.
    static Outcome call(uint8_t which, int request)
    {
        testing::internal::CaptureStdout();
        const int r = vrI2cBusCtrl(which, request, "caller.cpp", 42);
        return {r, testing::internal::GetCapturedStdout()};
    }
    static bool has(const std::string& out, const std::string& text)
    {
        return out.find(text) != std::string::npos;
    }
};

TEST_F(BootedOam, InvalidCallsChangeNothing)
{
    Outcome o = call(8, vrBusAcquire);
    EXPECT_EQ(o.result, 1);
    EXPECT_TRUE(has(o.out, "Invalid OAM specified for control, oam=8 (from "
                           "caller.cpp:42)"));
    o = call(oam, 1);
    EXPECT_EQ(o.result, 1);
    EXPECT_TRUE(has(o.out, "Invalid ctrl request of oam 2 req=1 (from "
                           "caller.cpp:42)"));

    // An OAM marked as not booted fails with the same code 1 as a bad argument but prints nothing,
    // so the silence is checked as well.
    oam_not_booted[oam] = 1;
    o = call(oam, vrBusAcquire);
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(call(oam, vrBusRelease).result, 1);
    oam_not_booted[oam] = 0;
    // The log was emptied in SetUp, so an empty map here covers all four rejected calls above.
    EXPECT_TRUE(calls().empty()) << ubbsim::control(gpu + "calls");
}

TEST_F(BootedOam, AcquireAndReleaseAnswerOnce)
{
    EXPECT_EQ(call(oam, vrBusAcquire).result, 0);
    EXPECT_TRUE(has(ubbsim::control(gpu + "vrbus"), "holder=smc"));
    Outcome o = call(oam, vrBusAcquire);
    EXPECT_EQ(o.result, 3);
    // Code 3 does not count as holding the bus, although this thread's first session is still
    // open. A caller that tests the result with vrBusHeld therefore will not release a session
    // that an outer caller owns.
    EXPECT_FALSE(vrBusHeld(o.result));
    EXPECT_TRUE(has(o.out, "Attempt to double acquire vr_i2cbus ctrl for oam "
                           "2 (from caller.cpp:42)"));
    EXPECT_EQ(callsOf("request_i2c_bus_ctrl"), 1);

    EXPECT_EQ(call(oam, vrBusRelease).result, 0);
    EXPECT_TRUE(has(ubbsim::control(gpu + "vrbus"), "holder=oam"));
    // Taken before the second release to show that it is answered from the local record, without
    // asking the GPU for its status.
    const int before = callsOf("get_i2c_bus_ctrl_status");
    o = call(oam, vrBusRelease);
    EXPECT_EQ(o.result, 4);
    EXPECT_TRUE(has(o.out, "Attempt to double release vr_i2cbus ctrl for oam "
                           "2 (from caller.cpp:42)"));
    EXPECT_EQ(callsOf("get_i2c_bus_ctrl_status"), before);
}

TEST_F(BootedOam, RefusedFirstRequestMakesTheHoldTooLong)
{
    ubbsim::control(gpu + "fault bus refuse 1");
    EXPECT_EQ(call(oam, vrBusAcquire).result, 0);
    EXPECT_EQ(callsOf("request_i2c_bus_ctrl"), 2);
    // The case does not wait between acquire and release, so the time over the threshold comes
    // from the retry inside the acquire: the hold is counted from before the refused request. The
    // acquire itself still returned 0.
    const Outcome o = call(oam, vrBusRelease);
    EXPECT_EQ(o.result, 5);
    EXPECT_TRUE(has(o.out, "ms on oam 2 exceeds threshold of 300ms (from "
                           "caller.cpp:42)"))
        << o.out;
    EXPECT_GE(vrBusLongestHoldMs(), 500U);
}

TEST_F(BootedOam, FourRefusalsReleaseTheRecord)
{
    // Four refusals use up all the attempts of one acquire, so it fails with 1 and the log shows
    // four requests. The fifth request belongs to the next acquire, which finds the fault spent.
    ubbsim::control(gpu + "fault bus refuse 4");
    Outcome o = call(oam, vrBusAcquire);
    EXPECT_EQ(o.result, 1);
    EXPECT_TRUE(has(o.out, "Failed to get vr_i2cbus ctrl of OAM2, oob_status="))
        << o.out;
    EXPECT_EQ(callsOf("request_i2c_bus_ctrl"), 4);
    // The refused acquire holds nothing: the next one asks the OAM again.
    o = call(oam, vrBusAcquire);
    EXPECT_EQ(o.result, 0) << o.out;
    EXPECT_EQ(callsOf("request_i2c_bus_ctrl"), 5);
    EXPECT_EQ(call(oam, vrBusRelease).result, 0);
}

TEST_F(BootedOam, RefusalWithBasePowerOffEndsAtOnce)
{
    ubbsim::control(gpu + "fault bus refuse 4");
    // With base power off the first refusal is final: result 2 after one request, well before the
    // retry wait of the cases above. The three unused refusals are dropped when TearDown clears
    // the fault.
    base_pwr_status = 0;
    const auto start = Clock::now();
    EXPECT_EQ(call(oam, vrBusAcquire).result, 2);
    EXPECT_LT(Clock::now() - start, 450ms);
    EXPECT_EQ(callsOf("request_i2c_bus_ctrl"), 1);
    base_pwr_status = 1;
    // Code 4 shows that the failed acquire left no session behind.
    EXPECT_EQ(call(oam, vrBusRelease).result, 4);
}

TEST_F(BootedOam, UnconfirmedGrantWhileBooted)
{
    // The request itself succeeds (oob_status=0), but the status read afterwards does not show
    // control, so the acquire must fail and not let the caller use the bus.
    ubbsim::control(gpu + "fault bus noconfirm");
    const Outcome o = call(oam, vrBusAcquire);
    EXPECT_EQ(o.result, 1);
    EXPECT_TRUE(has(o.out, "Unable to confirm having vr_i2cbus control of "
                           "OAM2 after request. oob_status=0 ctrl_stat=1 "
                           "(from caller.cpp:42)"))
        << o.out;
}

TEST_F(BootedOam, ControlLostDuringTheHold)
{
    EXPECT_EQ(call(oam, vrBusAcquire).result, 0);
    ubbsim::control(gpu + "fault bus lose");
    const int releases = callsOf("release_i2c_bus_ctrl");
    const Outcome o = call(oam, vrBusRelease);
    // Code 5 has a second cause besides a long hold: control was gone by the time of the release.
    // The missing threshold message tells the two apart, and the release is still sent to the GPU
    // once.
    EXPECT_EQ(o.result, 5);
    EXPECT_FALSE(has(o.out, "exceeds threshold")) << o.out;
    EXPECT_EQ(callsOf("release_i2c_bus_ctrl"), releases + 1);
}

TEST_F(BootedOam, SessionsOfTwoThreadsDoNotOverlap)
{
    ASSERT_EQ(call(oam, vrBusAcquire).result, 0);
    // The thread calls the function directly because stdout can have just one capture at a time.
    // The future's destructor waits for the thread, which waits for this session to end, so the
    // checks before the release below must not leave the test early.
    auto other = std::async(std::launch::async, [] {
        const int acquired = vrI2cBusCtrl(oam, vrBusAcquire, "other", 1);
        const int released = vrI2cBusCtrl(oam, vrBusRelease, "other", 2);
        return std::pair(acquired, released);
    });
    // The timeout shows that the other thread is blocked inside its acquire. The request count,
    // still 1, shows that it waits before it reaches the GPU.
    EXPECT_EQ(other.wait_for(200ms), std::future_status::timeout);
    EXPECT_EQ(callsOf("request_i2c_bus_ctrl"), 1);
    // Not this thread's session: the other thread cannot end it.  The hold
    // lasted the wait above; on a slow machine that can pass the threshold,
    // which the release then reports, ending the session all the same.
    const Outcome ended = call(oam, vrBusRelease);
    EXPECT_TRUE(ended.result == 0 ||
                (ended.result == 5 && has(ended.out, "exceeds threshold")))
        << ended.result << ": " << ended.out;
    ASSERT_EQ(other.wait_for(30s), std::future_status::ready);
    const auto [acquired, released] = other.get();
    EXPECT_EQ(acquired, 0);
    EXPECT_EQ(released, 0);
    EXPECT_EQ(callsOf("request_i2c_bus_ctrl"), 2);
}

TEST(VrBusHold, MillisecondsTruncatedAndSaturated)
{
    struct Case
    {
        int64_t ns;
        uint32_t ms;
    };
    // Whole milliseconds are kept and the rest is dropped: 300'999'999 ns is 300. A negative span
    // becomes 0, and INT64_MAX ns, about 9.2e12 ms, is capped because it does not fit 32 bits.
    const Case cases[] = {
        {0, 0},
        {999'999, 0},
        {300'000'000, 300},
        {300'999'999, 300},
        {301'000'000, 301},
        {-5'000'000'000, 0},
        {INT64_MAX, UINT32_MAX},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(vrBusHoldMs(c.ns), c.ms) << c.ns;
    }
    // A hold of 300.999999 ms truncates to 300 and so is not above the threshold; the first one
    // that exceeds it is 301 ms.
    EXPECT_FALSE(vrBusHoldMs(300'999'999) > vrBusHoldThresholdMs);
}

} // namespace
} // namespace sensorwatchd
