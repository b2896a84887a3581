// The UBB polling of sensorwatchd on the simulated board (serve-board with
// UBB_SENSORWATCHD=0, wellnessd serving): each test starts its own
// sensorwatchd and, where it needs one, its own retimer monitor stand-in,
// and watches the UBB sensors, the journal and OAM 0's GPU model.

#include "board_test.hpp"
#include "control_client.hpp"

#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace
{

using namespace std::chrono_literals;
using testing_board::busctl;
using testing_board::Daemon;
using testing_board::eventually;

constexpr const char* service = "xyz.openbmc_project.VorelMon";
constexpr const char* retimerService = "xyz.openbmc_project.RetimerMon";
const std::string sensors = "/xyz/openbmc_project/sensors/";
constexpr const char* valueIface = "xyz.openbmc_project.Sensor.Value";
constexpr const char* criticalEvent =
    "ResourceEvent.1.2.1.ResourceStatusChangedCriticalOEM";

// Returns busctl's raw output with type letter, quotes and newline, so callers compare against
// text such as s "On" followed by a line end.
std::string basePower()
{
    return busctl({"get-property", "xyz.openbmc_project.Bootwright",
                   "/xyz/openbmc_project/Bootwright",
                   "xyz.openbmc_project.Bootwright.Power_Status",
                   "BasePowerStatus"})
        .output;
}

// True once all eight OAMs report booted. A call that fails prints something other than "b true",
// so it counts as not booted yet and a polling caller simply tries again.
bool allBooted()
{
    for (int n = 0; n < 8; ++n)
    {
        auto r =
            busctl({"get-property", "xyz.openbmc_project.Status.OamBoot",
                    "/xyz/openbmc_project/OamBoot/OAM_" + std::to_string(n),
                    "xyz.openbmc_project.OamBoot.Status", "isOamBooted"});
        if (r.output != "b true\n")
            return false;
    }
    return true;
}

// KIND:ITEM -> (last, count) of OAM 0's pushes.
std::map<std::string, std::pair<int, int>> pushes()
{
    std::map<std::string, std::pair<int, int>> out;
    std::istringstream in(ubbsim::control("gpu 0 pushes"));
    std::string word;
    while (in >> word)
    {
        // A word such as 6:1=5200/3 becomes key "6:1" with last value 5200 and count 3. Words
        // lacking either separator are skipped before stoi could throw on them.
        const auto eq = word.find('=');
        const auto slash = word.find('/');
        if (eq == std::string::npos || slash == std::string::npos)
            continue;
        out[word.substr(0, eq)] = {
            std::stoi(word.substr(eq + 1, slash - eq - 1)),
            std::stoi(word.substr(slash + 1))};
    }
    return out;
}

// A board service of the environment replaced, for the rest of the suite,
// by a program of the test's own that owns its name.
class BoardServiceReplacement
{
  public:
    // Takes the name over in three steps: end the environment's process, wait until the name is
    // free, start the own program. The signal is sent only if the variable is set and the name has
    // an owner, so a service that is already gone does not get its old pid signalled.
    BoardServiceReplacement(const char* pidVariable, std::string name,
                            std::vector<std::string> argv) :
        name_(std::move(name)),
        argv_(std::move(argv))
    {
        const char* pid = std::getenv(pidVariable);
        if (pid != nullptr && testing_board::nameHasOwner(name_))
        {
            ::kill(std::atoi(pid), SIGTERM);
        }
        EXPECT_TRUE(eventually(
            [&] { return !testing_board::nameHasOwner(name_); }, 60s))
            << name_;
        run();
    }
    // Ends the program and waits until the bus has dropped its name, so that a test can rely on
    // the service being absent. A later run() brings it back.
    void stop()
    {
        daemon_.reset();
        EXPECT_TRUE(eventually(
            [&] { return !testing_board::nameHasOwner(name_); }, 60s));
    }
    void run()
    {
        // The new process starts before the assignment destroys the old Daemon, so run() needs the
        // name to be free already, as the constructor and stop() arrange.
        daemon_ = std::make_unique<Daemon>(argv_);
        EXPECT_TRUE(daemon_->waitForName(name_, 60s)) << daemon_->output();
    }

  private:
    std::string name_;
    std::vector<std::string> argv_;
    std::unique_ptr<Daemon> daemon_;
};

const std::string fruManager = "/xyz/openbmc_project/FruDevice";

// The FRU device stand-in, the environment's at first.
BoardServiceReplacement& fruDevice()
{
    static BoardServiceReplacement fru(
        "UBB_FRU_DEVICE_PID", "xyz.openbmc_project.FruDevice",
        {testing_board::buildPath("sim/services/fru-device-standin")});
    return fru;
}

unsigned rescans()
{
    auto r =
        busctl({"get-property", "xyz.openbmc_project.FruDevice", fruManager,
                "xyz.openbmc_project.FruDeviceManager", "ReScanCount"});
    // The output starts with a type letter and a blank, which substr(2) drops before the number is
    // parsed. If the call fails the count reads as 0, which lets polling callers carry on.
    return r.exitCode == 0
               ? static_cast<unsigned>(std::stoul(r.output.substr(2)))
               : 0;
}

// The UBB FRU's product name, read again by the FRU device service.
void setProduct(const std::string& name)
{
    // Changes the FRU contents on the simulated board first and then asks for the rescan; in the
    // other order the service would go on serving the old name. The service must be running for
    // the call to succeed.
    ubbsim::control("fru 14 0x50 set product_name " + name);
    auto r = busctl({"call", "xyz.openbmc_project.FruDevice", fruManager,
                     "xyz.openbmc_project.FruDeviceManager", "ReScan"});
    // A fatal assertion leaves only this helper; the calling test is marked failed but continues.
    ASSERT_EQ(0, r.exitCode) << r.output;
}
const std::string boardProduct = "UBB QZ700X Baseboard";

// gpumetricd's GPU objects as a table the test can bend (one object
// missing, values past 16 bits), in place of the environment's gpumetricd;
// every GPU's SelectedCardPower 600, as the GPU models' default.
class GpuObjects
{
  public:
    static GpuObjects& get()
    {
        // Built on first use, so gpumetricd is replaced only once a test asks for the table. Since
        // the table is shared by later tests, they call reset() before relying on its contents.
        static GpuObjects table;
        return table;
    }
    void selectedCardPower(unsigned n, int watts)
    {
        // The arguments follow the signature sssv: object path, interface, property, then the
        // variant given as its type "i" and the number.
        call({"Set", "sssv", path(n), valueIface, "SelectedCardPower", "i",
              std::to_string(watts)});
    }
    void remove(unsigned n)
    {
        call({"Remove", "s", path(n)});
    }
    // Gives every GPU its 600 again and also brings back an object that remove() took away, since
    // Set is called for all eight paths.
    void reset()
    {
        for (unsigned n = 0; n < 8; ++n)
        {
            selectedCardPower(n, 600);
        }
    }

  private:
    GpuObjects() :
        service_("UBB_PID_gpumetricd", "xyz.openbmc_project.VorelService",
                 {testing_board::buildPath("sim/services/sensor-table-standin"),
                  "xyz.openbmc_project.VorelService"})
    {
        reset();
    }
    static std::string path(unsigned n)
    {
        return "/xyz/openbmc_project/Vorel/GPU" + std::to_string(n);
    }
    static void call(std::vector<std::string> args)
    {
        // The "--" ends busctl's option parsing, so a value that begins with a minus sign would
        // still be taken as an argument.
        args.insert(args.begin(),
                    {"--", "call", "xyz.openbmc_project.VorelService",
                     "/xyz/openbmc_project/SensorTable",
                     "xyz.openbmc_project.SensorTable"});
        auto r = busctl(args);
        EXPECT_EQ(0, r.exitCode) << r.output;
    }

    BoardServiceReplacement service_;
};

// Base power on, every OAM booted, the shipped UBB list and sensor files.
class PoweredUbb : public testing::Test
{
  protected:
    // Puts the shared board into a known state before any daemon is started: the simulated GPUs,
    // registers and FRU outlive a test, so faults, temperatures and caps set by an earlier one
    // would otherwise show up here. The daemon itself is left to start(), because many tests
    // prepare more settings first.
    void SetUp() override
    {
        for (int n = 0; n < 8; ++n)
        {
            const std::string gpu = "gpu " + std::to_string(n) + " ";
            ubbsim::control(gpu + "fault clear");
            ubbsim::control(gpu + "set host auto");
            ubbsim::control(gpu + "set die 55.5");
            busctl({"set-property", "xyz.openbmc_project.Bootwright",
                    "/xyz/openbmc_project/Bootwright/VR_Info",
                    "xyz.openbmc_project.Bootwright.VR_Info.OAM_" +
                        std::to_string(n),
                    "VR_CONFIG_DIR", "s",
                    "/var/lib/images/A/vr-bundle/OAMVRx1"});
        }
        // This is the 42 that the tests expect from UBB_TEMP_FRONT, both as a sensor value and as
        // pushed item 2:1.
        ubbsim::control("reg set 14 0x4c 0x23 42");
        setNpm(false, 0);
        powerOn();
        auto r = busctl({"set-property", "xyz.openbmc_project.Bootwright",
                         "/xyz/openbmc_project/Bootwright",
                         "xyz.openbmc_project.Bootwright.SecureImageInfo.VR",
                         "VRFruScanComplete", "s", "1"});
        ASSERT_EQ(0, r.exitCode) << r.output;
    }
    void TearDown() override
    {
        // The daemons are stopped first, so that they do not react to the board being put back.
        // Then come the product name, if the test changed it, the power good of the hot-swap
        // controller and the base power, each of which some test alters.
        daemon_.reset();
        retimers_.reset();
        if (product_ != boardProduct)
        {
            setProduct(boardProduct);
        }
        ubbsim::control("reg set 4 0x1c 0x8079 1");
        powerOn();
    }

    // Sets the enable line and waits until bootwright reports the change, so callers continue with
    // the new state already visible on D-Bus. Up to 120 s are allowed.
    static void powerOn()
    {
        ubbsim::control("line set GPU_BASE_PWR_EN 1");
        ASSERT_TRUE(
            eventually([] { return basePower() == "s \"On\"\n"; }, 120s));
    }
    static void powerOff()
    {
        ubbsim::control("line set GPU_BASE_PWR_EN 0");
        ASSERT_TRUE(
            eventually([] { return basePower() == "s \"Off\"\n"; }, 120s));
    }
    static void setNpm(bool on, unsigned cap)
    {
        // The cap is written before the status, so a reader that finds NPM switched on does not
        // pair it with the previous cap. Neither result is checked; a caller that depends on the
        // write reads the properties back.
        busctl({"set-property", "xyz.openbmc_project.wellnessd",
                "/xyz/openbmc_project/sensors/NPM_UBB_POWER_CAP",
                "xyz.openbmc_project.DbusIntf", "NPM_UBB_POWER_CAP", "u",
                std::to_string(cap)});
        busctl({"set-property", "xyz.openbmc_project.wellnessd",
                "/xyz/openbmc_project/sensors/NPMStatus",
                "xyz.openbmc_project.DbusIntf", "NPMStatus", "b",
                on ? "true" : "false"});
    }

    void startRetimers()
    {
        retimers_ = std::make_unique<Daemon>(std::vector<std::string>{
            testing_board::buildPath("sim/services/retimermon-standin")});
        ASSERT_TRUE(retimers_->waitForName(retimerService, 60s));
    }
    void setRetimer(const std::string& name, const char* property,
                    const std::string& value)
    {
        // "Value" lives on the sensor's value interface. Any other property is placed by its first
        // letter: W on the Warning threshold interface, C on Critical, everything else on Fatal.
        const std::string iface =
            std::string(property) == "Value"
                ? valueIface
                : std::string("xyz.openbmc_project.Sensor.Threshold.") +
                      (property[0] == 'W'   ? "Warning"
                       : property[0] == 'C' ? "Critical"
                                            : "Fatal");
        auto r = busctl({"set-property", retimerService,
                         sensors + "temperature/" + name, iface, property, "d",
                         value});
        ASSERT_EQ(0, r.exitCode) << r.output;
    }

    // Starts the daemon under test and returns once it owns its name and all OAMs are booted. The
    // scale goes to the daemon as UBB_TIME_SCALE: the default 0.05 shortens its waits, while "1"
    // leaves them at full length.
    void start(const std::string& scale = "0.05")
    {
        // A previous sensorwatchd may still hold the name for a moment; without this wait,
        // waitForName() below could be satisfied by the old process.
        ASSERT_TRUE(eventually(
            [] { return !testing_board::nameHasOwner(service); }, 60s));
        // systemd-cat connects the output to the journal and then executes the program in its own
        // place, so the pid of this Daemon is also the one that lines() and criticalEvents() look
        // for.
        daemon_ = std::make_unique<Daemon>(
            std::vector<std::string>{
                "systemd-cat", "-t", "sensorwatchd",
                testing_board::buildPath("sensorwatchd/sensorwatchd")},
            std::vector<std::string>{"UBB_TIME_SCALE=" + scale});
        ASSERT_TRUE(daemon_->waitForName(service, 60s));
        // The OAM-side sensors among the UBB's wait for every OAM.
        ASSERT_TRUE(eventually(allBooted, 120s));
    }

    // Reads one sensor over the test's own bus connection. A missing object or failed call gives
    // -999 in place of an exception, so polling callers see it as a value that does not match yet.
    double value(const std::string& path)
    {
        try
        {
            auto proxy = sdbus::createProxy(*bus_, service, sensors + path);
            return proxy->getProperty("Value")
                .onInterface(valueIface)
                .get<double>();
        }
        catch (const sdbus::Error&)
        {
            return -999;
        }
    }
    // Polls until the sensor is within tolerance of the expected value, for at most 60 s. On a
    // timeout it records the last value read as a failure and returns false, so a caller may use
    // EXPECT to go on or ASSERT to stop.
    bool valueBecomes(const std::string& path, double expected,
                      double tolerance = 1e-6)
    {
        double last = 0;
        const bool reached = eventually(
            [&] {
                last = value(path);
                return std::fabs(last - expected) <= tolerance;
            },
            60s);
        if (!reached)
        {
            ADD_FAILURE() << path << " stays at " << last;
        }
        return reached;
    }

    // Collects the messages of the running daemon that contain the text. Filtering by pid keeps
    // out lines of earlier tests' daemons, which share the identifier; it also means that start()
    // must have been called and daemon_ not yet reset.
    std::vector<std::string> lines(const std::string& text)
    {
        std::vector<std::string> out;
        for (const auto& e :
             testing_board::journal({"SYSLOG_IDENTIFIER=sensorwatchd",
                                     "_PID=" + std::to_string(daemon_->pid())}))
        {
            const std::string m = e.value("MESSAGE", "");
            if (m.find(text) != std::string::npos)
                out.push_back(m);
        }
        return out;
    }
    std::vector<std::string> criticalEvents(const std::string& text)
    {
        std::vector<std::string> out;
        for (const auto& e : testing_board::journal(
                 {std::string("REDFISH_MESSAGE_ID=") + criticalEvent}))
        {
            // The same event may stand in the journal from other processes, so entries count only
            // if their pid is that of the current daemon as well as their text matching.
            const std::string m = e.value("MESSAGE", "");
            if (m.find(text) != std::string::npos &&
                e.value("_PID", "") == std::to_string(daemon_->pid()))
                out.push_back(m);
        }
        return out;
    }

    // The kind-6 item 1 pushes to OAM 0 from now on settle on cap.
    bool pushedCapBecomes(int cap)
    {
        // Clearing the record first makes both the value and the count below refer to pushes after
        // this call.
        ubbsim::control("gpu 0 pushes clear");
        int last = 0;
        const bool reached = eventually(
            [&] {
                auto p = pushes();
                // At least two pushes are required, because the first after the clear may carry a
                // cap worked out before the test's change.
                if (p.count("6:1") == 0 || p["6:1"].second < 2)
                    return false;
                last = p["6:1"].first;
                return last == cap;
            },
            60s);
        if (!reached)
        {
            ADD_FAILURE() << "the pushed cap stays at " << last;
        }
        return reached;
    }

    std::unique_ptr<sdbus::IConnection> bus_ =
        sdbus::createSystemBusConnection();
    std::unique_ptr<Daemon> daemon_;
    std::unique_ptr<Daemon> retimers_;
    // The product name now in the FRU, as far as the test knows. A test that changes the FRU must
    // record it here, since TearDown restores the board's own name only when the two differ.
    std::string product_ = boardProduct;
};

TEST_F(PoweredUbb, SensorsFollowTheBoard)
{
    start();
    ASSERT_TRUE(valueBecomes("temperature/UBB_TEMP_FRONT", 42));
    ubbsim::control("reg set 14 0x4c 0x23 45");
    EXPECT_TRUE(valueBecomes("temperature/UBB_TEMP_FRONT", 45));
    ubbsim::control("reg set 14 0x4c 0x23 0x85"); // invalid: kept
    ubbsim::control("reg set 14 0x4c 0x2a 95");
    // Waiting for the back sensor gives the daemon time to poll past the invalid front reading,
    // which makes the check that the front still shows 45 meaningful.
    EXPECT_TRUE(valueBecomes("temperature/UBB_TEMP_BACK", 95));
    EXPECT_EQ(value("temperature/UBB_TEMP_FRONT"), 45);

    // These registers are set in thousandths of the unit the sensors show: 47000 becomes 47
    // degrees, 30000 becomes 30 A, 750 becomes 0.75 V and 3250 becomes 3.25 V. The current gets a
    // wider tolerance than the others.
    ubbsim::control("reg set 4 0x30 0x808d 47000"); // IBC, DELTA
    ubbsim::control("reg set 4 0x1c 0x808c 30000"); // OAM 0-1 HSC, XDP710
    ubbsim::control("reg set 4 0x60 0x808b 750");   // MP2869 page 0
    ubbsim::control("reg set 4 0x68 0x818b 3250");  // MP9941 page 1
    EXPECT_TRUE(valueBecomes("temperature/IBC_TEMP", 47));
    EXPECT_TRUE(valueBecomes("current/OAM_0_1_HSC_CURRENT", 30.0, 0.01));
    EXPECT_TRUE(valueBecomes("voltage/UBB_FPGA_0V72_VR_VOLTAGE", 0.75));
    EXPECT_TRUE(valueBecomes("voltage/OAM_4_5_6_7_3V3_VR_VOLTAGE", 3.25));
    EXPECT_TRUE(valueBecomes("status/OAM_0_1_HSC_STATUS", 2048));
    // SetUp resets only the front sensor's register, so the 95 in the back one has to be taken out
    // here.
    ubbsim::control("reg set 14 0x4c 0x2a 43");

    // The product is known from the FRU at once: no rescan.
    EXPECT_TRUE(lines("Product is not identified from FRU").empty());
    EXPECT_EQ(lines("UBB_Task thread has started").size(), 1U);
}

TEST_F(PoweredUbb, LostPowerGoodOfAHotSwapControllerIsOneCriticalEvent)
{
    start();
    // The good state must have been seen first: the event reports a fall from a previous reading
    // of 2048, which the daemon can only know after a round with power good.
    ASSERT_TRUE(valueBecomes("status/OAM_0_1_HSC_STATUS", 2048));
    ubbsim::control("reg set 4 0x1c 0x8079 0");
    ASSERT_TRUE(valueBecomes("status/OAM_0_1_HSC_STATUS", 0));
    const std::string text =
        "OAM_0_1_HSC_STATUS abnormal power change. BasePowerStatus:1, "
        "Previous I2C reading:2048, Current I2C reading:0, VrModel:10";
    ASSERT_TRUE(eventually([&] { return !criticalEvents(text).empty(); }));
    // The sensor object's own event of the same fall.
    EXPECT_TRUE(eventually([&] {
        // This shorter text is contained in both messages, the detailed one above and the sensor
        // object's own, hence the count of two.
        return criticalEvents("OAM_0_1_HSC_STATUS abnormal power change.")
                   .size() == 2;
    }));
    auto entry = testing_board::journal(
        {std::string("REDFISH_MESSAGE_ID=") + criticalEvent,
         "_PID=" + std::to_string(daemon_->pid())});
    ASSERT_FALSE(entry.empty());

    // Back to good, then lost with base power off: nothing more.
    ubbsim::control("reg set 4 0x1c 0x8079 1");
    ASSERT_TRUE(valueBecomes("status/OAM_0_1_HSC_STATUS", 2048));
    EXPECT_EQ(lines("OAM_0_1_HSC_STATUS power change from 0 to 1").size(), 1U);
    // Base power goes off before power good is dropped, and powerOff() waits until bootwright
    // shows it, so this second fall happens on an unpowered board.
    powerOff();
    ubbsim::control("reg set 4 0x1c 0x8079 0");
    // There is no event to wait for when the point is that nothing happens, so a fixed pause gives
    // the rounds time to run before the count is checked.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(criticalEvents(text).size(), 1U);
}

// A hung bootwright (stopped for 30 s): the UBB round goes on with the base
// power last known, a lost power good meanwhile is still the critical event
// of a powered board, and the sensor objects answer at once.
TEST_F(PoweredUbb, RoundsGoOnWhileBootwrightIsHeld)
{
    start();
    ASSERT_TRUE(valueBecomes("temperature/UBB_TEMP_FRONT", 42));
    ASSERT_TRUE(valueBecomes("status/OAM_0_1_HSC_STATUS", 2048));
    const int bootwright = testing_board::boardPid("UBB_PID_bootwright");
    // A pid of 0 would mean there is no bootwright process to stop, and the test would prove
    // nothing.
    ASSERT_NE(0, bootwright);
    testing_board::PeerHold hold({bootwright});
    // Every read the rounds make now meets the hold.
    std::this_thread::sleep_for(2s);
    ubbsim::control("reg set 14 0x4c 0x23 45");
    ubbsim::control("reg set 4 0x1c 0x8079 0");
    bool followed = false;
    // Probes the daemon while the hold lasts and returns the slowest answer. The flag is only ever
    // raised, so one reading of 45 at any probe is enough.
    const auto slowest = hold.probeUntil(30s, [&] {
        followed = followed || value("temperature/UBB_TEMP_FRONT") == 45;
    });
    // Both results are taken before the hold ends. Read afterwards, they could come from rounds
    // that went on only because bootwright was answering again.
    const bool statusFollowed = value("status/OAM_0_1_HSC_STATUS") == 0;
    const bool reported =
        !criticalEvents("OAM_0_1_HSC_STATUS abnormal power change. "
                        "BasePowerStatus:1, Previous I2C reading:2048")
             .empty();
    hold.end();
    std::cout << "slowest read while bootwright was held: " << slowest.count()
              << " ms" << std::endl;
    EXPECT_LT(slowest, testing_board::answeredBesideAHeldPeer);
    EXPECT_TRUE(followed);
    EXPECT_TRUE(statusFollowed);
    EXPECT_TRUE(reported);
}

TEST_F(PoweredUbb, ConsolidatedTemperaturesFromTheClosestMember)
{
    startRetimers();
    start();
    // The retimer maximum closest to every threshold: 95/105/115 - 90.
    setRetimer("RETIMER_MAX_TEMP", "Value", "90");
    // The expected values are 100 less the margin left to the threshold: 95 - 90 leaves 5 and
    // gives 95, 105 - 90 leaves 15 and gives 85, 115 - 90 leaves 25 and gives 75.
    EXPECT_TRUE(valueBecomes("temperature/TCONTROL_CONSOLIDATED_TEMP", 95));
    EXPECT_TRUE(valueBecomes("temperature/CRITICAL_CONSOLIDATED_TEMP", 85));
    EXPECT_TRUE(valueBecomes("temperature/FATAL_CONSOLIDATED_TEMP", 75));
    // Past its warning threshold by 3.4 degrees: margin -3.
    setRetimer("RETIMER_MAX_TEMP", "Value", "98.4");
    // The margin 95 - 98.4 is -3.4, which counts as -3, and 100 less -3 gives 103.
    EXPECT_TRUE(valueBecomes("temperature/TCONTROL_CONSOLIDATED_TEMP", 103));
    EXPECT_TRUE(eventually([&] {
        return lines("RETIMER_MAX_TEMP (Current Value : 98.4 C ) has exceeded "
                     "Warning Temperature Margin of 95 C")
                   .size() == 1;
    }));

    // Without the retimer monitor its members cannot be read.
    retimers_.reset();
    EXPECT_TRUE(eventually([&] {
        return !lines("temperature sensor margin fail, ERROR= ").empty() &&
               !lines(" CSD index: 13").empty();
    }));
}

// The die sensors read each GPU over the sideband from the sensor loop;
// GPUs slow to answer must not keep the daemon from answering D-Bus.
TEST_F(PoweredUbb, AnswersTheBusWhileTheDieReadsWait)
{
    start();
    ASSERT_TRUE(valueBecomes("temperature/UBB_TEMP_FRONT", 42));
    for (int n = 0; n < 8; ++n)
    {
        ubbsim::control("gpu " + std::to_string(n) +
                        " fault delay dravik_get_cputemp 2000");
    }
    // Gives the sensor loop time to run into the delayed reads, so that the requests below arrive
    // while it waits.
    std::this_thread::sleep_for(3s);
    // Several requests in a row make it likelier that one falls into each phase of the slow round.
    // The measured time includes starting busctl.
    for (int i = 0; i < 5; ++i)
    {
        const auto begin = std::chrono::steady_clock::now();
        auto r = busctl({"get-property", service,
                         sensors + "temperature/UBB_TEMP_FRONT", valueIface,
                         "Value"});
        EXPECT_EQ(r.exitCode, 0) << r.output;
        // A read that waited for the die reads would wait for a round of
        // eight 2 s answers.
        EXPECT_LT(std::chrono::steady_clock::now() - begin,
                  testing_board::answeredBesideAHeldPeer);
    }
}

// The warmest-GPU members count on every product but "QZ755": with every
// die past its fixed 85 the die decides there, the retimer elsewhere.
TEST_F(PoweredUbb, ProductQz755LeavesTheWarmestGpuMembersOut)
{
    // One product with the results it should give: the consolidated value and whether the die's
    // own margin warning appears.
    struct Case
    {
        const char* product;
        double tcontrol;
        bool dieMarginLine;
    };
    // With the die at 93 against its 85, the margin is -8 and the value 100 + 8 = 108. Without the
    // die, the retimer at 90 against 95 leaves 5 and gives 95.
    const Case cases[] = {{"UBB QZ700X Baseboard", 108, true},
                          {"UBB QZ755 Baseboard", 95, false}};
    startRetimers();
    setRetimer("RETIMER_MAX_TEMP", "Value", "90");
    for (int n = 0; n < 8; ++n)
    {
        ubbsim::control("gpu " + std::to_string(n) + " set die 93");
    }
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.product);
        // Recorded before the FRU is written, so that TearDown restores the name even if the test
        // stops on a failed assertion in between.
        product_ = c.product;
        setProduct(product_);
        start();
        ASSERT_TRUE(valueBecomes("temperature/GPU_WARMEST_DIE_TEMP", 93));
        EXPECT_TRUE(
            valueBecomes("temperature/TCONTROL_CONSOLIDATED_TEMP", c.tcontrol));
        // A few passes more: the result stays.
        std::this_thread::sleep_for(3s);
        EXPECT_EQ(value("temperature/TCONTROL_CONSOLIDATED_TEMP"), c.tcontrol);
        EXPECT_EQ(lines("GPU_WARMEST_DIE_TEMP (Current Value : 93 C ) has "
                        "exceeded Warning Temperature Margin of 85 C")
                      .size(),
                  c.dieMarginLine ? 1U : 0U);
        // The next product needs a fresh daemon. Its new pid also makes lines() start from
        // nothing, so the warning counts of the two cases do not mix.
        daemon_.reset();
    }
}

