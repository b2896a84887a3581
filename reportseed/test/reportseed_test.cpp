// reportseed on the simulated board: the board-ready line, the default
// reports on the telemetry stand-in, the boot-ready entry in the journal.

#include "board_test.hpp"
#include "control_client.hpp"
#include "process.hpp"

#include <nlohmann/json.hpp>

#include <poll.h>
#include <sdbus-c++/sdbus-c++.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace
{

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_board::Daemon;

// The order counts: expectedCalls() lists the calls in it, the first test pairs each id with its
// metric list by index, and the fault cases take ids[0] for the memory report.
const std::vector<std::string> ids{"OAM_MemoryMetrics_0",
                                   "OAM_ProcessorMetrics_0",
                                   "PlatformSensorsMetrics_0", "All"};
constexpr const char* telemetry = "xyz.openbmc_project.Telemetry";
constexpr const char* reportsPath = "/xyz/openbmc_project/Telemetry/Reports";
// Factor handed to the program under test and used again in the lower bounds on its run time. A
// wait of 30 shrinks to 30 * 0.002 = 0.06 s. std::to_string() writes six decimals, so a factor
// below about 0.000001 would reach the program as zero.
constexpr double timeScale = 0.002;

// ---- the telemetry stand-in ------------------------------------------------

using Metric =
    sdbus::Struct<sdbus::ObjectPath, std::string, std::string, std::string>;

// Telemetry::args() fills this by position, so the fields must stay in the order in which it reads
// the properties.
struct ReportArgs
{
    std::string name;
    std::string reportingType;
    bool emitsReadingsUpdate;
    bool logToMetricReportsCollection;
    uint64_t interval;
    // Compared as a vector, so the order of the metrics is checked as well as their content.
    std::vector<Metric> metrics;
};

class Telemetry
{
  public:
    // The proxy borrows the connection by reference, so bus_ has to exist before control_ is made
    // and has to outlive it.
    Telemetry() :
        bus_(sdbus::createSystemBusConnection()),
        control_(sdbus::createProxy(*bus_, telemetry,
                                    "/xyz/openbmc_project/Telemetry"))
    {}

    void reset()
    {
        control("Reset");
    }
    // n is how many AddReport calls to turn down. The tests pass 1 for a single failure and
    // 0xffffffff for a failure that outlasts the 80 attempts of a run.
    void rejectAddReports(uint32_t n)
    {
        control("RejectAddReports", n);
    }
    void denyDeletes(bool deny)
    {
        control("DenyDeletes", deny);
    }
    void replyNonString(uint32_t n)
    {
        control("ReplyNonString", n);
    }

    // (member, report) of every call since the last reset.
    std::vector<std::string> calls()
    {
        std::vector<sdbus::Struct<std::string, std::string>> calls;
        control_->callMethod("Calls")
            .onInterface(controlInterface)
            .withTimeout(5s)
            .storeResultsTo(calls);
        std::vector<std::string> out;
        for (const auto& c : calls)
        {
            // One space joins the two parts, the same form expectedCalls() builds, so whole
            // vectors of strings can be compared.
            out.push_back(c.get<0>() + " " + c.get<1>());
        }
        return out;
    }

    // Puts a report in place ahead of a run, so that the run has something to delete. sdbus-c++
    // derives the D-Bus signature from the C++ argument types, hence the spelled-out uint64_t{0}
    // and empty metric vector: a bare 0 would be sent as a 32-bit integer and change the
    // signature.
    void add(const std::string& id)
    {
        // The value is not used, but storing it makes the call check that the reply holds a
        // string.
        std::string reply;
        sdbus::createProxy(*bus_, telemetry, reportsPath)
            ->callMethod("AddReport")
            .onInterface("xyz.openbmc_project.Telemetry.ReportManager")
            .withTimeout(5s)
            .withArguments("TelemetryService/" + id, std::string("OnRequest"),
                           true, true, uint64_t{0}, std::vector<Metric>{})
            .storeResultsTo(reply);
    }

    // Presence is judged by reading the six properties through args(). An sdbus::Error of whatever
    // kind, a timeout included, counts as absent.
    bool exists(const std::string& id)
    {
        try
        {
            (void)args(id);
            return true;
        }
        catch (const sdbus::Error&)
        {
            return false;
        }
    }

    // Reads one report property by property from its object path, which is reportsPath plus the
    // report's name. Throws sdbus::Error if a Get fails or a property has another type than
    // expected.
    ReportArgs args(const std::string& id)
    {
        auto report = sdbus::createProxy(*bus_, telemetry,
                                         std::string(reportsPath) +
                                             "/TelemetryService/" + id);
        // The variant keeps the D-Bus type it arrived with, so the caller has to ask for exactly
        // that type.
        const auto get = [&](const char* property) {
            sdbus::Variant v;
            report->callMethod("Get")
                .onInterface("org.freedesktop.DBus.Properties")
                .withTimeout(5s)
                .withArguments(
                    std::string("xyz.openbmc_project.Telemetry.Report"),
                    std::string(property))
                .storeResultsTo(v);
            return v;
        };
        // A braced list is evaluated left to right, so the Gets go out in this order and land in
        // the fields of ReportArgs in the same order.
        return {get("Name").get<std::string>(),
                get("ReportingType").get<std::string>(),
                get("EmitsReadingsUpdate").get<bool>(),
                get("LogToMetricReportsCollection").get<bool>(),
                get("Interval").get<uint64_t>(),
                get("ReadingParameters").get<std::vector<Metric>>()};
    }

  private:
    static constexpr const char* controlInterface =
        "xyz.openbmc_project.Telemetry.StandinControl";

    // Nothing is stored here, so sdbus-c++ sends the call when the temporary invoker is destroyed
    // at the end of the statement, and still waits for the reply. The argument types decide the
    // signature: callers pass uint32_t or bool, and Reset passes none.
    template <typename... Args>
    void control(const char* method, Args... args)
    {
        control_->callMethod(method)
            .onInterface(controlInterface)
            .withTimeout(5s)
            .withArguments(args...);
    }

    // Declared before control_ on purpose: members are built in this order and destroyed in
    // reverse, so the proxy goes before the connection it uses.
    std::unique_ptr<sdbus::IConnection> bus_;
    std::unique_ptr<sdbus::IProxy> control_;
};

// ---- the board's sensor configuration -------------------------------------

const std::string oamDir = "/var/lib/images/A/vr-bundle/reportseed-oam";
// This folder and oamDir reach the program through bootwright's VR_CONFIG_DIR properties, while
// the common and retimer files below have fixed paths.
const std::string ubbDir = "/var/lib/images/A/vr-bundle/reportseed-ubb";
// The constants of one file are initialised from top to bottom, so the paths built from oamDir and
// ubbDir must stay below them.
const std::string oamFile = oamDir + "/oam_vorel_config.json";
const std::string ubbFile = ubbDir + "/ubb_vorel_config_QZ750.json";
const std::string commonFile = "/var/lib/bootwright/common_vorel_config.json";
const std::string retimerFile = "/etc/retimerMon/retimer_config.json";

// Leaves a regular file with exactly this text, whatever stood at the path before.
void writeFile(const std::string& path, const std::string& text)
{
    // remove_all() also takes away a directory. The case that turns the OAM file into one would
    // otherwise block later cases, because a stream cannot open a directory for writing.
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(
        std::filesystem::path(path).parent_path());
    // The temporary stream is flushed and closed at the end of the statement, so the program
    // started next reads the complete text.
    std::ofstream(path) << text;
}

// One VR rail on each OAM, two UBB sensors, three common and two retimer
// sensors.
void writeSmallBoardConfig()
{
    // This single key yields sixteen sensors: a temperature and a derived status sensor for each
    // of the eight OAMs, as listed in oamMetrics.
    writeFile(oamFile, R"({"VDD18_VR_TEMP": {"Subdir": "temperature/",
                                             "Frequency": 1}})");
    writeFile(ubbFile, R"({"UBB_POWER": {"Subdir": "power/"},
                           "IBC_TEMP": {"Subdir": "temperature/"}})");
    // The keys are written out of order on purpose or not, but the sensors come out in byte order:
    // GPU_0_MEMORY_TEMP, GPU_0_TEMP, UBB_INLET_TEMP.
    writeFile(commonFile, R"({"UBB_INLET_TEMP": {"Subdir": "temperature/"},
                              "GPU_0_TEMP": {"Subdir": "temperature/"},
                              "GPU_0_MEMORY_TEMP": {"Subdir": "temperature/"}})");
    writeFile(retimerFile, R"({"RETIMER_MAX_TEMP": {"Subdir": "temperature/",
                                                    "Type": 0, "Num": 8},
                               "RETIMER_0_TEMP": {"Subdir": "temperature/",
                                                  "Type": 0, "Num": 0}})");
}

