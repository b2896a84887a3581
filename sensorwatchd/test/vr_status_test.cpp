// The VR status service on the simulated board with bootwright serving
// (serve-board, scaled clock): the 144 rail status objects as a client sees
// them, and the DAC register dump with its access rules.

#include "viruzavo64.h"

#include "board_test.hpp"
#include "control_client.hpp"
#include "process.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace
{

using namespace std::chrono_literals;
using testing_board::busctl;
using testing_board::Daemon;
using testing_board::eventually;

const std::string vrMon = "xyz.openbmc_project.VRMon";
const std::string dumpFile = "/tmp/dacReg.txt";

std::string property(const std::string& service, const std::string& path,
                     const std::string& interface, const std::string& name)
{
    auto r = busctl({"get-property", service, path, interface, name});
    return r.exitCode == 0 ? r.output : "";
}

bool allBooted()
{
    for (unsigned n = 0; n < 8; ++n)
    {
        if (property("xyz.openbmc_project.Status.OamBoot",
                     "/xyz/openbmc_project/OamBoot/OAM_" + std::to_string(n),
                     "xyz.openbmc_project.OamBoot.Status",
                     "isOamBooted") != "b true\n")
        {
            return false;
        }
    }
    return true;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

common::process::Result dump(bool root)
{
    std::vector<std::string> argv{"busctl",
                                  "--system",
                                  "--timeout=60",
                                  "call",
                                  vrMon,
                                  "/xyz/openbmc_project/VRMon_Ctrl",
                                  "xyz.openbmc_project.VRMon.Interface",
                                  "DumpAllDACReg"};
    if (!root)
    {
        argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534",
                                   "--clear-groups"});
    }
    return common::process::run(argv);
}

// Base power on, every GPU booting with its driver, the VR FRU scan done,
// and this test's own sensorwatchd.
class PoweredBoardWithMonitor : public testing::Test
{
  protected:
    void SetUp() override
    {
        for (int n = 0; n < 8; ++n)
        {
            const std::string gpu = "gpu " + std::to_string(n) + " ";
            ubbsim::control(gpu + "fault clear");
            ubbsim::control(gpu + "set host auto");
            ubbsim::control(gpu + "set boot_delay_ms 1000");
            // The count starts with this test's daemon: bootwright's VR
            // runs of the start-up reach bus 2 without the hand-over.
            ubbsim::control(gpu + "vrbus clear");
        }
        ubbsim::control("line set GPU_BASE_PWR_EN 1");
        ASSERT_TRUE(eventually(
            [] {
                return property("xyz.openbmc_project.Bootwright",
                                "/xyz/openbmc_project/Bootwright",
                                "xyz.openbmc_project.Bootwright.Power_Status",
                                "BasePowerStatus") == "s \"On\"\n";
            },
            120s));
        auto r = busctl({"set-property", "xyz.openbmc_project.Bootwright",
                         "/xyz/openbmc_project/Bootwright",
                         "xyz.openbmc_project.Bootwright.SecureImageInfo.VR",
                         "VRFruScanComplete", "s", "1"});
        ASSERT_EQ(0, r.exitCode) << r.output;
        std::filesystem::remove(dumpFile);
        // An earlier test's daemon leaves its live log behind.
        std::filesystem::remove("/dev/shm/gpu-temp-log.csv");
        std::filesystem::remove_all("/var/lib/gpu-temperature-tracking");
        daemon = std::make_unique<Daemon>(
            std::vector<std::string>{
                testing_board::buildPath("sensorwatchd/sensorwatchd")},
            std::vector<std::string>{"UBB_TIME_SCALE=0.02"});
        ASSERT_TRUE(daemon->waitForName(vrMon, 120s)) << daemon->output();
    }
    void TearDown() override
    {
        daemon.reset();
        std::filesystem::remove(dumpFile);
    }

    std::unique_ptr<Daemon> daemon;
};