TEST_F(PoweredUbb, PushesToOamZeroEveryRound)
{
    start();
    ubbsim::control("gpu 0 pushes clear");
    ASSERT_TRUE(eventually([] {
        auto p = pushes();
        // Waiting for three caps after the clear lets whole rounds go by, so each item has had its
        // chance to be pushed before the list is checked.
        return p.count("6:1") != 0 && p["6:1"].second >= 3;
    }));
    auto p = pushes();
    for (int item = 0; item <= 22; ++item)
    {
        SCOPED_TRACE(item);
        EXPECT_EQ(p.count("2:" + std::to_string(item)), 1U);
    }
    // Items run from 0 to 22; one more would mean that the pushed list has grown.
    EXPECT_EQ(p.count("2:23"), 0U);
    EXPECT_EQ(p["2:1"].first, 42); // UBB_TEMP_FRONT
    EXPECT_EQ(p.count("6:0"), 1U);
    // 400 + the eight GPUs' selected card power of 600.
    EXPECT_EQ(p["6:1"].first, 400 + 8 * 600);
}

// The name serves twice, as the last element of the object path and as the property on it. The raw
// busctl output is returned, type letter and newline included.
std::string wellnessProperty(const std::string& property)
{
    return busctl({"get-property", "xyz.openbmc_project.wellnessd",
                   sensors + property, "xyz.openbmc_project.DbusIntf",
                   property})
        .output;
}

