// sensorwatchd on the simulated board with bootwright serving (serve-board
// with UBB_SENSORWATCHD=0 and a scaled clock): each test starts its own
// sensorwatchd and watches it as a user would, through busctl, the GPU
// models and the journal.

#include "board_test.hpp"
#include "control_client.hpp"
#include "process.hpp"

#include <nlohmann/json.hpp>

#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace
{

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_board::busctl;
using testing_board::Daemon;

const std::string scale = "UBB_TIME_SCALE=0.02";

// What hangs on a few OAM cycles: each holds the VR rounds' real sideband
// and I2C work, tens of seconds apiece on a loaded two-core machine.
constexpr auto fewCycles = 240s;

bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = 60s)
{
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end)
    {
        if (done())
        {
            return true;
        }
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

std::string property(const std::string& service, const std::string& path,
                     const std::string& interface, const std::string& name)
{
    auto r = busctl({"get-property", service, path, interface, name});
    return r.exitCode == 0 ? r.output : "";
}

bool isOamBooted(unsigned n)
{
    return property("xyz.openbmc_project.Status.OamBoot",
                    "/xyz/openbmc_project/OamBoot/OAM_" + std::to_string(n),
                    "xyz.openbmc_project.OamBoot.Status",
                    "isOamBooted") == "b true\n";
}

bool telemetryReady()
{
    return property("xyz.openbmc_project.Telemetry_Service",
                    "/xyz/openbmc_project/Telemetry_Service",
                    "xyz.openbmc_project.Telemetry_Service.Status",
                    "TelemetryReady") == "b true\n";
}

std::string basePower()
{
    return property(
        "xyz.openbmc_project.Bootwright", "/xyz/openbmc_project/Bootwright",
        "xyz.openbmc_project.Bootwright.Power_Status", "BasePowerStatus");
}

void setFruScan(const std::string& value)
{
    auto r = busctl({"set-property", "xyz.openbmc_project.Bootwright",
                     "/xyz/openbmc_project/Bootwright",
                     "xyz.openbmc_project.Bootwright.SecureImageInfo.VR",
                     "VRFruScanComplete", "s", value});
    ASSERT_EQ(0, r.exitCode) << r.output;
}

// Base power on, every GPU healthy, the VR FRU scan marked done.
class PoweredBoard : public testing::Test
{
  protected:
    void SetUp() override
    {
        ubbsim::control("fault 4 0x12 clear");
        for (int n = 0; n < 8; ++n)
        {
            const std::string gpu = "gpu " + std::to_string(n) + " ";
            ubbsim::control(gpu + "fault clear");
            ubbsim::control(gpu + "set host auto");
            ubbsim::control(gpu + "set boot_delay_ms 3000");
            ubbsim::control(gpu + "pushes clear");
        }
        ubbsim::control("line set GPU_BASE_PWR_EN 1");
        ASSERT_TRUE(eventually([] { return basePower() == "s \"On\"\n"; }))
            << basePower();
        setFruScan("1");
    }

    std::unique_ptr<Daemon> start(const std::string& timeScale = scale)
    {
        return std::make_unique<Daemon>(
            std::vector<std::string>{
                testing_board::buildPath("sensorwatchd/sensorwatchd")},
            std::vector<std::string>{timeScale});
    }

    static bool allBooted()
    {
        for (unsigned n = 0; n < 8; ++n)
        {
            if (!isOamBooted(n))
            {
                return false;
            }
        }
        return true;
    }
};

TEST_F(PoweredBoard, MainRoadThenPowerOffAndOn)
{
    // Every isOamBooted change is announced.
    auto bus = sdbus::createSystemBusConnection();
    std::mutex lock;
    std::set<std::string> announced;
    auto slot = bus->addMatch(
        "type='signal',interface='org.freedesktop.DBus.Properties',"
        "member='PropertiesChanged',arg0='xyz.openbmc_project.OamBoot.Status'",
        [&](sdbus::Message& m) {
            std::lock_guard guard(lock);
            announced.insert(m.getPath());
        });
    bus->enterEventLoopAsync();

    // The main road declares telemetry ready from the GPUs' power, which
    // takes two OAM cycles after the 180 s fallback timer is armed; each
    // cycle holds real sideband and I2C work for the VR rounds, however slow
    // the machine.  Unscaled, the timer is three times the wait for
    // readiness below: if it came first the wait would have failed anyway.
    constexpr auto readiness = 150s;
    auto daemon = start("UBB_TIME_SCALE=1");
    ASSERT_TRUE(daemon->waitForName("xyz.openbmc_project.VorelMon", 60s))
        << daemon->output();
    EXPECT_TRUE(
        testing_board::nameHasOwner("xyz.openbmc_project.Telemetry_Service"));
    EXPECT_TRUE(
        testing_board::nameHasOwner("xyz.openbmc_project.Status.OamBoot"));
    ASSERT_TRUE(eventually(allBooted)) << daemon->output();
    ASSERT_TRUE(eventually(telemetryReady, readiness)) << daemon->output();
    EXPECT_NE(std::string::npos,
              daemon->output().find(
                  "All GPUs have power, setting telemetry ready property."))
        << daemon->output();
    EXPECT_TRUE(eventually([&] {
        std::lock_guard guard(lock);
        return announced.size() == 8;
    }));
    // Six kind-4 pushes per cycle; the retimer's is -1 without RetimerMon,
    // the last is the 04_HBM_D rail's temperature from the VR round.
    for (int n = 0; n < 8; ++n)
    {
        const std::string gpu = "gpu " + std::to_string(n) + " pushes";
        EXPECT_TRUE(eventually(
            [&] {
                const std::string p = ubbsim::control(gpu);
                // Kind-2 pushes (the UBB's) sort before them.
                return (" " + p).find(" 4:0=-1/") != std::string::npos &&
                       p.find("4:5=55/") != std::string::npos;
            },
            fewCycles))
            << ubbsim::control(gpu);
    }

    // The modules go dark before bootwright reports the loss, so a round
    // that is under way sees some of them reset through their mailbox and
    // the next one the rest through the power status: each one once.
    ubbsim::control("line set GPU_BASE_PWR_EN 0");
    ASSERT_TRUE(eventually([] { return !telemetryReady(); }, fewCycles))
        << daemon->output();
    const auto resets = [&] {
        return testing_board::occurrences(daemon->output(),
                                          "appears to have reset");
    };
    EXPECT_TRUE(eventually([&] { return resets() >= 8; }, fewCycles))
        << daemon->output();
    EXPECT_EQ(8U, resets()) << daemon->output();
    for (unsigned n = 0; n < 8; ++n)
    {
        // A reset seen only through the power status keeps the flag.
        if (daemon->output().find(
                "GPU " + std::to_string(n) +
                " appears to have reset (!base_pwr_status)") !=
            std::string::npos)
        {
            EXPECT_TRUE(isOamBooted(n)) << n;
        }
    }

    ubbsim::control("line set GPU_BASE_PWR_EN 1");
    EXPECT_TRUE(eventually(telemetryReady, fewCycles)) << daemon->output();
    EXPECT_EQ(8U, resets()) << daemon->output();
    EXPECT_TRUE(allBooted());
}

TEST_F(PoweredBoard, StatusObjectsAreAnnouncedOneByOne)
{
    auto bus = sdbus::createSystemBusConnection();
    std::mutex lock;
    std::vector<std::string> added;
    auto slot = bus->addMatch(
        "type='signal',interface='org.freedesktop.DBus.ObjectManager',"
        "member='InterfacesAdded'",
        [&](sdbus::Message& m) {
            sdbus::ObjectPath path;
            m >> path;
            std::lock_guard guard(lock);
            added.push_back(path);
        });
    bus->enterEventLoopAsync();
    auto daemon = start();
    ASSERT_TRUE(daemon->waitForName("xyz.openbmc_project.VorelMon", 60s))
        << daemon->output();
    std::vector<std::string> boot;
    bool telemetry = false;
    EXPECT_TRUE(eventually([&] {
        std::lock_guard guard(lock);
        boot.clear();
        for (const auto& p : added)
        {
            if (p.rfind("/xyz/openbmc_project/OamBoot/", 0) == 0)
                boot.push_back(p.substr(p.rfind('/') + 1));
            telemetry =
                telemetry || p == "/xyz/openbmc_project/Telemetry_Service";
        }
        return boot.size() == 8 && telemetry;
    })) << boot.size();
    EXPECT_EQ((std::vector<std::string>{"OAM_0", "OAM_1", "OAM_2", "OAM_3",
                                        "OAM_4", "OAM_5", "OAM_6", "OAM_7"}),
              boot);
    bus->leaveEventLoop();
}

TEST_F(PoweredBoard, BootDetectionOfOneOam)
{
    struct Case
    {
        const char* name;
        std::vector<std::string> settings; // for gpu 3, before start
        const char* line;
    };
    const Case cases[] = {
        {"booted at the first read", {}, "OAM_Task: GPU 3 Buffer0 is 0xba"},
        {"two failed reads, then 0xBA",
         {"fault fail read_quolt_kr0_msg 2"},
         "OAM_Task: GPU 3 Buffer0 is 0xba"},
        {"0xBB forever",
         {"fault mailbox 0xbb"},
         "OAM_TASK: GPU 3 still not booted after 120 seconds. Continuing "
         "anyway...  Buffer0 is 0xbb"},
        {"silent",
         {"set silent_ms 5", "fault silent"},
         "OAM_TASK: GPU 3 still not booted after 120 seconds. Continuing "
         "anyway...  Buffer0 is 0xff"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ubbsim::control("gpu 3 fault clear");
        for (const std::string& s : c.settings)
        {
            ubbsim::control("gpu 3 " + s);
        }
        auto daemon = start();
        EXPECT_TRUE(eventually([&] {
            return daemon->output().find(c.line) != std::string::npos;
        })) << daemon->output();
        EXPECT_TRUE(eventually([] { return isOamBooted(3); }));
        EXPECT_EQ(1U, testing_board::occurrences(daemon->output(), c.line));
    }
}

TEST_F(PoweredBoard, BootedOamThatStopsAnsweringHasReset)
{
    auto daemon = start();
    ASSERT_TRUE(eventually([] { return isOamBooted(5); })) << daemon->output();
    ubbsim::control("gpu 5 fault missing");
    EXPECT_TRUE(eventually(
        [&] {
            return daemon->output().find(
                       "OAM_Task: GPU 5 appears to have reset\n") !=
                   std::string::npos;
        },
        fewCycles))
        << daemon->output();
    EXPECT_TRUE(eventually([] { return !isOamBooted(5); }));
}

TEST_F(PoweredBoard, TelemetryFallbackWithOneEnergyFrozen)
{
    ubbsim::control("gpu 2 fault stuck energy");
    auto daemon = start();
    ASSERT_TRUE(eventually(telemetryReady, 90s)) << daemon->output();
    const std::string out = daemon->output();
    EXPECT_NE(std::string::npos, out.find("TelemetryReady timer expired."));
    EXPECT_EQ(std::string::npos,
              out.find("All GPUs have power, setting telemetry ready"));
}

TEST_F(PoweredBoard, HostDriverFollowedThroughTheSignal)
{
    auto daemon = start();
    // Telemetry can be ready before the main loop's matches exist; the name
    // comes after them.
    ASSERT_TRUE(daemon->waitForName("xyz.openbmc_project.VorelMon", 60s))
        << daemon->output();
    ASSERT_TRUE(eventually(telemetryReady, fewCycles)) << daemon->output();
    ubbsim::control("gpu 3 set host down");
    EXPECT_TRUE(eventually([&] {
        return daemon->output().find(
                   "Property HostDriverStatus changed on interface "
                   "xyz.openbmc_project.Sensor.Value on object "
                   "/xyz/openbmc_project/Vorel/GPU3") != std::string::npos;
    })) << daemon->output();
    EXPECT_TRUE(eventually([] { return !telemetryReady(); }, fewCycles));
    ubbsim::control("gpu 3 set host auto");
    // Its set-up again, then two energy readings.
    EXPECT_TRUE(eventually(telemetryReady, fewCycles)) << daemon->output();
}

TEST_F(PoweredBoard, NonRootWritesAreRefused)
{
    auto daemon = start();
    ASSERT_TRUE(eventually(telemetryReady, fewCycles)) << daemon->output();
    ASSERT_TRUE(isOamBooted(1));
    struct Case
    {
        std::vector<std::string> target;
    };
    const Case cases[] = {
        {{"xyz.openbmc_project.Telemetry_Service",
          "/xyz/openbmc_project/Telemetry_Service",
          "xyz.openbmc_project.Telemetry_Service.Status", "TelemetryReady"}},
        {{"xyz.openbmc_project.Status.OamBoot",
          "/xyz/openbmc_project/OamBoot/OAM_1",
          "xyz.openbmc_project.OamBoot.Status", "isOamBooted"}},
    };
    for (const Case& c : cases)
    {
        std::vector<std::string> argv{
            "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
            "busctl",  "--system",      "--timeout=5",   "set-property"};
        argv.insert(argv.end(), c.target.begin(), c.target.end());
        argv.insert(argv.end(), {"b", "false"});
        auto r = common::process::run(argv);
        EXPECT_NE(0, r.exitCode) << c.target[3];
        EXPECT_NE(std::string::npos, r.output.find("ccess")) << r.output;
    }
    EXPECT_TRUE(telemetryReady());
    EXPECT_TRUE(isOamBooted(1));
}

TEST_F(PoweredBoard, NackingBoardPowerMonitorIsReported)
{
    ubbsim::control("fault 4 0x12 nack");
    auto daemon = start();
    EXPECT_TRUE(eventually(
        [] {
            for (const auto& entry :
                 testing_board::journal({"_COMM=sensorwatchd"}))
            {
                if (entry.value("MESSAGE", "")
                        .find("Vorel Monitor: Reading UBB Power Fail.") !=
                    std::string::npos)
                {
                    return true;
                }
            }
            return false;
        },
        fewCycles))
        << daemon->output();
    // Without the board's share UBB_POWER is never formed, so the GPUs
    // have power but telemetry comes up on their power alone.
    EXPECT_TRUE(eventually(telemetryReady, fewCycles)) << daemon->output();
}

TEST_F(PoweredBoard, StartsOnlyOnExactlyOne)
{
    for (const char* value : {"0", "true", "1 ", ""})
    {
        SCOPED_TRACE(std::string("\"") + value + "\"");
        setFruScan(value);
        auto daemon = start();
        std::this_thread::sleep_for(1500ms); // about 75 reads
        EXPECT_TRUE(daemon->running());
        EXPECT_FALSE(
            testing_board::nameHasOwner("xyz.openbmc_project.VorelMon"));
        EXPECT_FALSE(testing_board::nameHasOwner(
            "xyz.openbmc_project.Telemetry_Service"));
        setFruScan("1");
        EXPECT_TRUE(daemon->waitForName("xyz.openbmc_project.VorelMon", 60s))
            << daemon->output();
    }
}

TEST_F(PoweredBoard, SecondInstanceFindsTheNameOwned)
{
    auto first = start();
    ASSERT_TRUE(first->waitForName("xyz.openbmc_project.VorelMon", 60s));
    auto second = start();
    EXPECT_EQ(1, second->waitExit(120s)); // it reads its whole setup first
    EXPECT_NE(std::string::npos,
              second->output().find("Vorel Monitor failed: "))
        << second->output();
}

} // namespace