TEST_F(PoweredBoardWithMonitor, StatusObjectsBeforeAnyRound)
{
    // The objects exist once the name does; their values are the initial
    // ones until a round reports.  On a slow machine the first round can
    // report a rail before this read: such a rail (no longer "Fault" with
    // value 0) is only counted.
    auto r =
        busctl({"--json=short", "call", vrMon, "/",
                "org.freedesktop.DBus.ObjectManager", "GetManagedObjects"});
    ASSERT_EQ(0, r.exitCode) << r.output;
    const auto objects = nlohmann::json::parse(r.output)["data"][0];
    ASSERT_TRUE(objects.contains("/xyz/openbmc_project/VRMon_Ctrl"));
    EXPECT_TRUE(objects["/xyz/openbmc_project/VRMon_Ctrl"].contains(
        "xyz.openbmc_project.VRMon.Interface"));
    size_t statusObjects = 0;
    for (const auto& [path, interfaces] : objects.items())
    {
        if (path.rfind("/xyz/openbmc_project/sensors/status/OAM_", 0) != 0)
        {
            continue;
        }
        ++statusObjects;
        const auto& status = interfaces["xyz.openbmc_project.VRMon.Status"];
        EXPECT_EQ(status.size(), 8U) << path;
        const auto& value =
            interfaces["xyz.openbmc_project.Sensor.Value"]["Value"]["data"];
        if (status["STATUS"]["data"] != "Fault" || value != 0.0)
        {
            continue;
        }
        for (const char* flag :
             {"OverTempFault", "OverTempWarning", "OverVinFault",
              "UnderVinFault", "OverVoutFault", "UnderVoutFault",
              "OverCurrentFault"})
        {
            EXPECT_EQ(status[flag]["data"], false) << path << " " << flag;
        }
    }
    EXPECT_EQ(statusObjects, 144U);
    EXPECT_TRUE(objects.contains(
        "/xyz/openbmc_project/sensors/status/OAM_7_IBC_STATUS"));
    EXPECT_TRUE(objects.contains(
        "/xyz/openbmc_project/sensors/status/OAM_3_085_HBM_VR_STATUS"));

    // A GetAll lists the status properties in the order of their table.
    r = busctl({"--json=short", "call", vrMon,
                "/xyz/openbmc_project/sensors/status/OAM_3_085_HBM_VR_STATUS",
                "org.freedesktop.DBus.Properties", "GetAll", "s",
                "xyz.openbmc_project.VRMon.Status"});
    ASSERT_EQ(0, r.exitCode) << r.output;
    const auto reply = nlohmann::ordered_json::parse(r.output);
    std::vector<std::string> names;
    for (const auto& [name, value] : reply.at("data").at(0).items())
    {
        names.push_back(name);
    }
    const std::vector<std::string> table = {
        "STATUS",         "OverTempFault",   "OverTempWarning",
        "OverVinFault",   "UnderVinFault",   "OverVoutFault",
        "UnderVoutFault", "OverCurrentFault"};
    EXPECT_EQ(table, names);

    // Read-only, also for root.
    r = busctl({"set-property", vrMon,
                "/xyz/openbmc_project/sensors/status/OAM_0_IBC_STATUS",
                "xyz.openbmc_project.VRMon.Status", "STATUS", "s", "OK"});
    EXPECT_NE(0, r.exitCode);
}

TEST_F(PoweredBoardWithMonitor, RootDumpsEveryDac)
{
    ASSERT_TRUE(eventually(allBooted, 120s)) << daemon->output();
    // The driver flag follows the last OAM the polling task handled.
    std::string out;
    ASSERT_TRUE(eventually(
        [&] {
            auto r = dump(true);
            out = r.output;
            return r.exitCode == 0 && out == "b true\n" &&
                   readFile(dumpFile).find("GPU driver not loaded") ==
                       std::string::npos;
        },
        120s))
        << out << readFile(dumpFile);
    std::string expected;
    for (unsigned n = 0; n < 8; ++n)
    {
        char line[160];
        std::snprintf(line, sizeof line,
                      "Selecting OAM MUX channel %u (0x%02x)\n"
                      "Reading 5 bytes from DAC (addr 0x60, reg 0x60)...\n"
                      "OAM %u DAC register values:  0x00 0x00 0x00 0x04 "
                      "0x06\n",
                      n, 1U << n, n);
        expected += line;
    }
    EXPECT_EQ(readFile(dumpFile), expected);
    // A second dump right after runs in full too: polling was resumed.
    EXPECT_EQ(dump(true).output, "b true\n");
    EXPECT_EQ(readFile(dumpFile), expected);
    // Every bus was given back (the rounds take them again for a moment),
    // and none was used without the hand-over.
    for (unsigned n = 0; n < 8; ++n)
    {
        const std::string gpu = "gpu " + std::to_string(n) + " vrbus";
        std::string bus;
        EXPECT_TRUE(eventually(
            [&] {
                bus = ubbsim::control(gpu);
                return bus.find("holder=oam") != std::string::npos;
            },
            120s))
            << bus;
        EXPECT_NE(bus.find("violations=0"), std::string::npos) << bus;
    }
}