TEST_F(PoweredUbb, PowerCapIsWellnessdsNpmCapWhileNpmIsOn)
{
    start();
    ASSERT_TRUE(pushedCapBecomes(400 + 8 * 600));
    // wellnessd ignores cap writes until its own caps are restored.
    ASSERT_TRUE(eventually(
        [] {
            // The write is repeated on every poll until the status reads back as true, since a
            // single early write could be lost.
            setNpm(true, 3000);
            return wellnessProperty("NPMStatus") == "b true\n";
        },
        120s));
    // The loop above looks only at the status, so the cap is checked here before the pushes are
    // compared with it.
    ASSERT_EQ(wellnessProperty("NPM_UBB_POWER_CAP"), "u 3000\n");
    EXPECT_TRUE(pushedCapBecomes(3000));
    setNpm(false, 0);
    ASSERT_EQ(wellnessProperty("NPMStatus"), "b false\n");
    EXPECT_TRUE(pushedCapBecomes(400 + 8 * 600));
}

TEST_F(PoweredUbb, PowerCapFromTheGpuObjects)
{
    GpuObjects& gpus = GpuObjects::get();
    // The table is shared and may hold values from an earlier test, so it is set to 600 for all
    // GPUs before the daemon starts.
    gpus.reset();
    start();
    EXPECT_TRUE(pushedCapBecomes(400 + 8 * 600));
    for (unsigned n = 0; n < 8; ++n)
    {
        gpus.selectedCardPower(n, 5000);
    }
    // 400 + 8 * 5000 is 40400, more than a signed 16-bit value can hold, so the push stays at its
    // largest value, 32767, and does not wrap to a negative number.
    EXPECT_TRUE(pushedCapBecomes(32767)); // 40400, saturated
    gpus.remove(5);
    // A single unreadable GPU makes the whole cap -1; a sum over the other seven would look valid
    // but be too low.
    EXPECT_TRUE(pushedCapBecomes(-1));
    gpus.reset(); // GPU 5 back
}