// Builds one expected metric. The chassis is passed in because it is not simply the start of the
// name: GPU_0_TEMP belongs to OAM_0, IBC_TEMP to UBB and RETIMER_MAX_TEMP to RETIMER_0.
Metric m(const std::string& kind, const std::string& name,
         const std::string& chassis)
{
    return {
        sdbus::ObjectPath("/xyz/openbmc_project/sensors/" + kind + "/" + name),
        "SINGLE", "Platform_Sensor_reading",
        "/redfish/v1/Chassis/" + chassis + "/Sensors/" + name + "/Reading"};
}

// GPU_0_MEMORY_TEMP comes from the common file, so this report has no metric left once that file
// is unusable.
const std::vector<Metric> memoryMetrics{
    m("temperature", "GPU_0_MEMORY_TEMP", "OAM_0"),
};
// Grouped by sensor, then by OAM: eight temperatures first, then the eight status sensors, which
// have no key in the file and are derived from the rail VDD18_VR.
const std::vector<Metric> oamMetrics{
    m("temperature", "OAM_0_VDD18_VR_TEMP", "OAM_0"),
    m("temperature", "OAM_1_VDD18_VR_TEMP", "OAM_1"),
    m("temperature", "OAM_2_VDD18_VR_TEMP", "OAM_2"),
    m("temperature", "OAM_3_VDD18_VR_TEMP", "OAM_3"),
    m("temperature", "OAM_4_VDD18_VR_TEMP", "OAM_4"),
    m("temperature", "OAM_5_VDD18_VR_TEMP", "OAM_5"),
    m("temperature", "OAM_6_VDD18_VR_TEMP", "OAM_6"),
    m("temperature", "OAM_7_VDD18_VR_TEMP", "OAM_7"),
    m("status", "OAM_0_VDD18_VR_STATUS", "OAM_0"),
    m("status", "OAM_1_VDD18_VR_STATUS", "OAM_1"),
    m("status", "OAM_2_VDD18_VR_STATUS", "OAM_2"),
    m("status", "OAM_3_VDD18_VR_STATUS", "OAM_3"),
    m("status", "OAM_4_VDD18_VR_STATUS", "OAM_4"),
    m("status", "OAM_5_VDD18_VR_STATUS", "OAM_5"),
    m("status", "OAM_6_VDD18_VR_STATUS", "OAM_6"),
    m("status", "OAM_7_VDD18_VR_STATUS", "OAM_7"),
};
const Metric ibcTemp = m("temperature", "IBC_TEMP", "UBB");
const Metric ubbPower = m("power", "UBB_POWER", "UBB");
const Metric gpuTemp = m("temperature", "GPU_0_TEMP", "OAM_0");
const Metric inletTemp = m("temperature", "UBB_INLET_TEMP", "UBB");
const Metric retimer0 = m("temperature", "RETIMER_0_TEMP", "RETIMER_0");
const Metric retimerMax = m("temperature", "RETIMER_MAX_TEMP", "RETIMER_0");

