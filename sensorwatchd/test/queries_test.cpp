// The queries, the host-driver mirror and the die temperature read, in
// process on the simulated board (no bootwright: the test serves the
// D-Bus side itself), and sensorwatchd's start without bootwright.

#include "board_test.hpp"
#include "control_client.hpp"
#include "oam_boot.hpp"
#include "oam_readings.hpp"
#include "power_status_watch.hpp"
#include "property_service.hpp"
#include "queries.hpp"
#include "reading_store.hpp"
#include "vorel_mon.hpp"

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace sensorwatchd
{
namespace
{

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polls done() about every 20 ms and asks it once more after the loop, so a condition that comes
// true right at the deadline still counts. On success it is thus called twice, and it must stay
// true and have no side effects.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = 20s)
{
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end && !done())
    {
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

// Runs first, before any service of ours holds bootwright's name.
TEST(NoBootwright, GivesUpAfter301Reads)
{
    // No PropertyService exists yet, so each property read fails. The time scale of 0.02 shortens
    // the daemon's waits between the reads enough to fit the 60 s given for the exit.
    testing_board::Daemon daemon(
        {testing_board::buildPath("sensorwatchd/sensorwatchd")},
        {"UBB_TIME_SCALE=0.02"});
    EXPECT_EQ(255, daemon.waitExit(60s)) << daemon.output();
    const std::string out = daemon.output();
    EXPECT_EQ(301U, [&out] {
        size_t n = 0;
        for (size_t at = out.find("VRFruScanComplete property fail");
             at != std::string::npos;
             at = out.find("VRFruScanComplete property fail", at + 1))
            ++n;
        return n;
    }());
    EXPECT_NE(std::string::npos,
              out.find("Failed to confirm VR FRU Scan completed"));
    EXPECT_FALSE(testing_board::nameHasOwner("xyz.openbmc_project.VorelMon"));
    EXPECT_FALSE(
        testing_board::nameHasOwner("xyz.openbmc_project.Telemetry_Service"));
}

// Plays bootwright for queries that run in this process. The name is taken anew for each test,
// while readingStore and the power watch live on from test to test.
class BootwrightQueries : public testing::Test
{
  protected:
    void SetUp() override
    {
        // The board outlives each test, so the enable line and the presence register start from
        // known values; 0x00 in register 0x63 means that all eight OAMs are present.
        ubbsim::control("line set GPU_BASE_PWR_EN 1");
        ubbsim::control("reg set 3 0x56 0x63 0x00");
    }
    // bootwright's value and its signal, then the answer once the kept
    // state has followed.
    int basePower(const char* text, bool confirm = false)
    {
        // The table is changed before the signal goes out, so that a Get made in answer to the
        // signal already finds the new text.
        bootwright.set(bootwrightPath, "BasePowerStatus",
                       PropertyService::text(text));
        bootwright.announce(bootwrightPath, powerStatusInterface,
                            "BasePowerStatus", PropertyService::text(text));
        // The signal takes effect some time later, so the query waits until the watch holds the
        // state. If the watch held it already, as for a repeated On, the wait ends at once.
        EXPECT_TRUE(eventually([text] {
            return common::PowerStatusWatch::instance().base() ==
                   common::powerStateFromText(text);
        })) << text;
        return getBasePowerStatus(confirm);
    }
    static size_t presenceReads()
    {
        // A presence read shows up in the trace as one w 63. The trace grows until it is cleared,
        // so the count covers everything since the last clear.
        const std::string t = ubbsim::control("trace 3 0x56");
        size_t n = 0;
        for (size_t at = t.find("w 63"); at != std::string::npos;
             at = t.find("w 63", at + 1))
            ++n;
        return n;
    }

    PropertyService bootwright{bootwrightService};
};

TEST_F(BootwrightQueries, BasePowerValues)
{
    const struct
    {
        const char* text;
        int result;
    } cases[] = {
        {"On", 1}, {"Off", 0}, {"PowerOn", -1}, {"", -1}, {"On", 1},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.result, basePower(c.text)) << c.text;
    }
}

TEST_F(BootwrightQueries, PresenceReadOncePerPowerOnPeriod)
{
    // Off first ends an On period left from an earlier test; otherwise the kept mask could answer
    // the On below without a read.
    basePower("Off");
    ubbsim::control("reg set 3 0x56 0x63 0xF0");
    ubbsim::control("trace 3 0x56 clear");
    testing::internal::CaptureStdout();
    EXPECT_EQ(1, basePower("On"));
    EXPECT_EQ(1, basePower("On"));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(1U, presenceReads());
    // A register bit is low for a present OAM: 0xF0 has its low four bits clear, which gives mask
    // 0x0F, printed as f.
    EXPECT_NE(std::string::npos, out.find("OAM present: f\n")) << out;
    EXPECT_EQ(0x0F, readingStore.oamPresentMask);
    EXPECT_EQ(0, basePower("Off"));
    EXPECT_EQ(1, basePower("On"));
    EXPECT_EQ(2U, presenceReads());
    // Back to 0x00 and through one more period, so that the shared mask ends as 0xFF for the tests
    // that follow.
    ubbsim::control("reg set 3 0x56 0x63 0x00");
    basePower("Off");
    basePower("On");
    EXPECT_EQ(0xFF, readingStore.oamPresentMask);
}

TEST_F(BootwrightQueries, EnableLineConfirmsOn)
{
    ubbsim::control("line set GPU_BASE_PWR_EN 0");
    testing::internal::CaptureStdout();
    // With confirm set, On alone is not enough: the line is read as well, and a line at 0 turns
    // the answer into 0.
    EXPECT_EQ(0, basePower("On", true));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find(
                                     "GetGPIOValue  value = 0\n"));
    // A line another consumer holds cannot be read: -1 counts as "not 0".
    ubbsim::control("line busy GPU_BASE_PWR_EN 60000");
    testing::internal::CaptureStdout();
    EXPECT_EQ(1, basePower("On", true));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find(
                                     "GetGPIOValue: Can't request line"));
    ubbsim::control("line fault GPU_BASE_PWR_EN clear");
    ubbsim::control("line set GPU_BASE_PWR_EN 1");
    EXPECT_EQ(1, basePower("On", true));
}