// The product is not in the FRU until the test sets it between the
// rescans (1 s apart on the unscaled clock).
TEST_F(PoweredUbb, ProductIdentifiedAfterTheThirdRescan)
{
    fruDevice();
    product_ = "UBB QZ725XBaseboard"; // no blank after the product
    setProduct(product_);
    // Taken after setProduct(), whose own ReScan call would otherwise be counted as one of the
    // daemon's.
    const unsigned before = rescans();
    std::atomic<bool> stop{false};
    std::thread fixer([&] {
        // Waits for the daemon's second rescan and then corrects the FRU without calling ReScan
        // itself, so the new name becomes visible only with the third. The short sleep keeps the
        // change well inside the 1 s gap.
        while (!stop && rescans() < before + 2)
            std::this_thread::sleep_for(20ms);
        if (!stop)
            ubbsim::control(
                "fru 14 0x50 set product_name UBB QZ725X Baseboard");
    });
    start("1");
    const bool third = eventually([&] { return rescans() >= before + 3; }, 60s);
    // Ends the fixer's loop even if the rescans never came. The join must precede the assertions,
    // because leaving the test with a joinable std::thread would terminate the whole program.
    stop = true;
    fixer.join();
    ASSERT_TRUE(third);
    product_ = "UBB QZ725X Baseboard";
    ASSERT_TRUE(eventually([&] {
        return !lines("Product identified from FRU data:  QZ725X ").empty();
    }));
    const auto warnings = lines("Product is not identified from FRU. "
                                "Performing ReScan. Retry count: ");
    ASSERT_EQ(warnings.size(), 3U);
    for (unsigned i = 0; i < 3; ++i)
    {
        EXPECT_NE(warnings[i].find("Retry count: " + std::to_string(i)),
                  std::string::npos)
            << warnings[i];
    }
    // Once the product is known the rescans must cease; two seconds would be enough for further
    // ones at 1 s apart.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(rescans(), before + 3);
}