// The first vector is taken by value, so the shared constants stay as they are. T is deduced from
// it alone when the second argument is a braced list, which is what lets the calls below pass
// {ibcTemp, gpuTemp}.
template <typename T>
std::vector<T> concat(std::vector<T> a, const std::vector<T>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The sixteen OAM sensors plus one from the UBB file and one from the common file. The memory
// temperature and the retimers are left out.
const std::vector<Metric> processorMetrics =
    concat(oamMetrics, {ibcTemp, gpuTemp});
// IBC_TEMP appears here and in processorMetrics, as one sensor may belong to several reports.
const std::vector<Metric> platformMetrics{ibcTemp, ubbPower, inletTemp,
                                          retimer0, retimerMax};
// The full list in file order, OAM, UBB, common, retimer, and byte order of the keys within a
// file: 16 + 2 + 3 + 2 = 23 metrics. The other lists keep this relative order.
const std::vector<Metric> allMetrics =
    concat(oamMetrics, {ibcTemp, ubbPower, memoryMetrics[0], gpuTemp, inletTemp,
                        retimer0, retimerMax});

// ---- the program and the board --------------------------------------------

struct SeedRun
{
    int exitCode = -1;
    std::string output;
    std::chrono::duration<double> took{};
};

// Runs the program once to its end and returns its exit code, output and duration. The scale
// factor goes in through the environment.
SeedRun runReportseed()
{
    common::process::Options options;
    options.searchPath = false;
    options.env = {"UBB_TIME_SCALE=" + std::to_string(timeScale)};
    // The time covers process start and exit as well as the program's waits, so the tests can use
    // it for lower bounds but not for exact values.
    const auto start = std::chrono::steady_clock::now();
    const auto r = common::process::run(
        {testing_board::buildPath("reportseed/reportseed")}, options);
    SeedRun run;
    run.took = std::chrono::steady_clock::now() - start;
    // Follows the shell's convention for a process ended by a signal: signal 11 gives 139. A crash
    // thus cannot pass for exit code 0.
    run.exitCode = r.exited ? r.exitCode : 128 + r.signal;
    run.output = r.output;
    return run;
}

// Gives a total, which may include entries of earlier runs, so callers take the count before a run
// and compare the difference.
size_t bootReadyEntries()
{
    return testing_board::journal({"MESSAGE=SMC boot ready.",
                                   "REDFISH_MESSAGE_ID=OpenBMC.0.2.0.SMCBoot"})
        .size();
}

// Polls every 20 ms. The condition is tested before the clock, so it gets at least one try even
// with a zero timeout, and a condition met late but before the next clock check still counts as
// success.
bool waitFor(const std::function<bool()>& done,
             std::chrono::milliseconds timeout = 60s)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done())
    {
        if (std::chrono::steady_clock::now() > end)
        {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// A control session of its own with the board: a line it requests stays
// held until the session ends, and a line it watches reports its edges.
class ControlSession
{
  public:
    ControlSession()
    {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // snprintf() keeps the path within sun_path and ends it with a zero byte.
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s",
                      "/run/ubbsim/control.sock");
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) !=
            0)
        {
            throw std::runtime_error("no board control socket");
        }
    }
    ~ControlSession()
    {
        ::close(fd_);
    }
    // The destructor closes the descriptor. A copy would close it a second time and end the
    // session, with its held lines, too early.
    ControlSession(const ControlSession&) = delete;
    ControlSession& operator=(const ControlSession&) = delete;

    // Sends one command and takes one reply line. Whatever the board sends after that line stays
    // in the socket for heard(). Blocks until a newline, the end of the stream or a read error.
    std::string request(const std::string& line)
    {
        const std::string text = line + "\n";
        (void)!::write(fd_, text.data(), text.size());
        return readLine();
    }

    // Whatever the board sent since, after giving it time to deliver.
    std::string heard()
    {
        std::string text;
        pollfd p{fd_, POLLIN, 0};
        // The 300 ms start anew after each read, so the loop ends at the first silence of that
        // length. A quiet board costs one full wait.
        while (::poll(&p, 1, 300) > 0)
        {
            char buf[256];
            const auto n = ::read(fd_, buf, sizeof buf);
            // A closed socket keeps polling as readable and reads zero bytes, so without this exit
            // the loop would not end.
            if (n <= 0)
            {
                break;
            }
            text.append(buf, static_cast<size_t>(n));
        }
        return text;
    }

  private:
    std::string readLine()
    {
        std::string line;
        char c = 0;
        // Reads byte by byte so that nothing past the newline is taken: an edge report that
        // follows the reply at once must be left for heard(). End of stream or an error returns
        // what has come so far, possibly an empty string.
        while (::read(fd_, &c, 1) == 1 && c != '\n')
        {
            line += c;
        }
        return line;
    }

    int fd_ = -1;
};

