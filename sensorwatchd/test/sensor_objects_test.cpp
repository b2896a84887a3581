// The sensor objects of sensorwatchd on the simulated board (serve-board
// with UBB_SENSORWATCHD=0): each test starts its own sensorwatchd under
// systemd-cat, as the unit runs it, and watches it as a client would,
// through the bus, the GPU models and the journal.

#include "board_test.hpp"
#include "control_client.hpp"
#include "process.hpp"
#include "read_tables.hpp"

#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace
{

using namespace std::chrono_literals;
using testing_board::busctl;
using testing_board::Daemon;
using testing_board::eventually;
using json = nlohmann::json;

constexpr const char* service = "xyz.openbmc_project.VorelMon";
constexpr const char* sensors = "/xyz/openbmc_project/sensors";
constexpr const char* valueIface = "xyz.openbmc_project.Sensor.Value";
constexpr const char* warningIface =
    "xyz.openbmc_project.Sensor.Threshold.Warning";
constexpr const char* valueTestIface = "xyz.openbmc_project.Sensor.ValueTest";
// The copy that the daemon reads at start. Tests rewrite it, so BootedBoard puts the shipped file
// back before and after each one.
const std::string commonFile = "/var/lib/bootwright/common_vorel_config.json";
const std::string oamDir = "/var/lib/images/A/vr-bundle/OAMVRx1";
const std::string die3 = std::string(sensors) + "/temperature/GPU_3_DIE_TEMP";

// Path of a file in the source tree. UBB_SOURCE_DIR must be set, as a std::string cannot be made
// from the null pointer that getenv returns otherwise.
std::string source(const std::string& relative)
{
    return std::string(std::getenv("UBB_SOURCE_DIR")) + "/" + relative;
}

json readJson(const std::string& path)
{
    std::ifstream in(path);
    return json::parse(in);
}

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream(path) << text;
}

// Gives busctl's raw output, with the type letter, the quotes and the newline, and callers compare
// with exactly that. A failed call matches neither On nor Off and merely keeps a wait going.
std::string basePower()
{
    auto r = busctl({"get-property", "xyz.openbmc_project.Bootwright",
                     "/xyz/openbmc_project/Bootwright",
                     "xyz.openbmc_project.Bootwright.Power_Status",
                     "BasePowerStatus"});
    return r.output;
}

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

class SensorClient
{
  public:
    SensorClient() : bus_(sdbus::createSystemBusConnection()) {}

    // A D-Bus error becomes -999, be it a missing object, a missing property or no answer. Tests
    // compare with -999 to tell an absent sensor from a present one without a reading, whose Value
    // is NaN.
    double get(const std::string& path, const std::string& iface,
               const std::string& property)
    {
        try
        {
            auto proxy = sdbus::createProxy(*bus_, service, path);
            return proxy->getProperty(property)
                .onInterface(iface)
                .get<double>();
        }
        catch (const sdbus::Error&)
        {
            return -999;
        }
    }
    double value(const std::string& path)
    {
        return get(path, valueIface, "Value");
    }
    double status(const std::string& path)
    {
        return get(path, valueIface, "Status");
    }
    double state(const std::string& path)
    {
        return get(path, valueIface, "State");
    }

    sdbus::IConnection& bus()
    {
        return *bus_;
    }

  private:
    std::unique_ptr<sdbus::IConnection> bus_;
};

// Base power on, every GPU healthy, the VR work of the boot marked done and
// each OAM's VR bundle folder named; the shipped sensor configuration.
class BootedBoard : public testing::Test
{
  protected:
    // Prepares what the daemon reads at start but leaves starting it to start(), so that a test
    // can first change the files, the power or the models.
    void SetUp() override
    {
        restoreCommonFile();
        for (int n = 0; n < 8; ++n)
        {
            const std::string gpu = "gpu " + std::to_string(n) + " ";
            ubbsim::control(gpu + "fault clear");
            ubbsim::control(gpu + "set host auto");
            ubbsim::control(gpu + "set die 55.5");
            setVrInfo("OAM_" + std::to_string(n), "VR_CONFIG_DIR", oamDir);
        }
        powerOn();
        // The daemon gives up at start unless the VR FRU scan is confirmed, so the flag is set
        // before a test calls start().
        auto r = busctl({"set-property", "xyz.openbmc_project.Bootwright",
                         "/xyz/openbmc_project/Bootwright",
                         "xyz.openbmc_project.Bootwright.SecureImageInfo.VR",
                         "VRFruScanComplete", "s", "1"});
        ASSERT_EQ(0, r.exitCode) << r.output;
    }
    void TearDown() override
    {
        // The daemon goes first, so that it does not see the file and the power change under it.
        // Power is switched on again because some tests switch it off and could fail before
        // switching it back.
        daemon_.reset();
        restoreCommonFile();
        powerOn();
    }