TEST_F(PoweredBoardWithMonitor, TransfersWithoutTheHandOverCollide)
{
    ASSERT_TRUE(eventually(allBooted, 120s)) << daemon->output();
    // The simulator's check alone: the daemon's rounds would hold the bus
    // now and then, and a daemon stopped mid-round leaves it held.
    daemon.reset();
    release_i2c_bus_ctrl(3);
    ubbsim::control("gpu 3 vrbus clear");
    const auto readDac = [] {
        // The mux is the controller's; the DAC behind channel 3 is OAM 3's.
        // One transfer, so that no other user of bus 2 can move the mux
        // in between.
        return common::process::run({"i2ctransfer", "-y", "2", "w1@0x70",
                                     "0x08", "w1@0x60", "0x60", "r5"})
            .exitCode;
    };
    EXPECT_EQ(0, readDac());
    EXPECT_NE(ubbsim::control("gpu 3 vrbus").find("violations=1"),
              std::string::npos);
    ubbsim::control("gpu 3 vrbus strict 1");
    EXPECT_NE(0, readDac());
    ubbsim::control("gpu 3 vrbus strict 0");
    ubbsim::control("gpu 3 vrbus clear");
}

TEST_F(PoweredBoardWithMonitor, DumpIsForRootOnly)
{
    const auto r = dump(false);
    EXPECT_NE(0, r.exitCode);
    EXPECT_NE(std::string::npos, r.output.find("ccess")) << r.output;
    EXPECT_FALSE(std::filesystem::exists(dumpFile));
}

TEST_F(PoweredBoardWithMonitor, PlantedLinkIsRefused)
{
    const std::string target = "/tmp/dac-link-target";
    std::ofstream(target) << "keep me\n";
    std::filesystem::create_symlink(target, dumpFile);
    const auto r = dump(true);
    EXPECT_EQ(r.output, "b false\n");
    EXPECT_EQ(readFile(target), "keep me\n");
    EXPECT_TRUE(std::filesystem::is_symlink(dumpFile));
    EXPECT_NE(daemon->output().find("Refusing /tmp/dacReg.txt"),
              std::string::npos)
        << daemon->output();
    std::filesystem::remove(target);
}

size_t lineCount(const std::string& text)
{
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST_F(PoweredBoardWithMonitor, GpuTemperatureLogSavedOnCtfAndPowerOff)
{
    const std::string live = "/dev/shm/gpu-temp-log.csv";
    const std::string saved =
        "/var/lib/gpu-temperature-tracking/gpu-temp-log.csv";
    const std::string older =
        "/var/lib/gpu-temperature-tracking/gpu-temp-log.1.csv";
    ASSERT_TRUE(
        eventually([&] { return lineCount(readFile(live)) >= 3; }, 120s))
        << daemon->output();
    const std::string text = readFile(live);
    const std::string header = text.substr(0, text.find('\n'));
    EXPECT_EQ(std::count(header.begin(), header.end(), ',') + 1, 217);
    EXPECT_EQ(header.rfind("Timestamp,GPU_0_DIE_TEMP,", 0), 0U) << header;

    ubbsim::control("reg set 3 0x56 0xC0 0xDB");
    ASSERT_TRUE(
        eventually([&] { return std::filesystem::exists(saved); }, 120s))
        << daemon->output();
    ubbsim::control("reg set 3 0x56 0xC0 0xFF");
    std::string log = readFile(saved);
    EXPECT_NE(log.find(",The following OAM(s) have triggered CTF Register: "
                       "2 5\n"),
              std::string::npos)
        << log.substr(log.size() > 200 ? log.size() - 200 : 0);

    // CTF cleared with base power on: a new live log, saved at power-off
    // with an empty closing line; the CTF log moves on to copy 1.
    ASSERT_TRUE(
        eventually([&] { return std::filesystem::exists(live); }, 120s));
    ubbsim::control("line set GPU_BASE_PWR_EN 0");
    ASSERT_TRUE(
        eventually([&] { return std::filesystem::exists(older); }, 120s))
        << daemon->output();
    EXPECT_NE(readFile(older).find("CTF Register: 2 5"), std::string::npos);
    log = readFile(saved);
    EXPECT_EQ(log.substr(log.size() - 2), "\n\n");
    EXPECT_LE(lineCount(log), 1U + 100U + 1U);
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(live); }));
    ubbsim::control("line set GPU_BASE_PWR_EN 1");
}