TEST_F(BootwrightQueries, HwDesignText)
{
    const std::string iface = std::string(vrInfoInterface) + ".OAM_2";
    struct Case
    {
        const char* text;
        long design;
    };
    // Leading blanks and trailing letters are tolerated, so 12abc gives 12. Zero counts as no
    // design, like text without a number, and gives -1.
    const Case cases[] = {{"2", 2},  {"12abc", 12}, {" 3", 3},
                          {"0", -1}, {"", -1},      {"abc", -1}};
    for (const Case& c : cases)
    {
        bootwright.set(vrInfoPath, "HW_DESIGN", PropertyService::text(c.text));
        EXPECT_EQ(c.design, getOamHwDesign(2)) << c.text;
    }
    EXPECT_EQ(-1, getOamHwDesign(8));
}

// The main loop's monitor of gpumetricd's signals, and the manual check.
class HostDriverMirror : public testing::Test
{
  protected:
    void SetUp() override
    {
        // Cleared before the monitor's thread starts, since the monitor writes the same flags.
        for (auto& up : readingStore.hostDriverUp)
            up = false;
        loop_ = std::thread([this] {
            // sd_event_default gives each thread its own loop, so it must be fetched in the thread
            // that runs it.
            sd_event* event = nullptr;
            sd_bus* bus = nullptr;
            sd_event_default(&event);
            sd_bus_open_system(&bus);
            sd_bus_attach_event(bus, event, 0);
            {
                // The inner scope destroys the monitor before the bus it was given is closed.
                VorelMon monitor(bus);
                ready_ = true;
                while (!stop_)
                {
                    sd_event_run(event, 20000);
                }
            }
            sd_bus_flush_close_unref(bus);
            sd_event_unref(event);
        });
        ASSERT_TRUE(eventually([this] { return ready_.load(); }));
        std::this_thread::sleep_for(200ms); // the match is installed
    }
    void TearDown() override
    {
        // The thread uses the fixture's members and must be joined before they are destroyed; a
        // std::thread still joinable at its destruction ends the program.
        stop_ = true;
        loop_.join();
    }
    void announce(const std::string& object, PropertyService::Writer value)
    {
        gpus.announce(std::string("/xyz/openbmc_project/Vorel/") + object,
                      sensorValueInterface, "HostDriverStatus",
                      std::move(value));
    }

    PropertyService gpus{gpuService};
    std::thread loop_;
    std::atomic<bool> ready_{false};
    std::atomic<bool> stop_{false};
};

TEST_F(HostDriverMirror, SignalsOfTheGpuObjects)
{
    announce("GPU3", PropertyService::boolean(true));
    ASSERT_TRUE(eventually([] { return readingStore.hostDriverUp[3].load(); }));
    // Numbers beyond 7 and names without a number must not reach the array of flags. GPU12 must
    // not be taken for GPU1 either, which the loop over the flags below would show.
    for (const char* object : {"GPU8", "GPU12", "GPUx", "GPU"})
    {
        announce(object, PropertyService::boolean(true));
    }
    // An integer is not a boolean: the flag stays true instead of following the 0.
    announce("GPU3", PropertyService::integer(0));
    // Signals of one sender arrive in order, so once GPU2's flag is up the five before it have
    // been handled, and the checks below cannot run too early.
    announce("GPU2", PropertyService::boolean(true));
    ASSERT_TRUE(eventually([] { return readingStore.hostDriverUp[2].load(); }));
    for (unsigned n = 0; n < oamCount; ++n)
    {
        EXPECT_EQ(n == 2 || n == 3, readingStore.hostDriverUp[n]) << n;
    }
    announce("GPU3", PropertyService::boolean(false));
    EXPECT_TRUE(eventually([] { return !readingStore.hostDriverUp[3]; }));
}