// Holds the daemons around the program under test. logkeeperd runs for both tests, while
// bootwright is the real daemon in the first test and a double under the same bus name in the
// second.
class ReportseedBoard : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ubbsim::control("line fault GPU_BASE_HMC_READY clear");
        startLogkeeperd();
        telemetry.reset();
        writeSmallBoardConfig();
        bootReadyBefore = bootReadyEntries();
    }

    void startLogkeeperd()
    {
        // The old daemon has to be gone before the new one is made. With the assignment alone the
        // right side would start first, while the old one still holds the bus name.
        logkeeperd.reset();
        logkeeperd = std::make_unique<Daemon>(std::vector<std::string>{
            testing_board::buildPath("logkeeperd/logkeeperd")});
        // A failed ASSERT leaves just this helper. When that happens during SetUp(), GoogleTest
        // does not run the test body.
        ASSERT_TRUE(logkeeperd->waitForName("xyz.openbmc_project.ZalvoLog"))
            << logkeeperd->output();
    }

    // The first argument picks how the double answers for VR_CONFIG_DIR: "folders" is followed by
    // the OAM and the UBB folder, while "absent", "number" and "error" stand alone.
    void startBootwrightDouble(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv{
            testing_board::buildPath("reportseed/test/bootwright-double")};
        argv.insert(argv.end(), args.begin(), args.end());
        // The daemon before it must let go of the name first.
        bootwright.reset();
        bootwright = std::make_unique<Daemon>(argv);
        ASSERT_TRUE(bootwright->waitForName("xyz.openbmc_project.Bootwright"))
            << bootwright->output();
    }

    // Checks both directions: a listed report must exist and an unlisted one must not. An empty
    // list therefore demands that none of the four exists.
    void expectReportsAdded(const std::vector<std::string>& added)
    {
        for (const auto& id : ids)
        {
            const bool expected =
                std::find(added.begin(), added.end(), id) != added.end();
            EXPECT_EQ(telemetry.exists(id), expected) << id;
        }
    }

    Telemetry telemetry;
    std::unique_ptr<Daemon> logkeeperd;
    std::unique_ptr<Daemon> bootwright;
    // Journal count before the test body, the base for the first test's check.
    size_t bootReadyBefore = 0;
};

std::vector<std::string> expectedCalls(const std::string& member,
                                       bool asPath = false)
{
    std::vector<std::string> out;
    for (const auto& id : ids)
    {
        out.push_back(member + " " +
                      (asPath ? std::string(reportsPath) + "/" : "") +
                      "TelemetryService/" + id);
    }
    return out;
}