// The OAM VR rounds on a powered board.
class RoundsOnPoweredBoard : public PoweredBoardWithMonitor
{
  protected:
    static std::string rail(const std::string& name)
    {
        return "/xyz/openbmc_project/sensors/status/OAM_3_" + name + "_STATUS";
    }
    static std::string railProperty(const std::string& name,
                                    const std::string& what)
    {
        return property(vrMon, rail(name), "xyz.openbmc_project.VRMon.Status",
                        what);
    }
    static bool railIs(const std::string& name, const std::string& what,
                       const std::string& value)
    {
        return railProperty(name, what) == value;
    }
    static std::string sensorValue(const std::string& path)
    {
        return property("xyz.openbmc_project.VorelMon",
                        "/xyz/openbmc_project/sensors/" + path,
                        "xyz.openbmc_project.Sensor.Value", "Value");
    }
    std::vector<std::string> criticalEvents(const std::string& text)
    {
        std::vector<std::string> out;
        for (const auto& e :
             testing_board::journal({"REDFISH_MESSAGE_ID=ResourceEvent.1.2.1."
                                     "ResourceStatusChangedCriticalOEM",
                                     "_PID=" + std::to_string(daemon->pid())}))
        {
            const std::string m = e.value("MESSAGE", "");
            if (m.find(text) != std::string::npos)
            {
                out.push_back(m);
            }
        }
        return out;
    }
    static std::string vrbus(unsigned n)
    {
        return ubbsim::control("gpu " + std::to_string(n) + " vrbus");
    }
};

TEST_F(RoundsOnPoweredBoard, RailsTurnOkAndFaultBitsSetTheirFlags)
{
    ASSERT_TRUE(eventually(allBooted, 120s)) << daemon->output();
    // Power good on every model's polarity reads "OK".
    for (const char* name : {"IBC", "VDD18_VR", "11_E32_VR", "GPUIO_A_VR",
                             "VDDCR_VDD0_VR", "085_HBM_VR", "VDDCR_VDD1_VR"})
    {
        EXPECT_TRUE(eventually(
            [&] { return railIs(name, "STATUS", "s \"OK\"\n"); }, 120s))
            << name << ": " << railProperty(name, "STATUS") << daemon->output();
    }
    // STATUS_INPUT bit 7 of 11_HBM_D_VR (MPS2861 page 0), STATUS_TEMPERATURE
    // bit 6 of VDD18_VR (MP2869 page 0).
    ubbsim::control("reg set 2:3 0x22 0x7c 0x80");
    ubbsim::control("reg set 2:3 0x20 0x7d 0x40");
    EXPECT_TRUE(eventually(
        [] { return railIs("11_HBM_D_VR", "OverVinFault", "b true\n"); },
        120s));
    EXPECT_TRUE(eventually(
        [] { return railIs("VDD18_VR", "OverTempWarning", "b true\n"); },
        120s));
    EXPECT_EQ(railProperty("VDD18_VR", "OverTempFault"), "b false\n");
    EXPECT_EQ(railProperty("11_HBM_D_VR", "UnderVinFault"), "b false\n");
    EXPECT_EQ(railProperty("GPUIO_A_VR", "OverVinFault"), "b false\n");
    ubbsim::control("reg set 2:3 0x22 0x7c 0");
    ubbsim::control("reg set 2:3 0x20 0x7d 0");
    EXPECT_TRUE(eventually(
        [] { return railIs("11_HBM_D_VR", "OverVinFault", "b false\n"); },
        120s));

    // Power good lost with base power enabled: one critical entry.  The
    // rail reports the loss with an output fault beside it (a word of 0
    // is never taken): raw 0x8800 on the MP2869, whose bit 11 is set
    // while power is not good.
    ubbsim::control("reg set 2:3 0x20 0x79 0x8800");
    EXPECT_TRUE(eventually(
        [] { return railIs("VDD18_VR", "STATUS", "s \"Fault\"\n"); }, 120s));
    EXPECT_TRUE(eventually(
        [&] {
            return criticalEvents("OAM_3_VDD18_VR_STATUS abnormal power change")
                       .size() == 1;
        },
        120s));
    ubbsim::control("reg set 2:3 0x20 0x79 0");
    EXPECT_TRUE(eventually(
        [] { return railIs("VDD18_VR", "STATUS", "s \"OK\"\n"); }, 120s));
    EXPECT_EQ(
        criticalEvents("OAM_3_VDD18_VR_STATUS abnormal power change").size(),
        1U);
}