    static void restoreCommonFile()
    {
        std::filesystem::copy_file(
            source("sim/env/sensor-config/common_vorel_config.json"),
            commonFile, std::filesystem::copy_options::overwrite_existing);
    }
    static void setVrInfo(const std::string& board, const std::string& name,
                          const std::string& value)
    {
        // A loaded bootwright may miss busctl's deadline; the value must
        // be in place before the daemon reads it at start.
        EXPECT_TRUE(eventually([&] {
            return busctl({"set-property", "xyz.openbmc_project.Bootwright",
                           "/xyz/openbmc_project/Bootwright/VR_Info",
                           "xyz.openbmc_project.Bootwright.VR_Info." + board,
                           name, "s", value})
                       .exitCode == 0;
        })) << board
            << " " << name;
    }
    // Moves the enable line, then waits until bootwright reports the state, which takes it some
    // time. A failed ASSERT leaves only this function, not the test body that called it.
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

    // Starts the daemon with its periods scaled by 0.05, so a configured 40 s takes 2 s. Tests
    // call it after their preparations, and again after daemon_.reset() when they need a fresh
    // daemon. Its return means that the name is on the bus, not that the sensors have been read;
    // tests wait for readings themselves.
    void start()
    {
        // The previous test's daemon lets go of the name first, so that the
        // name seen below is this daemon's (its matches exist by then).
        ASSERT_TRUE(eventually(
            [] { return !testing_board::nameHasOwner(service); }, 60s));
        daemon_ = std::make_unique<Daemon>(
            std::vector<std::string>{
                "systemd-cat", "-t", "sensorwatchd",
                testing_board::buildPath("sensorwatchd/sensorwatchd")},
            std::vector<std::string>{"UBB_TIME_SCALE=0.05"});
        ASSERT_TRUE(daemon_->waitForName(service, 60s));
    }