TEST_F(PoweredUbb, FruServiceAbsentGivesFiveRescansAndTheDefaultLimit)
{
    // A product of limit 95 in the FRU that no one can read.
    product_ = "UBB QZ725X Baseboard";
    setProduct(product_);
    // Stopped only now, because setProduct() needs the service for its ReScan call.
    fruDevice().stop();
    // The warmest GPU past the default warning limit of 85.
    for (int n = 0; n < 8; ++n)
    {
        // 88 lies between the default limit of 85 and the 95 of the product in the FRU, so the
        // warning at the end can appear only if the default is in use.
        ubbsim::control("gpu " + std::to_string(n) + " set die 88");
    }
    start();
    const bool five = eventually(
        [&] { return lines("Performing ReScan. Retry count: ").size() >= 5; },
        60s);
    // The service is started again before the result is asserted, so that a failure here does not
    // leave the following tests and TearDown without it.
    fruDevice().run();
    ASSERT_TRUE(five);
    const auto warnings = lines("Performing ReScan. Retry count: ");
    ASSERT_EQ(warnings.size(), 5U);
    // Retries are numbered from 0, so the fifth and last line carries 4.
    EXPECT_NE(warnings[4].find("Retry count: 4"), std::string::npos);
    EXPECT_TRUE(lines("Error Rescan FruDevice").empty());
    EXPECT_TRUE(eventually(
        [&] {
            return !lines("GPU_WARMEST_DIE_TEMP (Current Value : 88 C ) has "
                          "exceeded Warning Temperature Margin of 85 C")
                        .empty();
        },
        60s));
}

} // namespace