// Runs the program twice against the real bootwright. The first run finds no reports and adds
// four; the second finds those four, deletes them and adds them again. The board-ready line has to
// stay high throughout.
TEST_F(ReportseedBoard, ReadyBoardGetsItsFourReportsTwice)
{
    ubbsim::control("line set GPU_BASE_PWR_EN 0");
    // bootwright reads the flash sides from the eROT before its VR step.
    Daemon busdock({testing_board::buildPath("busdock/busdock"), "-b", "15"});
    ASSERT_TRUE(busdock.waitForName("xyz.openbmc_project.MCTP.SMBus15"))
        << busdock.output();
    // bootwright gets a time scale of its own, five times that of the program under test, and the
    // wait below allows it 120 s.
    bootwright = std::make_unique<Daemon>(
        std::vector<std::string>{
            testing_board::buildPath("bootwright/bootwright")},
        std::vector<std::string>{"UBB_TIME_SCALE=0.01"});
    ASSERT_TRUE(bootwright->waitForName("xyz.openbmc_project.Bootwright"));
    // Its start-up VR step publishes the UBB folder; once that step is over
    // nothing at start-up writes the folders again.
    ASSERT_TRUE(waitFor(
        [this] {
            return bootwright->output().find("Leave Boot Critical Section") !=
                   std::string::npos;
        },
        120s))
        << bootwright->output();
    // Reading the folder back shows that the start-up step has published its own value, so the
    // folders set next replace it and not the other way round.
    EXPECT_EQ(
        testing_board::busctl({"get-property", "xyz.openbmc_project.Bootwright",
                               "/xyz/openbmc_project/Bootwright/VR_Info",
                               "xyz.openbmc_project.Bootwright.VR_Info.UBB",
                               "VR_CONFIG_DIR"})
            .output,
        "s \"/var/lib/images/A/vr-bundle/UBBVRx1\"\n");
    // The property sits on one interface per board, with the board's name as its last part. OAM_0
    // is enough for the OAMs, since the program reads the OAM folder from that interface.
    for (const auto& [board, dir] :
         {std::pair{"OAM_0", oamDir}, std::pair{"UBB", ubbDir}})
    {
        const auto r = testing_board::busctl(
            {"set-property", "xyz.openbmc_project.Bootwright",
             "/xyz/openbmc_project/Bootwright/VR_Info",
             std::string("xyz.openbmc_project.Bootwright.VR_Info.") + board,
             "VR_CONFIG_DIR", "s", dir});
        ASSERT_EQ(r.exitCode, 0) << r.output;
    }
    // The line must be high before the run. Otherwise a missing falling edge would prove nothing.
    ASSERT_EQ(ubbsim::control("line get GPU_BASE_HMC_READY"), "1");
    // Stays open over both runs, so that a short drop during either is reported even if the line
    // is high again at the end.
    ControlSession edges;
    ASSERT_EQ(edges.request("line watch GPU_BASE_HMC_READY falling"), "ok 1");

    const SeedRun first = runReportseed();
    EXPECT_EQ(first.exitCode, 0) << first.output;
    for (const auto& id : ids)
    {
        // The leading "] " closes the log prefix, so the text is matched from the start of the
        // message.
        EXPECT_THAT(first.output,
                    HasSubstr("] " + id +
                              " report already deleted or does not exist\n"));
        EXPECT_THAT(first.output,
                    HasSubstr("] Output: " + std::string(reportsPath) +
                              "/TelemetryService/" + id + "\n"));
        EXPECT_THAT(first.output,
                    HasSubstr("] " + id + " report added successfully\n"));
    }
    // A Delete of a report that does not exist never reaches the manager.
    EXPECT_EQ(telemetry.calls(), expectedCalls("AddReport"));
    // Same order as ids, because the loop below uses one index for both.
    const std::vector<Metric>* metrics[] = {&memoryMetrics, &processorMetrics,
                                            &platformMetrics, &allMetrics};
    for (size_t i = 0; i < ids.size(); ++i)
    {
        const ReportArgs a = telemetry.args(ids[i]);
        EXPECT_EQ(a.name, "TelemetryService/" + ids[i]);
        EXPECT_EQ(a.reportingType, "OnRequest");
        EXPECT_TRUE(a.emitsReadingsUpdate);
        EXPECT_TRUE(a.logToMetricReportsCollection);
        EXPECT_EQ(a.interval, 0U);
        EXPECT_EQ(a.metrics, *metrics[i]) << ids[i];
    }

    const size_t beforeSecond = telemetry.calls().size();
    const SeedRun second = runReportseed();
    EXPECT_EQ(second.exitCode, 0) << second.output;
    auto calls = telemetry.calls();
    calls.erase(calls.begin(),
                calls.begin() + static_cast<std::ptrdiff_t>(beforeSecond));
    // The four Deletes come before the first AddReport, eight calls in all. A program that deleted
    // and added report by report would fail here.
    EXPECT_EQ(calls, concat(expectedCalls("Delete", true),
                            expectedCalls("AddReport")));
    for (const auto& id : ids)
    {
        EXPECT_THAT(second.output,
                    HasSubstr("] " + id + " report deleted successfully\n"));
        EXPECT_THAT(second.output,
                    HasSubstr("] " + id + " report added successfully\n"));
    }

    // heard() waits 300 ms, which gives an edge at the very end of the second run time to arrive.
    EXPECT_EQ(edges.heard(), "") << "the board-ready line never fell";
    EXPECT_EQ(ubbsim::control("line get GPU_BASE_HMC_READY"), "1");
    // One entry per run: the second run logs boot ready again although the line was already high.
    EXPECT_EQ(bootReadyEntries(), bootReadyBefore + 2);
    // A time stamp in parentheses, then level, source file and source line in brackets, then a
    // message that is not empty. File names may hold lower-case letters and underscores only.
    const std::regex prefixed(
        R"(\(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\) \[(ERROR|WARNING|INFO) "[a-z_]+\.cpp":\d+\] .+)");
    std::istringstream lines(first.output + second.output);
    for (std::string line; std::getline(lines, line);)
    {
        // regex_match() needs the whole line to fit, so output that bypasses the program's log
        // format, such as a library's own message, fails the test.
        EXPECT_TRUE(std::regex_match(line, prefixed)) << line;
    }
    EXPECT_THAT(first.output, HasSubstr("[INFO \"main.cpp\":"));
    EXPECT_THAT(first.output,
                HasSubstr("] Set GPIO - GPU_BASE_HMC_READY output to high.\n"));
    EXPECT_THAT(first.output, HasSubstr("] Added the SMC boot Ready log\n"));
}