    // This daemon's journal lines that hold text.
    std::vector<std::string> lines(const std::string& text)
    {
        std::vector<std::string> out;
        // systemd-cat replaces itself with the daemon, so the pid of the started process is the
        // one the journal records. Filtering on it keeps out the lines of daemons from earlier
        // tests.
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

    SensorClient client_;
    std::unique_ptr<Daemon> daemon_;
};

// The sensors the shipped files configure and the monitor can read.
std::map<std::string, json> shippedSensors()
{
    // Works out on its own what the daemon should publish: the common file, the OAM file once for
    // each of eight OAMs, then the UBB file. A key VDD18_VR_TEMP in the OAM file becomes
    // OAM_0_VDD18_VR_TEMP up to OAM_7_VDD18_VR_TEMP. Names without an entry in sensorReadFunctions
    // are left out, and emplace keeps the first of two equal names, as the daemon does.
    std::map<std::string, json> out;
    auto add = [&](const json& file, const std::string& prefix) {
        for (const auto& [name, sensor] : file.items())
        {
            const std::string full = prefix + name;
            if (sensorwatchd::sensorReadFunctions.count(full) != 0)
                out.emplace(full, sensor);
        }
    };
    add(readJson(source("sim/env/sensor-config/common_vorel_config.json")), "");
    const json oam =
        readJson(source("sim/env/ro-image/var/lib/images/A/vr-bundle/OAMVRx1/"
                        "oam_vorel_config.json"));
    for (int n = 0; n < 8; ++n)
        add(oam, "OAM_" + std::to_string(n) + "_");
    add(readJson(source("sim/env/ro-image/var/lib/images/A/vr-bundle/UBBVRx1/"
                        "ubb_vorel_config_QZ700.json")),
        "");
    return out;
}

// NaN means that the bound is not configured. The contains checks must come first, since
// operator[] on a const json may not be used with a missing key.
double configuredBound(const json& sensor, const char* level, const char* side)
{
    const json* l =
        sensor.contains("Threshold") && sensor["Threshold"].contains(level)
            ? &sensor["Threshold"][level]
            : nullptr;
    return l && l->contains(side) ? (*l)[side].get<double>() : NAN;
}

TEST_F(BootedBoard, PublishesExactlyTheConfiguredKnownSensors)
{
    start();
    const auto expected = shippedSensors();
    auto proxy = sdbus::createProxy(client_.bus(), service, sensors);
    std::map<sdbus::ObjectPath,
             std::map<std::string, std::map<std::string, sdbus::Variant>>>
        objects;
    // A daemon that has just started may answer slowly on a loaded bus.
    ASSERT_TRUE(eventually([&] { return client_.state(die3) != -999; }, 120s));
    proxy->callMethod("GetManagedObjects")
        .onInterface("org.freedesktop.DBus.ObjectManager")
        .withTimeout(60s)
        .storeResultsTo(objects);
    std::string missing;
    for (const auto& [name, sensor] : expected)
    {
        const auto path =
            std::string(sensors) + "/" + sensor.value("Subdir", "") + name;
        if (!objects.contains(sdbus::ObjectPath(path)))
            missing += " " + name;
    }
    // Equal counts, together with finding each expected path below, rule out extra objects as well
    // as missing ones.
    ASSERT_EQ(expected.size(), objects.size()) << "missing:" << missing;
    for (const auto& [name, sensor] : expected)
    {
        SCOPED_TRACE(name);
        const std::string subdir = sensor.value("Subdir", "");
        const auto it = objects.find(
            sdbus::ObjectPath(std::string(sensors) + "/" + subdir + name));
        ASSERT_NE(objects.end(), it);
        auto& value = it->second.at(valueIface);
        EXPECT_TRUE(std::isnan(value.at("MaxValue").get<double>()));
        EXPECT_TRUE(std::isnan(value.at("MinValue").get<double>()));
        for (const char* p : {"Value", "State", "Status"})
            EXPECT_TRUE(value.count(p)) << p;
        const std::string unit = subdir == "current/"   ? "Amperes"
                                 : subdir == "voltage/" ? "Volts"
                                                        : "DegreesC";
        EXPECT_EQ("xyz.openbmc_project.Sensor.Value.Unit." + unit,
                  value.at("Unit").get<std::string>());
        for (const char* level : {"Fatal", "Critical", "Warning"})
        {
            auto& t = it->second.at(
                std::string("xyz.openbmc_project.Sensor.Threshold.") + level);
            for (const char* side : {"High", "Low"})
            {
                const double want = configuredBound(sensor, level, side);
                const double got =
                    t.at(std::string(level) + side).get<double>();
                // NaN compares unequal even to NaN, so a bound that is not set needs its own
                // branch.
                if (std::isnan(want))
                {
                    EXPECT_TRUE(std::isnan(got)) << level << side;
                }
                else
                {
                    EXPECT_EQ(want, got) << level << side;
                }
            }
        }
    }
    // One line for a configured sensor that the daemon does not support; a higher count would mean
    // that it repeats the message.
    EXPECT_EQ(1U,
              lines("RETIMER_0_1_2_3_1V8_VR_TEMP Vorel Sensor not supported.")
                  .size());
}

TEST_F(BootedBoard, OamSensorsAreUnavailableWhileBasePowerIsOff)
{
    powerOff();
    start();
    ASSERT_TRUE(eventually([&] { return client_.state(die3) == 3.0; }));
    // State 3 with a NaN Value and Status 0 is how an OAM sensor looks without base power. An
    // absent object would give -999 here and fail the check.
    EXPECT_TRUE(std::isnan(client_.value(die3)));
    EXPECT_EQ(0.0, client_.status(die3));
    const std::string oamVr =
        std::string(sensors) + "/temperature/OAM_5_VDD18_VR_TEMP";
    EXPECT_EQ(3.0, client_.state(oamVr));

    powerOn();
    ASSERT_TRUE(eventually(allBooted, 120s));
    // This test has not set 61 before, so seeing it proves a reading taken after power came back.
    // NaN compares unequal to 61 and keeps the wait going.
    ubbsim::control("gpu 3 set die_temp 61");
    EXPECT_TRUE(eventually([&] { return client_.value(die3) == 61.0; }, 60s))
        << client_.value(die3);
    EXPECT_EQ(0.0, client_.state(die3));
    EXPECT_EQ(1.0, client_.status(die3));
}

// Records the values of one property of one object as they are announced.
class PropertyLog
{
  public:
    // Create the log before the connection's event loop starts. The handler runs on that loop's
    // thread and touches lock_ and values_, so the loop must be left before the log is destroyed.
    PropertyLog(sdbus::IConnection& bus, const std::string& path,
                const std::string& iface, const std::string& property) :
        proxy_(sdbus::createProxy(bus, service, path))
    {
        proxy_->uponSignal("PropertiesChanged")
            .onInterface("org.freedesktop.DBus.Properties")
            .call([this, iface, property](
                      const std::string& changedIface,
                      const std::map<std::string, sdbus::Variant>& changed,
                      const std::vector<std::string>&) {
                auto it = changed.find(property);
                if (changedIface == iface && it != changed.end())
                {
                    std::lock_guard guard(lock_);
                    values_.push_back(it->second.get<double>());
                }
            });
        proxy_->finishRegistration();
    }
    std::vector<double> values()
    {
        std::lock_guard guard(lock_);
        return values_;
    }
    void clear()
    {
        std::lock_guard guard(lock_);
        values_.clear();
    }
    bool saw(double v)
    {
        auto all = values();
        return std::find(all.begin(), all.end(), v) != all.end();
    }