TEST_F(RoundsOnPoweredBoard, OamVrSensorsFollowTheRails)
{
    ASSERT_TRUE(eventually(allBooted, 120s)) << daemon->output();
    const std::string hbm = "temperature/OAM_3_085_HBM_VR_TEMP";
    EXPECT_TRUE(eventually([&] { return sensorValue(hbm) == "d 49\n"; }, 120s))
        << sensorValue(hbm);
    EXPECT_TRUE(eventually(
        [] { return sensorValue("current/OAM_3_IBC_CURRENT") == "d 40\n"; },
        120s))
        << sensorValue("current/OAM_3_IBC_CURRENT");
    ubbsim::control("reg set 2:3 0x25 0x808d 61000");
    EXPECT_TRUE(eventually([&] { return sensorValue(hbm) == "d 61\n"; }, 120s))
        << sensorValue(hbm);
    ubbsim::control("reg set 2:3 0x25 0x808d 49000");
    // Base power off marks the whole OAM, read as not-a-number.
    ubbsim::control("line set GPU_BASE_PWR_EN 0");
    EXPECT_TRUE(eventually([&] { return sensorValue(hbm) == "d nan\n"; }, 120s))
        << sensorValue(hbm);
    ubbsim::control("line set GPU_BASE_PWR_EN 1");
}

TEST_F(RoundsOnPoweredBoard, DacDumpsBetweenRoundsKeepTheBusArbitrated)
{
    ASSERT_TRUE(eventually(allBooted, 120s)) << daemon->output();
    for (unsigned n = 0; n < 8; ++n)
    {
        ubbsim::control("gpu " + std::to_string(n) + " vrbus clear");
        ubbsim::control("gpu " + std::to_string(n) + " vrbus strict 1");
    }
    ASSERT_TRUE(eventually(
        [] { return railIs("VDD18_VR", "STATUS", "s \"OK\"\n"); }, 120s));
    for (int i = 0; i < 3; ++i)
    {
        const auto r = dump(true);
        EXPECT_EQ(r.output, "b true\n");
    }
    // The rounds go on after the dumps: a changed reading arrives.
    ubbsim::control("reg set 2:3 0x25 0x808d 62000");
    EXPECT_TRUE(eventually(
        [] {
            return sensorValue("temperature/OAM_3_085_HBM_VR_TEMP") == "d 62\n";
        },
        120s));
    ubbsim::control("reg set 2:3 0x25 0x808d 49000");
    for (unsigned n = 0; n < 8; ++n)
    {
        const std::string bus = vrbus(n);
        EXPECT_NE(bus.find("violations=0"), std::string::npos)
            << n << ": " << bus;
        ubbsim::control("gpu " + std::to_string(n) + " vrbus strict 0");
    }
}

} // namespace