// Signals the monitors must pass over: a power status change without
// BasePowerStatus, another bootwright interface, a gpumetricd change
// without HostDriverStatus.  Each is followed by one that counts; signals
// of one sender arrive in order.
TEST_F(HostDriverMirror, SignalsThatChangeNothing)
{
    PropertyService bootwright{bootwrightService};
    // 7 is neither off nor on, so a write of either state shows.
    base_pwr_status = 7;
    readingStore.hostDriverUp[6] = false;
    testing::internal::CaptureStdout();
    bootwright.announce(bootwrightPath, powerStatusInterface,
                        "StandbyPowerStatus", PropertyService::text("Off"));
    bootwright.announce(bootwrightPath,
                        "xyz.openbmc_project.Bootwright.SecureImageInfo.VR",
                        "BasePowerStatus", PropertyService::text("Off"));
    bootwright.announce(bootwrightPath, powerStatusInterface, "BasePowerStatus",
                        PropertyService::text("On"));
    // gpus and bootwright are two senders with no fixed order between them, so each sends its own
    // closing signal and the wait below asks for both.
    gpus.announce("/xyz/openbmc_project/Vorel/GPU6", sensorValueInterface,
                  "SelectedCardPower", PropertyService::integer(0));
    announce("GPU6", PropertyService::boolean(true));
    const bool seen = eventually(
        [] { return base_pwr_status == 1 && readingStore.hostDriverUp[6]; });
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(seen) << out;
    size_t changes = 0;
    for (size_t at = out.find("Property BasePowerStatus changed");
         at != std::string::npos;
         at = out.find("Property BasePowerStatus changed", at + 1))
    {
        ++changes;
    }
    EXPECT_EQ(1U, changes) << out;
    EXPECT_EQ(std::string::npos, out.find("SelectedCardPower"));
    base_pwr_status = 0;
}

TEST_F(HostDriverMirror, ManualCheckLeavesAFailedOamAsItWas)
{
    // OAM 5 gets no entry in the table, so its Get returns an error. Its flag starts true while
    // the even-odd rule would give false, so an overwritten flag would be noticed.
    readingStore.hostDriverUp[5] = true;
    for (unsigned n = 0; n < oamCount; ++n)
    {
        if (n != 5)
        {
            gpus.set(std::string(gpuPathPrefix) + std::to_string(n),
                     "HostDriverStatus", PropertyService::boolean(n % 2 == 0));
        }
    }
    testing::internal::CaptureStdout();
    CheckDriverStatus();
    const std::string out = testing::internal::GetCapturedStdout();
    for (unsigned n = 0; n < oamCount; ++n)
    {
        EXPECT_EQ(n == 5 || n % 2 == 0, readingStore.hostDriverUp[n]) << n;
    }
    EXPECT_NE(std::string::npos,
              out.find("Manual check: HostDriverStatus for "
                       "/xyz/openbmc_project/Vorel/GPU0 is 1"));
    EXPECT_NE(std::string::npos,
              out.find("SD-Bus error checking HostDriverStatus for "
                       "/xyz/openbmc_project/Vorel/GPU5: "));
}

// GPU 4 powered, booted and with its driver; the die temperature cases.
class DieTemperature : public testing::Test
{
  protected:
    void SetUp() override
    {
        ubbsim::control("reg force 3 0x56 0x61 0xff 0xff");
        ubbsim::control("gpu 4 fault clear");
        ubbsim::control("gpu 4 set boot_delay_ms 0");
        readingStore.oamPresentMask = 0xFF;
        base_pwr_status = 1;
        basePowerSettling = 0;
        oam_not_booted[4] = 0;
        readingStore.hostDriverUp[4] = true;
    }
    void TearDown() override
    {
        ubbsim::control("reg release 3 0x56 0x61");
    }
    static std::string recoveries()
    {
        const std::string state = ubbsim::control("gpu 4 state");
        // Cuts recoveries= and its number out of the state text, up to the next space or the end.
        // The caller compares the whole text, so the number need not be parsed.
        const size_t at = state.find("recoveries=");
        return state.substr(at, state.find(' ', at) - at);
    }
};