  private:
    std::unique_ptr<sdbus::IProxy> proxy_;
    std::mutex lock_;
    std::vector<double> values_;
};

TEST_F(BootedBoard, MovingAverageOverTheWindow)
{
    // GPU_3_DIE_TEMP averaged over four samples, one sample a second.
    json common = readJson(commonFile);
    common["GPU_3_DIE_TEMP"]["Window_size"] = 4;
    common["GPU_3_DIE_TEMP"]["Frequency"] = 40; // 2 s at the daemon's scale
    writeFile(commonFile, common.dump());
    // Set before the start, so that no other temperature enters the window.
    ubbsim::control("gpu 3 set die_temp 10");
    start();
    ASSERT_TRUE(eventually(allBooted, 120s));
    ASSERT_TRUE(eventually([&] { return client_.value(die3) == 10.0; }, 60s));
    auto bus = sdbus::createSystemBusConnection();
    PropertyLog log(*bus, die3, valueIface, "Value");
    bus->enterEventLoopAsync();
    // Each step pushes out the oldest of four samples. Starting from four tens, 20 gives
    // (10+10+10+20)/4 = 12.5, 30 gives (10+10+20+30)/4 = 17.5, 40 gives (10+20+30+40)/4 = 25 and
    // 50 gives (20+30+40+50)/4 = 35. A step sampled twice would give another value: 10, 10, 20 and
    // 20 average 15.
    const std::vector<std::pair<int, double>> steps = {
        {20, 12.5}, {30, 17.5}, {40, 25}, {50, 35}};
    for (const auto& [die, average] : steps)
    {
        SCOPED_TRACE(die);
        ubbsim::control("gpu 3 set die_temp " + std::to_string(die));
        // The next sample only after this one has gone into the window.
        EXPECT_TRUE(eventually([&] { return log.saw(average); }, 30s));
    }
    const auto seen = log.values();
    // Compares the whole list, so an average published in between would fail the test too.
    EXPECT_EQ((std::vector<double>{12.5, 17.5, 25, 35}), seen);
    bus->leaveEventLoop();
}

TEST_F(BootedBoard, ThresholdsRaiseAndClearInOrder)
{
    start();
    ASSERT_TRUE(eventually(allBooted, 120s));
    ASSERT_TRUE(eventually([&] { return client_.status(die3) == 1.0; }, 60s));
    auto bus = sdbus::createSystemBusConnection();
    PropertyLog status(*bus, die3, valueIface, "Status");
    std::mutex lock;
    std::vector<std::string> signals;
    auto proxy = sdbus::createProxy(*bus, service, die3);
    for (const char* level : {"Fatal", "Critical", "Warning"})
    {
        const std::string iface =
            std::string("xyz.openbmc_project.Sensor.Threshold.") + level;
        for (const char* what : {"HighAlarmAsserted", "HighAlarmDeasserted"})
        {
            const std::string member = std::string(level) + what;
            proxy->uponSignal(member).onInterface(iface).call(
                [&, member](double) {
                    std::lock_guard guard(lock);
                    signals.push_back(member);
                });
        }
    }
    proxy->finishRegistration();
    bus->enterEventLoopAsync();

    // Status 1 is normal, 2 is above warning, 3 above critical and 4 above fatal. The values climb
    // one level at a time and come back the same way, since a jump would skip a level.
    const std::vector<std::pair<int, double>> steps = {
        {85, 2}, {95, 3}, {105, 4}, {95, 3}, {85, 2}, {70, 1}};
    for (const auto& [die, want] : steps)
    {
        SCOPED_TRACE(die);
        ubbsim::control("gpu 3 set die_temp " + std::to_string(die));
        // The next value must wait for this status; otherwise a poll could miss the level in
        // between.
        EXPECT_TRUE(
            eventually([&] { return client_.status(die3) == want; }, 30s));
    }
    EXPECT_TRUE(eventually([&] {
        std::lock_guard guard(lock);
        return signals.size() == 6;
    }));
    // The last change's signal may come after the threshold signals.
    EXPECT_TRUE(eventually([&] { return status.values().size() >= 6; }));
    EXPECT_EQ((std::vector<double>{2, 3, 4, 3, 2, 1}), status.values());
    {
        std::lock_guard guard(lock);
        // Falling from fatal to critical raises critical again instead of clearing fatal, and
        // critical to warning likewise. Only the drop from 85 to 70 clears, so six changes give
        // six signals, one of them Deasserted.
        EXPECT_EQ(
            (std::vector<std::string>{
                "WarningHighAlarmAsserted", "CriticalHighAlarmAsserted",
                "FatalHighAlarmAsserted", "CriticalHighAlarmAsserted",
                "WarningHighAlarmAsserted", "WarningHighAlarmDeasserted"}),
            signals);
    }
    bus->leaveEventLoop();

    const std::string who = "Vorel Temperature Sensor - GPU_3_DIE_TEMP";
    std::vector<std::string> events;
    for (const auto& l : lines(who))
        events.push_back(l.substr(l.find("] ") + 2));
    EXPECT_EQ((std::vector<std::string>{
                  "ASSERT: " + who + " has exceeded warning high threshold.",
                  "ASSERT: " + who + " has exceeded critical high threshold.",
                  "ASSERT: " + who + " has exceeded fatal high threshold.",
                  "ASSERT: " + who + " has exceeded critical high threshold.",
                  "ASSERT: " + who + " has exceeded warning high threshold.",
                  "DEASSERT: " + who + " is under warning high threshold."}),
              events);
    // Five diagnostic lines for each critical and fatal raise of this
    // sensor (the warmest die temperature has raises of its own).
    const auto diag = lines("THRESHOLD_EVENT_DIAG: ");
    size_t dumps = 0;
    // A dump is a head line that names the sensor and the four lines behind it. Dumps of other
    // sensors are passed over line by line.
    for (size_t i = 0; i < diag.size(); ++i)
    {
        if (diag[i].find("Sensor=GPU_3_DIE_TEMP Value=") == std::string::npos)
            continue;
        ++dumps;
        ASSERT_LT(i + 4, diag.size());
        EXPECT_NE(std::string::npos,
                  diag[i + 1].find("OAM_Boot_Status=[OAM0:BOOTED,OAM1:"));
        EXPECT_NE(std::string::npos,
                  diag[i + 2].find("Host_Driver_Status=[OAM0:ON,"));
        EXPECT_NE(std::string::npos, diag[i + 3].find("OAM_Present_Mask=0xff"));
        EXPECT_NE(std::string::npos, diag[i + 4].find("valTestInf=Disabled"));
    }
    // Critical at 95, fatal at 105 and critical again at 95 on the way down make three; warning
    // raises write none.
    EXPECT_EQ(3U, dumps);
    // A value equal to a bound does not raise it.
    ubbsim::control("gpu 3 set die_temp 80");
    // There is no event to wait for, so the poll gets 500 ms to react. The warning bound is 80,
    // and only a value above it counts.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(1.0, client_.status(die3));
}

std::vector<std::string> asNobody(std::vector<std::string> argv)
{
    // Runs the command as user and group 65534. The supplementary groups are dropped too,
    // otherwise the process would keep those of the test. Changing the user this way needs a test
    // that runs as root.
    argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534",
                               "--clear-groups"});
    return argv;
}