// One broken condition and what it may cost. The last three fields have defaults, so a case can
// stop after the list of reports.
struct FaultCase
{
    const char* situation;
    std::function<void()> setUp;
    std::vector<std::string> lines;
    // Ids of the reports that must exist after the run; the others must not.
    std::vector<std::string> added;
    bool bootReadyLogged = true;
    std::function<void(const SeedRun&)> check = nullptr;
    // Texts that must not appear, for telling two similar failures apart.
    std::vector<std::string> absentLines = {};
};

// Breaks one thing per case on an otherwise complete board. Bad input costs the sensors it
// describes, a missing daemon costs its own step, and a board-ready line that cannot be set stops
// the run before it calls telemetry.
TEST_F(ReportseedBoard, BadInputsAndFaultsCostOnlyWhatTheyTouch)
{
    const std::vector<std::string> all = ids;
    const std::vector<std::string> none;
    // Ends right before the error text, so a case can append the D-Bus error it expects.
    const std::string dbusGetFailed =
        "] failed to make a d-bus call get VR_CONFIG_DIR property fail, "
        "ERROR= ";
    const auto noTelemetryCall = [this](const SeedRun&) {
        EXPECT_TRUE(telemetry.calls().empty());
    };
    // Lives outside the case because the line must stay held after the case's setUp has returned,
    // until the program has run.
    std::unique_ptr<ControlSession> holder; // holds the line busy
    // Returns a function that keeps its own copy of the fault name, since it is called long after
    // this call has ended.
    const auto lineFault = [](const std::string& fault) {
        return [fault] {
            ubbsim::control("line fault GPU_BASE_HMC_READY " + fault);
        };
    };
    // Each case lists the situation, the fault, the expected log texts and the reports that
    // remain. Most input faults leave all four reports in place, because each still finds a sensor
    // in another file. The broken common file is different: it holds the memory report's only
    // sensor, so that report is dropped and the other three stay.
    const FaultCase cases[] = {
        {"OAM file missing",
         [] { std::filesystem::remove(oamFile); },
         {"] Could not find oam vorel config file: " + oamFile + " for OAM 0\n",
          "] Interface used xyz.openbmc_project.Bootwright.VR_Info.OAM_0\n",
          "] config JSON file not found.\n"},
         all},
        {"OAM file is a directory",
         [] {
             // The file has to go first, as a directory cannot be created over it. The program
             // then reports the directory the same way as a missing file.
             std::filesystem::remove(oamFile);
             std::filesystem::create_directories(oamFile);
         },
         {"] Could not find oam vorel config file: " + oamFile +
          " for OAM 0\n"},
         all},
        {"UBB file is not JSON",
         [] { writeFile(ubbFile, "{\"IBC_TEMP\": "); },
         {"] config readings JSON parser failure. FILENAME = " + ubbFile +
          "\n"},
         all},
        {"common file is a top-level array",
         [] { writeFile(commonFile, R"([{"GPU_0_MEMORY_TEMP": {}}])"); },
         {"[ERROR \"sensor_config.cpp\":",
          "] Config file " + commonFile + " holds no JSON object. Skipped.\n",
          "] Invalid report << OAM_MemoryMetrics_0. Report cannot be "
          "added.\n"},
         {"OAM_ProcessorMetrics_0", "PlatformSensorsMetrics_0", "All"}},
        {"retimer member is not an object",
         [] {
             // The retimer file stays valid JSON and one of its two members is usable, so the bad
             // member is skipped by itself.
             writeFile(retimerFile,
                       R"({"RETIMER_0_TEMP": "temperature/",
                           "RETIMER_MAX_TEMP": {"Subdir": "temperature/"}})");
         },
         {"] Sensor RETIMER_0_TEMP of " + retimerFile +
          " has no string Subdir. Skipped.\n"},
         all},
        {"UBB Subdir is a number",
         [] {
             writeFile(ubbFile, R"({"IBC_TEMP": {"Subdir": 5},
                                    "UBB_POWER": {"Subdir": "power/"}})");
         },
         {"] Sensor IBC_TEMP of " + ubbFile +
          " has no string Subdir. "
          "Skipped.\n"},
         all},
        {"UBB Subdir names no sensor kind",
         [] {
             // "temp/" is a string and passes the first check, but no sensor path can be built
             // from it. This gives another message than the numeric Subdir above.
             writeFile(ubbFile, R"({"IBC_TEMP": {"Subdir": "temp/"},
                                    "UBB_POWER": {"Subdir": "power/"}})");
         },
         {"] Invalid subdir temp/. Cannot get dbus object path.\n"},
         all,
         true,
         [this](const SeedRun&) {
             // The fault may remove just this sensor: 22 of the 23 metrics have to be left, in
             // unchanged order.
             auto expected = allMetrics;
             expected.erase(
                 std::find(expected.begin(), expected.end(), ibcTemp));
             EXPECT_EQ(telemetry.args("All").metrics, expected);
         }},
        {"VR_CONFIG_DIR is no property of bootwright",
         [this] { startBootwrightDouble({"absent"}); },
         {dbusGetFailed,
          "] Could not find oam vorel config file: /oam_vorel_config.json "
          "for OAM 0\n",
          "] Could not find ubb vorel config file: "
          "/ubb_vorel_config_QZ750.json for UBB \n",
          "] Interface used xyz.openbmc_project.Bootwright.VR_Info.UBB\n"},
         all},
        {"VR_CONFIG_DIR is a number",
         [this] { startBootwrightDouble({"number"}); },
         {"] Could not find oam vorel config file: /oam_vorel_config.json "
          "for OAM 0\n"},
         all,
         true,
         nullptr,
         {dbusGetFailed}},
        {"VR_CONFIG_DIR read fails",
         [this] { startBootwrightDouble({"error"}); },
         {dbusGetFailed + "[org.freedesktop.DBus.Error.AccessDenied] not now\n",
          "] Could not find ubb vorel config file: "
          "/ubb_vorel_config_QZ750.json for UBB \n"},
         all},
        {"bootwright absent",
         [this] { bootwright.reset(); },
         {dbusGetFailed + "[org.freedesktop.DBus.Error.ServiceUnknown]"},
         all},
        {"Deletes denied",
         [this] {
             // The report has to be there beforehand, as a Delete of a report that does not exist
             // does not reach the manager. It survives the denied Delete, so the later AddReport
             // fails 20 times, yet the report still counts as present at the end.
             telemetry.add(ids[0]);
             telemetry.denyDeletes(true);
         },
         {"[ERROR \"reports.cpp\":",
          "] Error calling Delete for OAM_MemoryMetrics_0: "
          "[org.freedesktop.DBus.Error.AccessDenied] deleting reports is not "
          "allowed\n",
          "] All report already deleted or does not exist\n",
          "] Failed to add report 'OAM_MemoryMetrics_0' after 20 attempts.\n"},
         all,
         true,
         [this](const SeedRun& run) {
             EXPECT_EQ(
                 testing_board::occurrences(run.output, "Error calling Delete"),
                 1U);
             const auto calls = telemetry.calls();
             EXPECT_EQ(std::count(calls.begin(), calls.end(),
                                  "Delete " + std::string(reportsPath) +
                                      "/TelemetryService/" + ids[0]),
                       1);
         }},
        {"AddReport rejected once",
         [this] { telemetry.rejectAddReports(1); },
         {"] Error calling AddReport for OAM_MemoryMetrics_0 (attempt 1/20): "
          "[org.freedesktop.DBus.Error.Failed] report manager busy\n",
          "] Output: " + std::string(reportsPath) +
              "/TelemetryService/OAM_MemoryMetrics_0\n",
          "] OAM_MemoryMetrics_0 report added successfully\n"},
         all,
         true,
         [](const SeedRun& run) {
             // A single failed attempt over all reports: the memory report gets through on its
             // second try and the other three on their first.
             EXPECT_EQ(testing_board::occurrences(run.output, "(attempt "), 1U);
             // One wait of 10 per run plus one of 30 before the second attempt: 40 * 0.002 = 0.08
             // s at least.
             EXPECT_GE(run.took.count(), (10 + 30) * timeScale);
         }},
        {"AddReport rejected always",
         [this] { telemetry.rejectAddReports(0xffffffff); },
         {"] Error calling AddReport for All (attempt 20/20): ",
          "] Failed to add report 'OAM_MemoryMetrics_0' after 20 attempts.\n",
          "] Failed to add report 'OAM_ProcessorMetrics_0' after 20 "
          "attempts.\n",
          "] Failed to add report 'PlatformSensorsMetrics_0' after 20 "
          "attempts.\n",
          "] Failed to add report 'All' after 20 attempts.\n"},
         none,
         true,
         [this](const SeedRun& run) {
             for (const auto& id : ids)
             {
                 // Counted per report, so a total of 80 cannot hide one report with more attempts
                 // and another with fewer.
                 EXPECT_EQ(testing_board::occurrences(run.output,
                                                      "AddReport for " + id +
                                                          " (attempt "),
                           20U);
             }
             EXPECT_EQ(telemetry.calls().size(), 80U);
             // Twenty attempts have 19 pauses between them, for each of four reports: 10 + 4 * 19
             // * 30 = 2290, times 0.002 gives 4.58 s at least.
             EXPECT_GE(run.took.count(), (10 + 4 * 19 * 30) * timeScale);
         }},
        {"AddReport replies a number",
         [this] { telemetry.replyNonString(1); },
         {"] Error calling AddReport for OAM_MemoryMetrics_0 (attempt 1/20): ",
          "] OAM_MemoryMetrics_0 report added successfully\n"},
         all,
         true,
         [](const SeedRun& run) {
             // A reply of the wrong type counts as a failed attempt, and the next attempt
             // succeeds.
             EXPECT_EQ(testing_board::occurrences(run.output, "(attempt "), 1U);
         }},
        {"logkeeperd gone",
         [this] { logkeeperd.reset(); },
         {"] Failed to add the SMC boot Ready log: "
          "[org.freedesktop.DBus.Error.ServiceUnknown]"},
         all,
         false},
        {"board-ready line absent",
         lineFault("absent"),
         {"[WARNING \"board_ready.cpp\":",
          "] Failed to find the GPU_BASE_HMC_READY line.\n",
          "[ERROR \"main.cpp\":",
          "] Failed to set GPIO - GPU_BASE_HMC_READY output to high.\n"},
         none,
         false,
         noTelemetryCall},
        {"board-ready line request fails",
         lineFault("request-fail"),
         {"] Error setting gpio as Output: GPU_BASE_HMC_READY",
          "] Failed to set GPIO - GPU_BASE_HMC_READY output to high.\n"},
         none,
         false,
         noTelemetryCall},
        {"board-ready line busy",
         [&holder] {
             // A session of its own is needed because the line is held for as long as the session
             // that requested it.
             holder = std::make_unique<ControlSession>();
             ASSERT_EQ(holder->request("line request GPU_BASE_HMC_READY other"),
                       "ok");
         },
         {"] Error setting gpio as Output: GPU_BASE_HMC_READY",
          "] Failed to set GPIO - GPU_BASE_HMC_READY output to high.\n"},
         none,
         false,
         [&](const SeedRun& run) {
             noTelemetryCall(run);
             // Ends the session and with it the hold on the line. Clearing line faults at the
             // start of a case does not end a session.
             holder.reset();
         }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.situation);
        // From here to setUp() the board is made whole again, so that a case does not inherit the
        // fault of the one before.
        ubbsim::control("line fault GPU_BASE_HMC_READY clear");
        telemetry.reset();
        writeSmallBoardConfig();
        // Restarted just when needed, that is, after the case that stops logkeeperd.
        if (!logkeeperd || !logkeeperd->running())
        {
            startLogkeeperd();
        }
        // Restarted for each case, since an earlier one may have left the double in another mode
        // or stopped it.
        startBootwrightDouble({"folders", oamDir, ubbDir});
        const size_t entriesBefore = bootReadyEntries();
        // Runs last, so that the fault is not undone by the steps above.
        c.setUp();

        const SeedRun run = runReportseed();
        // The program ends with 0 in the fault cases too. What went wrong shows in its log, the
        // reports and the journal. EXPECT lets the loop go on to the next case.
        EXPECT_EQ(run.exitCode, 0);
        for (const auto& line : c.lines)
        {
            EXPECT_THAT(run.output, HasSubstr(line));
        }
        for (const auto& line : c.absentLines)
        {
            EXPECT_THAT(run.output, Not(HasSubstr(line)));
        }
        expectReportsAdded(c.added);
        EXPECT_EQ(bootReadyEntries(),
                  entriesBefore + (c.bootReadyLogged ? 1 : 0));
        if (c.check)
        {
            c.check(run);
        }
        // HasFailure() covers the whole test so far, so once a case has failed, the output of the
        // cases after it is printed as well.
        if (::testing::Test::HasFailure())
        {
            std::cout << c.situation << ":\n" << run.output;
        }
    }
}

} // namespace