TEST_F(DieTemperature, CrossCheckCases)
{
    // One reading of the die and the hotspot against the previous value. A prev of -1 means that
    // there is none; recovered tells whether the model's recovery count must change.
    struct Case
    {
        const char* name;
        const char* die; // model's DVK value, or nullptr: the read fails
        int hotspot;     // -1: the hotspot read fails
        int prev;
        bool driver;
        int result;
        const char* line; // expected on standard output, "" for none
        bool recovered;
    };
    // A doubtful value is checked against the hotspot. With 64 after 40, a hotspot of 41
    // contradicts it: 41 is returned and the GPU is recovered. A hotspot of 62 supports the 64,
    // yet the previous 40 is returned and no recovery follows. When the hotspot cannot be read,
    // the previous value is returned as well.
    const Case cases[] = {
        {"plain", "70", 60, 68, true, 70, "", false},
        {"multiple of 32 near prev", "64", 60, 66, true, 64, "", false},
        {"first reading 0", "0", 60, -1, true, 0, "", false},
        {"jump, hotspot disagrees", "64", 41, 40, true, 41,
         "GetDieHotspotFunc: GPU 4 QLT Temp = 41", true},
        {"jump, hotspot agrees", "64", 62, 40, true, 40,
         "GetDieHotspotFunc: GPU 4 USING PREVIOUS READING2 40", false},
        {"128 or more, no driver", "130", 60, 60, false, 60,
         "GetDieHotspotFunc: GPU 4 USING PREVIOUS READING2 60", false},
        {"128 or more, no driver, no prev", "130", 60, -1, false, 130, "",
         false},
        {"jump, hotspot fails", "96", -1, 40, true, 40,
         "GetDieHotspotFunc: GPU 4 USING PREVIOUS READING1 40", false},
        {"DVK fails, hotspot reads", nullptr, 80, 50, true, 80,
         "OAM4 dravik_get_cputemp failed.", true},
        {"DVK and hotspot fail", nullptr, -1, 50, true, 50,
         "USING PREVIOUS READING1 50", false},
        {"negative not a multiple of 32", "-5", 60, 10, true, -5, "", false},
        // Readings no integer holds: taken as far from every other.
        {"minus infinity", "-inf", 45, 45, true, 45,
         "GetDieHotspotFunc: GPU 4 QLT Temp = 45", true},
        {"infinity", "inf", 45, 45, true, 45,
         "GetDieHotspotFunc: GPU 4 QLT Temp = 45", true},
        {"not a number", "nan", 45, 45, true, 45,
         "GetDieHotspotFunc: GPU 4 QLT Temp = 45", true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ubbsim::control("gpu 4 fault clear");
        if (c.die != nullptr)
            ubbsim::control(std::string("gpu 4 set die ") + c.die);
        else
            ubbsim::control("gpu 4 fault fail dravik_get_cputemp");
        if (c.hotspot >= 0)
            ubbsim::control("gpu 4 set hotspot " + std::to_string(c.hotspot));
        else
            ubbsim::control("gpu 4 fault fail get_die_hotspot_info");
        readingStore.prevDieHotspot[4] = c.prev;
        readingStore.hostDriverUp[4] = c.driver;
        const std::string before = recoveries();
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.result, GetDieHotspotFunc(4));
        const std::string out = testing::internal::GetCapturedStdout();
        if (*c.line != '\0')
        {
            EXPECT_NE(std::string::npos, out.find(c.line)) << out;
        }
        else
        {
            EXPECT_EQ("", out);
        }
        EXPECT_EQ(c.recovered, recoveries() != before);
        // Where a positive previous value existed, the returned value becomes the new one, so 40
        // gives way to 41 in the fourth case. Cases with prev -1 or a negative result are left
        // out.
        if (c.result >= 0 && c.prev > 0)
        {
            EXPECT_EQ(c.result, readingStore.prevDieHotspot[4]);
        }
    }
}

TEST_F(DieTemperature, AbsentOamOrPowerOffGivesMinusOne)
{
    readingStore.prevDieHotspot[4] = 50;
    base_pwr_status = 0;
    EXPECT_EQ(-1, GetDieHotspotFunc(4));
    // Without power the kept values are wiped too, so the 50 cannot be served as a previous
    // reading later.
    EXPECT_EQ(-1, readingStore.prevDieHotspot[4]);
    EXPECT_EQ(-1, readingStore.dieTemp[4]);
    base_pwr_status = 1;
    // 0xEF lacks only bit 4. Power is back on by now, so the absent OAM alone gives the -1.
    readingStore.oamPresentMask = 0xEF;
    EXPECT_EQ(-1, GetDieHotspotFunc(4));
    readingStore.oamPresentMask = 0xFF;
}

} // namespace
} // namespace sensorwatchd