bool hasValueTest(const std::string& path)
{
    // A daemon busy with its polls can take longer than busctl's default.
    auto r = busctl({"--timeout=25", "introspect", service, path});
    // The interface exists only while value tests are on, so its name in the introspection text is
    // the answer. A failed call reads as absent.
    return r.output.find(valueTestIface) != std::string::npos;
}

// Sends the signal from a child process of the given user that stays on
// the bus while this object lives: the daemon reads the sender's
// credentials when the signal arrives (a sender that has already left
// cannot be checked, and counts as not root).
class ValueTestSender
{
  public:
    ValueTestSender(bool on, bool root)
    {
        // The child writes one byte once the signal is flushed. The parent blocks on that byte, so
        // on success the constructor returns only after the signal has left.
        int ready[2];
        if (pipe(ready) != 0)
            return;
        child_ = fork();
        if (child_ == 0)
        {
            close(ready[0]);
            // Group before user: once the root user id is given up, the process may no longer
            // change its group.
            if (!root && (setgid(65534) != 0 || setuid(65534) != 0))
                _exit(2);
            // The child opens its own connection, because sd-bus refuses to use one across a fork.
            sd_bus* bus = nullptr;
            if (sd_bus_open_system(&bus) < 0 ||
                sd_bus_emit_signal(bus, sensors, valueTestIface,
                                   "EnableValueTest", "b", on ? 1 : 0) < 0 ||
                sd_bus_flush(bus) < 0)
                _exit(3);
            const char sent = 1;
            if (write(ready[1], &sent, 1) != 1)
                _exit(4);
            // 60 s is only an upper limit in case the parent dies; normally the destructor kills
            // the child long before.
            usleep(60'000'000);
            _exit(0);
        }
        // The parent must close its writing end before it reads; else a child that fails early
        // would leave read waiting forever instead of returning 0.
        close(ready[1]);
        char sent = 0;
        sent_ = child_ > 0 && read(ready[0], &sent, 1) == 1;
        close(ready[0]);
    }
    ~ValueTestSender()
    {
        // The test for a positive pid matters: -1 means that the pipe or the fork failed, and kill
        // with -1 would signal every process within reach. waitpid then removes the dead child's
        // process entry.
        if (child_ > 0)
        {
            kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
        }
    }
    ValueTestSender(const ValueTestSender&) = delete;
    ValueTestSender& operator=(const ValueTestSender&) = delete;
    bool sent() const
    {
        return sent_;
    }

  private:
    pid_t child_ = -1;
    bool sent_ = false;
};

// Sends the signal again until done() holds, each sender kept on the bus
// for its try.  Under load the first signal after a daemon's start was seen
// to have no effect now and then (cause not found); a repeated signal of
// the same kind changes nothing, so the checks below still hold.
bool sendUntil(bool on, bool root, const std::function<bool()>& done)
{
    // Six tries of 15 s wait about 90 s at most. The sender lives for one round, so it is on the
    // bus during the wait and gone before the next try.
    for (int attempt = 0; attempt < 6; ++attempt)
    {
        ValueTestSender sender(on, root);
        if (sender.sent() && eventually(done, 15s))
            return true;
    }
    return false;
}

TEST_F(BootedBoard, ValueTestOnlyFromRoot)
{
    start();
    const std::string front =
        std::string(sensors) + "/temperature/UBB_TEMP_FRONT";
    // The journal line proves that the signal arrived and was turned down. Without it, the missing
    // interface could also mean that the signal had not come yet.
    EXPECT_TRUE(sendUntil(true, false, [&] {
        return !lines("EnableValueTest from a sender that is not root").empty();
    }));
    EXPECT_FALSE(hasValueTest(front));

    ASSERT_TRUE(sendUntil(true, true, [&] { return hasValueTest(front); }));
    EXPECT_TRUE(hasValueTest(die3));
    // A second true keeps the interfaces (and what was set on them).
    auto r = busctl(
        {"set-property", service, front, valueTestIface, "Value", "d", "42"});
    ASSERT_EQ(0, r.exitCode) << r.output;
    {
        // The sender stays on the bus for the 2 s in which the daemon may check it. If 42 is still
        // there afterwards, the interface was not made anew.
        ValueTestSender again(true, true);
        std::this_thread::sleep_for(2s);
    }
    EXPECT_EQ(42.0, client_.get(front, valueTestIface, "Value"));
    // Non-root writes of the test value are refused.
    auto refused = common::process::run(
        asNobody({"busctl", "--system", "--timeout=5", "set-property", service,
                  front, valueTestIface, "Enable", "b", "true"}));
    EXPECT_NE(0, refused.exitCode);

    // The UBB sensor follows the test value, base power or not.
    r = busctl({"set-property", service, front, valueTestIface, "Enable", "b",
                "true"});
    ASSERT_EQ(0, r.exitCode) << r.output;
    EXPECT_TRUE(eventually([&] { return client_.value(front) == 42.0; }));

    EXPECT_TRUE(sendUntil(false, true, [&] { return !hasValueTest(front); }));
    // Switching off takes the interface from the GPU sensor too, not just from the one that was
    // waited for.
    EXPECT_FALSE(hasValueTest(die3));
}

TEST_F(BootedBoard, LostPowerGoodOfAStatusSensorIsAPersistentEvent)
{
    start();
    const std::string status =
        std::string(sensors) + "/status/UBB_FPGA_0V72_VR_STATUS";
    ASSERT_TRUE(sendUntil(true, true, [&] { return hasValueTest(status); }));
    auto set = [&](const char* name, const char* type, const char* value) {
        auto r = busctl({"set-property", service, status, valueTestIface, name,
                         type, value});
        ASSERT_EQ(0, r.exitCode) << r.output;
    };
    // The test value starts with power good: the board's own reading (power
    // good too) gives way to it without a loss.
    set("Value", "d", "2048");
    set("Enable", "b", "true");
    // The sensor must have taken 2048 before 4096 is written; if both writes fell between two
    // polls, the loss would not be seen.
    ASSERT_TRUE(eventually([&] { return client_.value(status) == 2048; }));
    set("Value", "d", "4096"); // power good gone
    ASSERT_TRUE(eventually([&] { return client_.value(status) == 4096; }));
    const auto entries = [] {
        return testing_board::journal(
            {"REDFISH_MESSAGE_ID="
             "ResourceEvent.1.2.1.ResourceStatusChangedCriticalOEM"});
    };
    ASSERT_TRUE(eventually([&] {
        for (const auto& e : entries())
            if (e.value("MESSAGE", "")
                    .find("UBB_FPGA_0V72_VR_STATUS abnormal power change.") !=
                std::string::npos)
                return true;
        return false;
    }));
    EXPECT_EQ(1U, lines("readVorelSensor:Changed Sensor "
                        "UBB_FPGA_0V72_VR_STATUS New value 4096 old Value  "
                        "2048")
                      .size());
    set("Value", "d", "2048"); // gaining it again says nothing
    ASSERT_TRUE(eventually([&] { return client_.value(status) == 2048; }));
    // Searches for the shorter text, so a line for the way back from 4096 to 2048 would make it
    // two.
    EXPECT_EQ(1U, lines("readVorelSensor:Changed Sensor").size());
}

TEST_F(BootedBoard, LowBoundsWaitForBasePower)
{
    powerOff();
    start();
    const std::string front =
        std::string(sensors) + "/temperature/UBB_TEMP_FRONT";
    ASSERT_TRUE(sendUntil(true, true, [&] { return hasValueTest(front); }));
    // The bound goes in before the test value, so that 10 meets a low bound of 20 from the start.
    for (const auto& [name, type, value] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {warningIface, "WarningLow", "20"}})
    {
        auto r =
            busctl({"set-property", service, front, name, type, "d", value});
        ASSERT_EQ(0, r.exitCode) << r.output;
    }
    busctl(
        {"set-property", service, front, valueTestIface, "Value", "d", "10"});
    busctl({"set-property", service, front, valueTestIface, "Enable", "b",
            "true"});
    ASSERT_TRUE(eventually([&] { return client_.value(front) == 10.0; }));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(1.0, client_.status(front)); // ignored while base power is off

    powerOn();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(1.0, client_.status(front)); // nothing until the value changes
    // 9 is below 20 just as 10 was, but it is a change, and that triggers the comparison, now with
    // power on.
    busctl({"set-property", service, front, valueTestIface, "Value", "d", "9"});
    EXPECT_TRUE(eventually([&] { return client_.status(front) == 2.0; }));
}

TEST_F(BootedBoard, BoundWritesFromRootOnly)
{
    start();
    ASSERT_TRUE(eventually(allBooted, 120s));
    ASSERT_TRUE(eventually([&] { return client_.status(die3) == 1.0; }, 60s));
    auto refused = common::process::run(
        asNobody({"busctl", "--system", "--timeout=5", "set-property", service,
                  die3, warningIface, "WarningHigh", "d", "-1"}));
    EXPECT_NE(0, refused.exitCode);
    EXPECT_EQ(80.0, client_.get(die3, warningIface, "WarningHigh"));

    auto r = busctl({"set-property", service, die3, warningIface, "WarningHigh",
                     "d", "50"});
    ASSERT_EQ(0, r.exitCode) << r.output;
    EXPECT_EQ(50.0, client_.get(die3, warningIface, "WarningHigh"));
    // A lowered bound alone raises nothing; the comparison is made when a new value comes in, here
    // 57 against 50.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(1.0, client_.status(die3)); // not before the value changes
    ubbsim::control("gpu 3 set die_temp 57");
    EXPECT_TRUE(eventually([&] { return client_.status(die3) == 2.0; }));
}

TEST_F(BootedBoard, ABadConfigurationFileLeavesTheOthers)
{
    json common = readJson(commonFile);
    // The number 7 in place of a text spoils this one entry; the JSON itself stays valid.
    common["GPU_2_DIE_TEMP"]["Subdir"] = 7;
    writeFile(commonFile, common.dump());
    start();
    EXPECT_TRUE(eventually([&] {
        return !lines(commonFile +
                      ": GPU_2_DIE_TEMP skipped, Subdir is not a string")
                    .empty();
    }));
    // Checked after the journal line, so the absence is a result of the skip and not of a daemon
    // still starting.
    EXPECT_EQ(-999.0, client_.state(std::string(sensors) +
                                    "/temperature/GPU_2_DIE_TEMP"));
    EXPECT_NE(-999.0, client_.state(die3));
    EXPECT_TRUE(daemon_->running());
}

// A file nested far deeper than any sensor file is refused whole, as a file
// that is not JSON is; the daemon goes on with the other files.
TEST_F(BootedBoard, ADeeplyNestedFileIsRefusedWithItsLine)
{
    // The brackets are balanced and the braces below close, so the text is well-formed JSON; the
    // 200000 levels of nesting are the only reason to refuse it.
    const std::string deep =
        std::string(200000, '[') + std::string(200000, ']');
    writeFile(commonFile,
              R"({"GPU_1_DIE_TEMP": {"Threshold": {"Fatal": )" + deep + "}}}");
    start();
    EXPECT_TRUE(eventually([&] {
        return !lines("config readings JSON parser failure. FILENAME = " +
                      commonFile)
                    .empty();
    }));
    EXPECT_TRUE(daemon_->running());
    EXPECT_EQ(-999.0, client_.state(std::string(sensors) +
                                    "/temperature/GPU_1_DIE_TEMP"));
    // UBB_POWER comes from the UBB file, so its presence shows that a file read after the refused
    // one was still loaded.
    EXPECT_NE(-999.0, client_.state(std::string(sensors) + "/power/UBB_POWER"));
}

TEST_F(BootedBoard, ANameInTwoFilesKeepsTheFirstObject)
{
    // UBB_POWER of the UBB file (power/) also in the common file, read first.
    json common = readJson(commonFile);
    common["UBB_POWER"] = {{"Subdir", "temperature/"}};
    writeFile(commonFile, common.dump());
    start();
    // The two paths differ in their subdir only, which shows whose entry won: temperature/ from
    // the common file, not power/.
    EXPECT_NE(-999.0,
              client_.state(std::string(sensors) + "/temperature/UBB_POWER"));
    EXPECT_EQ(-999.0, client_.state(std::string(sensors) + "/power/UBB_POWER"));
}

TEST_F(BootedBoard, ProductNamesTheUbbFile)
{
    struct Case
    {
        std::string productName;
        std::string file;
    };
    const std::string ubbDir = "/var/lib/images/A/vr-bundle/UBBVRx1";
    // The text between UBB and Baseboard names the file, blank included, as in QZ755 AC. QZ999 has
    // no file of its own and falls back to that of QZ750.
    const Case cases[] = {
        {"UBB QZ755 AC Baseboard", ubbDir + "/ubb_vorel_config_QZ755 AC.json"},
        {"UBB QZ999 Baseboard", ubbDir + "/ubb_vorel_config_QZ750.json"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.productName);
        ubbsim::control("fru 14 0x50 set product_name " + c.productName);
        auto r = busctl({"call", "xyz.openbmc_project.FruDevice",
                         "/xyz/openbmc_project/FruDevice",
                         "xyz.openbmc_project.FruDeviceManager", "ReScan"});
        ASSERT_EQ(0, r.exitCode) << r.output;
        // The first case needs a file of its name, made here from that of QZ750. The second case
        // uses that source itself, which cannot be copied onto itself.
        if (c.file != ubbDir + "/ubb_vorel_config_QZ750.json")
        {
            std::filesystem::copy_file(
                ubbDir + "/ubb_vorel_config_QZ750.json", c.file,
                std::filesystem::copy_options::overwrite_existing);
        }
        start();
        EXPECT_TRUE(eventually(
            [&] { return !lines("UBB Sensor Config: " + c.file).empty(); }));
        // The file is chosen at start, so each case needs a daemon of its own.
        daemon_.reset();
    }
    // The board and the image folder outlast the test, so the product name is set back and the
    // copied file removed for whatever runs next.
    ubbsim::control("fru 14 0x50 set product_name UBB QZ700X Baseboard");
    busctl({"call", "xyz.openbmc_project.FruDevice",
            "/xyz/openbmc_project/FruDevice",
            "xyz.openbmc_project.FruDeviceManager", "ReScan"});
    std::filesystem::remove(ubbDir + "/ubb_vorel_config_QZ755 AC.json");
}

} // namespace
