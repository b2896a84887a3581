// wellnessd on the simulated board (serve-board with bootwright, the board
// held in standby at first, a scaled clock): each test starts its own
// wellnessd, and the sensor table stand-in where sensorwatchd's and
// gpumetricd's objects must say what a case needs.  Observed as a user
// would: busctl, the daemon's console lines, the journal, ubbsim's state.

#include "board_test.hpp"
#include "control_client.hpp"
#include "process.hpp"
#include "wellness_board.hpp"

#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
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
using namespace wellness_test;

// Must agree with the settings file on the board: the tests look for peer in ping's arguments, and
// take local off usb0 and put it back.
const std::string peer = "10.31.0.1"; // the shipped settings
const std::string local = "10.31.0.2";

// Signals from wellnessd's name, in order: member, path, property names.
class SignalRecorder
{
  public:
    // names is filled for PropertiesChanged alone and stays empty for other members. For
    // InterfacesAdded, path is the added object and not the sender of the signal.
    struct Seen
    {
        std::string member;
        std::string path;
        std::vector<std::string> names;
    };

    // The match is added before the loop thread starts. A test creates the recorder before it
    // starts wellnessd, otherwise the registration signals would be gone before anyone listens.
    SignalRecorder() : bus_(sdbus::createSystemBusConnection())
    {
        slot_ = bus_->addMatch(
            "type='signal',sender='" + service + "'",
            [this](sdbus::Message& m) {
                Seen seen{m.getMemberName(), m.getPath(), {}};
                if (seen.member == "PropertiesChanged")
                {
                    std::string interface;
                    std::map<std::string, sdbus::Variant> changed;
                    m >> interface >> changed;
                    // The map sorts its keys, so names within one signal come out alphabetically
                    // and not in the order they were sent. The order between signals is kept.
                    for (const auto& [name, value] : changed)
                    {
                        seen.names.push_back(name);
                    }
                }
                else if (seen.member == "InterfacesAdded")
                {
                    // InterfacesAdded comes from the object manager's own path; the object it
                    // speaks of is the first argument, so that one replaces the path taken from
                    // the message.
                    sdbus::ObjectPath path;
                    m >> path;
                    seen.path = path;
                }
                // The handler runs on the connection's loop thread while the test reads from its
                // own, so both sides take lock_.
                std::lock_guard guard(lock_);
                seen_.push_back(std::move(seen));
            });
        bus_->enterEventLoopAsync();
    }
    // Stops the loop before the members go. seen_ and lock_ are destroyed ahead of bus_, and a
    // late signal would otherwise reach a handler whose data no longer exists.
    ~SignalRecorder()
    {
        bus_->leaveEventLoop();
    }

    // Returns a copy, so the caller can walk through it while further signals arrive.
    std::vector<Seen> seen()
    {
        std::lock_guard guard(lock_);
        return seen_;
    }

  private:
    std::unique_ptr<sdbus::IConnection> bus_;
    sdbus::Slot slot_;
    std::mutex lock_;
    std::vector<Seen> seen_;
};

// The objects in registration order, with their properties and types.
struct Expected
{
    std::string path;
    std::string interface;
    // Pairs of property name and D-Bus type signature, such as "u" for uint32, "b" for boolean and
    // "s" for string, in the order in which the daemon registers them.
    std::vector<std::pair<std::string, std::string>> properties;
};

// The reference for the whole bus surface: 8 single objects, 8 OAM healths, 8 GPU power caps and 5
// more make 29. Order matters as much as content, because the standby test compares the start-up
// signals with this list one by one. An object or property added to the daemon needs its entry
// here at the same place.
std::vector<Expected> expectedObjects()
{
    std::vector<Expected> objects = {
        {sensors + "SYSTEM_HEALTH",
         dbusIntf,
         {{"ConsolidatedhealthofUBB", "u"}}},
        {sensors + "LOG_ALERT",
         dbusIntf,
         {{"LOG_ALERT", "b"},
          {"NEW_MEMORY_EVENT_ID", "u"},
          {"NEW_CRITICAL_EVENT_ID", "u"}}},
        {sensors + "LOG_ALERT_CLEAR", dbusIntf, {{"LOG_ALERT_CLEAR", "u"}}},
        {sensors + "VNIC_HEALTH", dbusIntf, {{"SMCVNICStatus", "u"}}},
        {sensors + "SMC_HEALTH", dbusIntf, {{"SMCStatus", "b"}}},
        {sensors + "SMC_RESET",
         dbusIntf,
         {{"VNICReset", "b"}, {"SMCReset", "b"}, {"SMCResetToDefault", "b"}}},
        {"/xyz/openbmc_project/AirFlowSystem/UBB",
         "xyz.openbmc_project.UBBAirFlowSystem",
         {{"ThermalDirection", "s"}}},
        {sensors + "EROT_HEALTH_STATUS",
         "xyz.openbmc_project.EROTHealthStatus",
         {{"Status", "s"}}},
    };
    for (unsigned n = 0; n < 8; ++n)
    {
        const std::string i = std::to_string(n);
        objects.push_back({sensors + "OAM_" + i + "_HEALTH",
                           dbusIntf,
                           {{"OAM" + i + "_HEALTH", "u"},
                            {"SKU", "s"},
                            {"slotNumber", "s"},
                            {"relocate", "s"}}});
    }
    for (unsigned n = 0; n < 8; ++n)
    {
        const std::string name = "GPU_" + std::to_string(n) + "_POWER_CAP";
        objects.push_back({sensors + name, dbusIntf, {{name, "u"}}});
    }
    objects.push_back(
        {sensors + "UBB_POWER_CAP", dbusIntf, {{"UBB_POWER_CAP", "u"}}});
    objects.push_back({sensors + "NPM_UBB_POWER_CAP",
                       dbusIntf,
                       {{"NPM_UBB_POWER_CAP", "u"}}});
    objects.push_back({sensors + "NPMStatus", dbusIntf, {{"NPMStatus", "b"}}});
    objects.push_back(
        {sensors + "UBB_FPGA_version", dbusIntf, {{"UBB_FPGA_version", "u"}}});
    // Has to stay last: the standby test takes the signal for CertValidate as the sign that
    // registration is complete.
    objects.push_back({"/xyz/openbmc_project/erotCertificate",
                       "xyz.openbmc_project.erotCertificate",
                       {{"RootCA", "s"},
                        {"IdentityCA", "s"},
                        {"ComponentCA", "s"},
                        {"MCHP", "s"},
                        {"IDevIK", "s"},
                        {"ADevAK", "s"},
                        {"CertValidate", "u"}}});
    return objects;
}

// "property TYPE FLAGS" of one member in busctl introspect's table.
std::string introspected(const std::string& table, const std::string& name)
{
    std::istringstream lines(table);
    std::string line;
    while (std::getline(lines, line))
    {
        std::istringstream words(line);
        std::string member, kind, type, value, flag, out;
        // The first four columns of a row are the member, its kind, its type and the start of its
        // value.
        words >> member >> kind >> type >> value;
        // busctl writes members with a leading dot. The whole word is compared, so a search for
        // SMCReset does not stop at SMCResetToDefault.
        if (member != "." + name)
        {
            continue;
        }
        // The value may hold spaces (a PEM text does): the flags are the
        // known words that end the line.
        static const std::set<std::string> flags{
            "emits-change", "emits-invalidation", "writable",
            "const",        "deprecated",         "hidden",
            "unprivileged"};
        out = kind + " " + type;
        // A row ".SMCReset property b true emits-change writable" gives "property b emits-change
        // writable". Words left over from the value are passed over.
        while (words >> flag)
        {
            if (flags.contains(flag))
            {
                out += " " + flag;
            }
        }
        return out;
    }
    // A readable marker instead of an empty string, so that a failed comparison shows that the row
    // was not there.
    return "(missing)";
}

// A child that did not exit by itself gives -1, so a killed command can never pass for a success
// with code 0.
int common_run(const std::vector<std::string>& argv)
{
    const auto r = common::process::run(argv);
    return r.exited ? r.exitCode : -1;
}

std::string bmcWrites()
{
    std::ifstream in(std::string(std::getenv("UBB_ENV_WORK")) +
                     "/bmc-state-standin.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---------------------------------------------------------------------
// Board held in standby: base power off.

TEST(StandbyBoard, SurfaceSignalsAndWrites)
{
    // Needs the board still in standby, so this test has to run ahead of the PoweredBoard ones,
    // whose SetUp switches base power on.
    ASSERT_EQ("s \"Off\"\n", basePower());
    ubbsim::control("tool ping set 1"); // the host's end stays silent
    // Made before the daemon so that the very first InterfacesAdded is recorded.
    SignalRecorder recorder;
    auto daemon = startServingWellnessd();

    // Every object, interface, property and type, in the table's order.
    const auto objects = expectedObjects();
    // Guards the table itself: 8 + 8 + 8 + 5. The object count in the GetManagedObjects reply
    // below has to change together with it.
    ASSERT_EQ(29U, objects.size());
    for (const auto& o : objects)
    {
        auto r =
            busctl({"introspect", "--no-pager", service, o.path, o.interface});
        ASSERT_EQ(0, r.exitCode) << o.path << ": " << r.output;
        for (const auto& [name, type] : o.properties)
        {
            // Each property must show as writable, also those whose writes are ignored further
            // down. A refusal of such a write would therefore be a change of behaviour.
            EXPECT_EQ("property " + type + " emits-change writable",
                      introspected(r.output, name))
                << o.path << "\n"
                << r.output;
        }
    }
    // Every object in one answer: on a loaded machine that takes longer
    // than the helper's short time-out.
    auto managed =
        busctl({"--timeout=60", "call", service, "/",
                "org.freedesktop.DBus.ObjectManager", "GetManagedObjects"});
    ASSERT_EQ(0, managed.exitCode) << managed.output;
    // The reply starts with its type signature and the number of entries, so position 0 checks
    // both that the answer is the object dictionary and that it holds 29 objects.
    EXPECT_EQ(0U, managed.output.find("a{oa{sa{sv}}} 29 "))
        << managed.output.substr(0, 80);

    // A GetAll lists an object's properties in the table's order.
    for (const auto& o : objects)
    {
        // An object with one property has no order to check. These three have several, and one OAM
        // stands for the eight, which are built by the same loop.
        if (o.path != sensors + "LOG_ALERT" &&
            o.path != sensors + "SMC_RESET" &&
            o.path != sensors + "OAM_3_HEALTH")
        {
            continue;
        }
        auto r = busctl({"--json=short", "call", service, o.path,
                         "org.freedesktop.DBus.Properties", "GetAll", "s",
                         o.interface});
        ASSERT_EQ(0, r.exitCode) << o.path << ": " << r.output;
        // ordered_json keeps the keys as they arrived. The plain json type sorts them, which would
        // hide a wrong order.
        const auto reply = nlohmann::ordered_json::parse(r.output);
        std::vector<std::string> listed, table;
        for (const auto& [name, value] : reply.at("data").at(0).items())
        {
            listed.push_back(name);
        }
        for (const auto& property : o.properties)
        {
            table.push_back(property.first);
        }
        EXPECT_EQ(table, listed) << o.path;
    }

    // The values at start.
    for (unsigned n = 0; n < 8; ++n)
    {
        // With base power off the health stays at 3, the value an OamHealthRecord starts with, and
        // the OAM information is still empty.
        EXPECT_EQ("u 3\n", health(n)) << "OAM " << n;
        const std::string object = "OAM_" + std::to_string(n) + "_HEALTH";
        for (const char* p : {"SKU", "slotNumber", "relocate"})
        {
            EXPECT_EQ("s \"\"\n", read(object, p)) << object << " " << p;
        }
    }
    // 4 is what vnicStatus starts with, and the silent ping gives no reason to leave it.
    EXPECT_EQ("u 4\n", read("VNIC_HEALTH", "SMCVNICStatus"));
    EXPECT_EQ("u 2\n", read("SYSTEM_HEALTH", "ConsolidatedhealthofUBB"));
    EXPECT_EQ("s \"\"\n", busctl({"get-property", service,
                                  "/xyz/openbmc_project/AirFlowSystem/UBB",
                                  "xyz.openbmc_project.UBBAirFlowSystem",
                                  "ThermalDirection"})
                              .output);
    // Reads true although nothing has been requested, so this value says nothing about a pending
    // reset.
    EXPECT_EQ("b true\n", read("SMC_RESET", "SMCReset"));

    // InterfacesAdded, then one PropertiesChanged per property, in order.
    ASSERT_TRUE(eventually(
        [&] {
            // The last property of the last object marks the end. Comparing earlier would see a
            // part of the list and fail on a slow machine.
            const auto seen = recorder.seen();
            return !seen.empty() &&
                   seen.back().path == "/xyz/openbmc_project/erotCertificate" &&
                   seen.back().names ==
                       std::vector<std::string>{"CertValidate"};
        },
        120s));
    std::vector<std::string> expectedSignals;
    for (const auto& o : objects)
    {
        // Builds the full sequence: 29 objects and 63 properties make 92 lines, each object's
        // InterfacesAdded directly followed by its own PropertiesChanged lines.
        expectedSignals.push_back("InterfacesAdded " + o.path);
        for (const auto& property : o.properties)
        {
            expectedSignals.push_back("PropertiesChanged " + o.path + " " +
                                      property.first);
        }
    }
    std::vector<std::string> signals;
    for (const auto& s : recorder.seen())
    {
        std::string line = s.member + " " + s.path;
        for (const auto& n : s.names)
        {
            line += " " + n;
        }
        signals.push_back(line);
    }
    // Comparing the whole lists catches a missing, a doubled and a misplaced signal alike, as well
    // as one that carries two properties.
    EXPECT_EQ(expectedSignals, signals);
    // Remembered for the end of the test, where the writes must have added nothing to this count.
    const size_t atStart = recorder.seen().size();

    // Writes: the wrong type and unknown names are refused, ignored writes
    // succeed and change nothing, state-changing ones are root's.
    EXPECT_NE(0, busctl({"set-property", service, sensors + "SMC_RESET",
                         dbusIntf, "SMCReset", "s", "true"})
                     .exitCode);
    EXPECT_NE(0, busctl({"set-property", service, sensors + "SMC_RESET",
                         dbusIntf, "NoSuchProperty", "b", "true"})
                     .exitCode);
    // An accepted write with no effect: busctl reports success, yet the next read still gives
    // false. The link status and the airflow below are checked the same way.
    EXPECT_EQ(0, busctl({"set-property", service, sensors + "LOG_ALERT",
                         dbusIntf, "LOG_ALERT", "b", "true"})
                     .exitCode);
    EXPECT_EQ("b false\n", read("LOG_ALERT", "LOG_ALERT"));
    EXPECT_EQ(0, busctl({"set-property", service, sensors + "VNIC_HEALTH",
                         dbusIntf, "SMCVNICStatus", "u", "1"})
                     .exitCode);
    EXPECT_EQ("u 4\n", read("VNIC_HEALTH", "SMCVNICStatus"));
    EXPECT_EQ(0, busctl({"set-property", service,
                         "/xyz/openbmc_project/AirFlowSystem/UBB",
                         "xyz.openbmc_project.UBBAirFlowSystem",
                         "ThermalDirection", "s", "BackToFront"})
                     .exitCode);
    EXPECT_EQ("s \"\"\n", busctl({"get-property", service,
                                  "/xyz/openbmc_project/AirFlowSystem/UBB",
                                  "xyz.openbmc_project.UBBAirFlowSystem",
                                  "ThermalDirection"})
                              .output);
    // Taken right before the forbidden write, so that a reboot request that slipped through shows
    // as a difference.
    const std::string writesBefore = bmcWrites();
    // Runs busctl as user and group 65534 without further groups. Type and value are right here,
    // so the caller's identity is what has to make the call fail.
    auto nobody = common_run(
        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
         "busctl", "--system", "--timeout=5", "set-property", service,
         sensors + "SMC_RESET", dbusIntf, "SMCReset", "b", "true"});
    EXPECT_NE(0, nobody);
    // A refused exit code alone does not prove that nothing was requested; the pause gives a
    // wrongly accepted request time to reach the log before it is compared.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(writesBefore, bmcWrites());
    // Covers the refused writes and the accepted but ignored ones together: neither kind may
    // announce a change.
    EXPECT_EQ(atStart, recorder.seen().size()) << "a write sent a signal";
}

// ---------------------------------------------------------------------
// Base power on, the shipped link settings, the ping stand-in answering.

constexpr const char* vrInfoPath = "/xyz/openbmc_project/Bootwright/VR_Info";

// Sets one string on bootwright's object for a board, where board is the last part of the
// interface name, such as "UBB" or "OAM_3". The ASSERT leaves just this helper; the calling test
// goes on, though it is marked as failed.
void setVrInfo(const std::string& board, const std::string& property,
               const std::string& value)
{
    auto r =
        busctl({"set-property", "xyz.openbmc_project.Bootwright", vrInfoPath,
                "xyz.openbmc_project.Bootwright.VR_Info." + board, property,
                "s", value});
    ASSERT_EQ(0, r.exitCode) << board << "." << property << ": " << r.output;
}

// What bootwright publishes from the FRUs: the baseboard's airflow, each
// OAM's thermal model and part number.
void publishFru(const std::string& direction, const std::string& sku)
{
    // Call this before wellnessd starts: the airflow and the OAM records are taken over once and
    // later changes are not picked up. OAM 3 gets part number "PN-103", which the relocation
    // entries quote.
    setVrInfo("UBB", "THERMAL_INFO", direction);
    for (unsigned n = 0; n < 8; ++n)
    {
        const std::string oam = "OAM_" + std::to_string(n);
        setVrInfo(oam, "THERMAL_INFO", sku);
        setVrInfo(oam, "PART_NUMBER", "PN-10" + std::to_string(n));
    }
}

// The process id limits the search to one daemon, so entries left by wellnessd instances of
// earlier tests do not count.
std::vector<nlohmann::json> relocationEntries(int pid)
{
    return testing_board::journal({"REDFISH_MESSAGE_ID=ResourceEvent.1.2.1."
                                   "ResourceIncompatibleLocationOEM",
                                   "_PID=" + std::to_string(pid)});
}

// Base for the tests that need power on and bootwright running. Each test starts its own daemon,
// and the sensor table too where OAM healths must settle at 1.
class PoweredBoard : public testing::Test
{
  protected:
    // The simulated board outlives a test, so the exit codes planned for ping and systemctl are
    // set back to 0 here. Other tests leave a 1 behind, such as the standby test for ping.
    void SetUp() override
    {
        ubbsim::control("tool ping set 0");
        ubbsim::control("tool systemctl set 0");
        setBasePower(true);
    }

    // Health 1 on all eight; the loop stops at the first OAM that reads otherwise, which keeps
    // polling short while the board is still settling.
    bool allHealthy()
    {
        for (unsigned n = 0; n < 8; ++n)
        {
            if (health(n) != "u 1\n")
            {
                return false;
            }
        }
        return true;
    }

    // Waits until OAM oam's health reads want.
    void expectHealth(unsigned oam, const std::string& want,
                      const std::string& why)
    {
        EXPECT_TRUE(eventually([&] { return health(oam) == want; }, 60s))
            << why << ": OAM " << oam << " reads " << health(oam);
    }

    // Lets at least two full rounds pass: OAM 7's power, read by OAM 7
    // alone and last in a round, is read once a round.  (OAM 0's first
    // sensor is the first of OAMs 0 to 3 alike: four reads a round.)
    void waitRounds(SensorTable& table, unsigned rounds = 2)
    {
        const std::string marker = sensors + "power/GPU_7_POWER";
        const unsigned start = table.getAlls(marker);
        // The extra read accounts for a round already under way when start is taken. With start at
        // 10 and 2 rounds the wait ends at 13: read 11 may close the current round, 12 and 13
        // close two that began after the call.
        EXPECT_TRUE(eventually(
            [&] { return table.getAlls(marker) >= start + rounds + 1; }, 60s));
    }
};

// The undisturbed case from end to end: healthy OAMs, link up, OAM information read, and the
// journal entries for the OAMs that have to move.
TEST_F(PoweredBoard, MainRoadAndOamInformation)
{
    // Present before the daemon, so that the first round already finds its sensor objects.
    SensorTable table;
    publishFru("FrontToBack", "NT");
    auto daemon = startServingWellnessd();
    ASSERT_TRUE(eventually([&] { return allHealthy(); }, 60s))
        << daemon->output().substr(0, 4000);
    // Needs the OAM healths settled first, hence the wait above; with that done a single read is
    // enough.
    EXPECT_EQ("u 1\n", read("SYSTEM_HEALTH", "ConsolidatedhealthofUBB"));
    // The model's version 0x0103020A, big-endian.
    EXPECT_EQ("u 16974346\n", read("UBB_FPGA_version", "UBB_FPGA_version"));
    EXPECT_TRUE(eventually(
        [] { return read("VNIC_HEALTH", "SMCVNICStatus") == "u 1\n"; }, 120s));
    EXPECT_EQ("b true\n", read("SMC_HEALTH", "SMCStatus"));
    // The ping ran with an argument vector and its peer, nothing else.
    EXPECT_EQ("0 ", ubbsim::control("tool ping get").substr(0, 2));
    const std::string ping = ubbsim::control("tool ping get");
    // The peer address is searched for together with the options before it, so a ping to another
    // address would not match.
    EXPECT_NE(std::string::npos, ping.find(" -c 1 -W 1 " + peer)) << ping;

    // OAM 7 is expected to get its record last, so its slot number stands for all eight being
    // there.
    ASSERT_TRUE(eventually(
        [] { return read("OAM_7_HEALTH", "slotNumber") == "s \"7\"\n"; },
        120s));
    EXPECT_EQ(
        "s \"FrontToBack\"\n",
        busctl({"get-property", service,
                "/xyz/openbmc_project/AirFlowSystem/UBB",
                "xyz.openbmc_project.UBBAirFlowSystem", "ThermalDirection"})
            .output);
    // Character n belongs to OAM n, so for "FrontToBack" with "NT" the OAMs 0, 3, 4 and 7 are
    // marked as relocated.
    const std::string relocated = "10011001";
    for (unsigned n = 0; n < 8; ++n)
    {
        const std::string object = "OAM_" + std::to_string(n) + "_HEALTH";
        EXPECT_EQ("s \"NT\"\n", read(object, "SKU"));
        EXPECT_EQ("s \"" + std::to_string(n) + "\"\n",
                  read(object, "slotNumber"));
        EXPECT_EQ(std::string("s \"") + relocated[n] + "\"\n",
                  read(object, "relocate"))
            << object;
    }
    // Four entries are expected, one for each "1" in the string above, and none for the other
    // OAMs.
    const auto entries = relocationEntries(daemon->pid());
    std::vector<std::string> args;
    for (const auto& e : entries)
    {
        args.push_back(e.value("REDFISH_MESSAGE_ARGS", ""));
        // Journal priority 3 is the syslog level for errors.
        EXPECT_EQ("3", e.value("PRIORITY", ""));
        EXPECT_EQ("OAMInfos_Task", e.value("CODE_FUNC", ""));
        EXPECT_EQ("Indicates that the resource is incompatible.",
                  e.value("MESSAGE", ""));
    }
    // Compares the order too: entries appear by rising OAM number, and the slot equals the OAM
    // number.
    EXPECT_EQ((std::vector<std::string>{"OAM_0,PartNumber,PN-100,Slot,0",
                                        "OAM_3,PartNumber,PN-103,Slot,3",
                                        "OAM_4,PartNumber,PN-104,Slot,4",
                                        "OAM_7,PartNumber,PN-107,Slot,7"}),
              args);
    // A path that wellnessd builds but the table lacks would log this text and still leave the OAM
    // at 1. The health checks above cannot notice it, so the output is searched as well.
    EXPECT_EQ(std::string::npos,
              daemon->output().find("failed to make a d-bus get"))
        << "a table path that the sensor rules do not make";
}

// Reads every property of wellnessd once, each expected to answer without
// waiting for a held peer; the slowest read's property and time.
std::pair<std::string, std::chrono::milliseconds> everyPropertyAtOnce(
    const std::string& what)
{
    // Starts at an empty name and 0 ms, so the first read that takes at least a millisecond
    // replaces it. On a tie the earlier property stays.
    std::pair<std::string, std::chrono::milliseconds> slowest{"", 0};
    for (const auto& o : expectedObjects())
    {
        for (const auto& [property, type] : o.properties)
        {
            const auto start = std::chrono::steady_clock::now();
            // The answer itself is dropped, because callers check values on their own. The time
            // includes the start of the busctl process.
            busctl({"get-property", service, o.path, o.interface, property});
            const auto took =
                std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start);
            // EXPECT and not ASSERT, so one slow property does not hide the others: the sweep goes
            // on through all 63.
            EXPECT_LT(took, testing_board::answeredBesideAHeldPeer)
                << what << ": " << o.path << " " << property;
            if (took > slowest.second)
            {
                slowest = {property, took};
            }
        }
    }
    return slowest;
}

// A root client's anti-rollback commit to a silent eROT: bootwright busy
// with it (about 30 s a call) for the object's life.
class SilentErotCommit
{
  public:
    SilentErotCommit()
    {
        // The order matters: the eROT must be silent before the commit is sent, or bootwright
        // would finish it at once and not be held. The counter is read before the call so that its
        // rise can be noticed.
        ubbsim::control("erot silent 1");
        const unsigned before = commits();
        commit_ = std::make_unique<Daemon>(std::vector<std::string>{
            "busctl", "--timeout=300", "call", "xyz.openbmc_project.Bootwright",
            "/xyz/openbmc_project/Bootwright",
            "xyz.openbmc_project.Bootwright.SecureImageInfo.EROT",
            "ARBCommit"});
        // Returning earlier would let the test measure before bootwright is busy. Once the counter
        // has risen, the request has reached the eROT and the hold is in force.
        EXPECT_TRUE(eventually([&] { return commits() > before; }, 60s))
            << commit_->output();
    }
    ~SilentErotCommit()
    {
        // The eROT has to answer again before the wait, otherwise the pending commit would run
        // through its full time-outs. Waiting for the client keeps a leftover commit out of the
        // next case.
        ubbsim::control("erot silent 0");
        commit_->waitExit(180s);
    }
    // One object stands for one hold; a copy's destructor would end the silence while the first
    // object still relies on it.
    SilentErotCommit(const SilentErotCommit&) = delete;
    SilentErotCommit& operator=(const SilentErotCommit&) = delete;

  private:
    static unsigned commits()
    {
        // The control channel answers in text, so the number is parsed; stoul throws if the reply
        // does not begin with one.
        return static_cast<unsigned>(
            std::stoul(ubbsim::control("erot count 13")));
    }
    std::unique_ptr<Daemon> commit_;
};

// bootwright held, as seen on a board: stopped (SIGSTOP, as a hung peer
// looks), or busy with a commit to a silent eROT.  The consolidated health
// answers a healthy board as healthy, as soon as without the hold, and
// every other property answers at once (those that ask the eROT
// itself, with the eROT silent, aside).
TEST_F(PoweredBoard, AnswersWhileBootwrightIsHeld)
{
    SensorTable table;
    auto daemon = startServingWellnessd();
    const auto consolidated = [] {
        return read("SYSTEM_HEALTH", "ConsolidatedhealthofUBB");
    };
    // The sweep is meaningful only on a settled board, so the healthy answer is awaited before
    // anything is held.
    ASSERT_TRUE(eventually([&] { return consolidated() == "u 1\n"; }, 120s))
        << daemon->output().substr(0, 3000);
    // Gives back the time and puts the answer into out, so that value and duration come from the
    // same call.
    const auto timed = [](const std::function<std::string()>& f,
                          std::string& out) {
        const auto start = std::chrono::steady_clock::now();
        out = f();
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
    };
    const struct
    {
        const char* what;
        // shared_ptr<void> lets two unrelated classes share one signature and still runs the
        // destructor of the one that was made, which is what ends the hold.
        std::function<std::shared_ptr<void>()> hold;
    } holds[] = {
        {"bootwright stopped",
         [] {
             return std::make_shared<StoppedPeer>(
                 "xyz.openbmc_project.Bootwright");
         }},
        {"a silent-eROT ARBCommit",
         [] { return std::make_shared<SilentErotCommit>(); }},
    };
    for (const auto& h : holds)
    {
        std::string answer;
        // Measured without the hold first, so that the limit below follows the speed of the
        // machine: 300 ms alone allows up to 5.3 s during the hold.
        const auto alone = timed(consolidated, answer);
        EXPECT_EQ("u 1\n", answer) << h.what;

        // Lives until the end of this turn of the loop, so bootwright is free again before the
        // next case takes its own time alone.
        const auto held = h.hold();
        const auto during = timed(consolidated, answer);
        // Speed is not enough: a quick but unhealthy answer would mean that the daemon gave up on
        // bootwright instead of using what it had kept.
        EXPECT_EQ("u 1\n", answer) << h.what;
        EXPECT_LT(during, alone + 5s) << h.what;
        const auto [slowestName, slowest] = everyPropertyAtOnce(h.what);
        std::cout << "ConsolidatedhealthofUBB answered in " << alone.count()
                  << " ms alone, " << during.count() << " ms with " << h.what
                  << "; slowest other property " << slowestName << " "
                  << slowest.count() << " ms\n";
    }
}

// The eROT silent (about 30 s a call, five attempts a call): every property
// answers at once, the eROT's health and certificates from the
// worker's last answers, and these follow the eROT: empty once its polls
// fail, its values again once it answers.
TEST_F(PoweredBoard, AnswersWhileTheErotIsSilent)
{
    SensorTable table;
    struct Erot
    {
        Erot()
        {
            ubbsim::control("erot health 6");
        }
        // Runs on each way out of the test, a failed ASSERT included, so that a silent or faulty
        // eROT does not reach the tests that follow.
        ~Erot()
        {
            ubbsim::control("erot silent 0");
            ubbsim::control("erot health 0");
        }
    } erot;
    // Published before the daemon starts, because the certificate getters are gated on the kept
    // secure-boot status. The start-up read turns this "Success" into the 1 that opens the gate.
    auto r = busctl({"set-property", "xyz.openbmc_project.Bootwright",
                     "/xyz/openbmc_project/Bootwright",
                     "xyz.openbmc_project.Bootwright.SecureBoot_Status",
                     "Status", "s", "Success"});
    ASSERT_EQ(0, r.exitCode) << r.output;
    auto daemon = startServingWellnessd();
    const auto status = [] {
        return read("EROT_HEALTH_STATUS", "Status",
                    "xyz.openbmc_project.EROTHealthStatus");
    };
    const auto certificate = [](const std::string& property) {
        return busctl({"get-property", service,
                       "/xyz/openbmc_project/erotCertificate",
                       "xyz.openbmc_project.erotCertificate", property})
            .output;
    };
    // The size test on RootCA tells a certificate text from the empty answer, which is only a few
    // characters long. All three conditions must hold in one pass, since the worker fills them at
    // its own pace.
    const auto answering = [&] {
        return status() == "s \"6\"\n" &&
               certificate("CertValidate") == "u 63\n" &&
               certificate("RootCA").size() > 100;
    };
    ASSERT_TRUE(eventually(answering, 120s)) << status();

    ubbsim::control("erot silent 1");
    // This first sweep starts right after the silence begins, when the worker's last answers are
    // likely still in place.
    const auto [first, firstTook] = everyPropertyAtOnce("eROT silent");
    // The old values may stay for a while, until a poll has failed; therefore the wait is long and
    // asks for all three to be empty together.
    EXPECT_TRUE(eventually(
        [&] {
            return status() == "s \"\"\n" &&
                   certificate("RootCA") == "s \"\"\n" &&
                   certificate("CertValidate") == "u 0\n";
        },
        300s))
        << status() << certificate("CertValidate");
    // A second sweep, since the empty answers after a failed poll must come as quickly as the kept
    // ones did.
    const auto [later, laterTook] =
        everyPropertyAtOnce("eROT silent, its polls failed");
    std::cout << "eROT silent: slowest property " << first << " "
              << firstTook.count() << " ms, after its polls failed " << later
              << " " << laterTook.count() << " ms\n";

    // Reuses the condition from the start of the test: the same values must return without a
    // restart of the daemon.
    ubbsim::control("erot silent 0");
    EXPECT_TRUE(eventually(answering, 300s)) << status();
}

// Covers the combinations that the main test leaves out: the other airflow, a model that never
// moves, and values that are not known.
TEST_F(PoweredBoard, RelocationFollowsSkuAndAirflow)
{
    // relocated is read like a row of flags, character n for OAM n. "01100110" marks 1, 2, 5 and
    // 6, exactly those that "FrontToBack" with "NT" leaves in place. The 16 error lines are the
    // sum of both messages, as eight OAMs with an unknown model and an unknown direction each
    // would give.
    const struct
    {
        const char* direction;
        const char* sku;
        const char* relocated;
        size_t errorLines;
    } cases[] = {
        {"BackToFront", "DLC-NT", "01100110", 0},
        {"FrontToBack", "DLC-XT", "00000000", 0},
        {"Sideways", "QX", "00000000", 16},
    };
    for (const auto& c : cases)
    {
        publishFru(c.direction, c.sku);
        // A fresh daemon for each case, because the airflow and the OAM records are read once. It
        // goes at the end of the turn, which frees the bus name for the next one.
        auto daemon = startServingWellnessd();
        ASSERT_TRUE(eventually(
            [] { return read("OAM_7_HEALTH", "slotNumber") == "s \"7\"\n"; },
            120s));
        size_t relocatedCount = 0;
        for (unsigned n = 0; n < 8; ++n)
        {
            EXPECT_EQ(std::string("s \"") + c.relocated[n] + "\"\n",
                      read("OAM_" + std::to_string(n) + "_HEALTH", "relocate"))
                << c.sku << " " << c.direction << " OAM " << n;
            // Counts the expected "1" characters, 4, 0 and 0 for the three cases, to compare with
            // the number of journal entries.
            relocatedCount += c.relocated[n] == '1' ? 1 : 0;
        }
        EXPECT_EQ(relocatedCount, relocationEntries(daemon->pid()).size());
        const std::string out = daemon->output();
        // The two counts are added, so the case does not say which message came how often. For the
        // known values the sum of 0 also proves that neither appeared.
        EXPECT_EQ(c.errorLines,
                  testing_board::occurrences(
                      out, "unexpected OAM thermal model/sku") +
                      testing_board::occurrences(
                          out, "unexpected UBB Thermal Direction"))
            << out.substr(0, 3000);
    }
}

TEST_F(PoweredBoard, OamHealthFromVrStatusAndSensors)
{
    // Held by pointer so that the test can take the whole table away at its end, as if its service
    // had gone.
    auto table = std::make_unique<SensorTable>();
    auto daemon = startServingWellnessd();
    ASSERT_TRUE(eventually([&] { return allHealthy(); }, 60s));
    const std::string vrError =
        "failed to make a d-bus get vrmon property fail";
    const std::string sensorError =
        "failed to make a d-bus get Vorel property fail";
    // Comes from the "#_DIE_TEMP" pattern, so it is on OAM 0's list alone. A shared sensor would
    // change the health of several OAMs at once.
    const std::string gpu0Die = "temperature/GPU_0_DIE_TEMP";
    // Each case changes one object, names the health its OAM must then read, and puts the object
    // back. In the sensor cases a Status of 4 alone leads to health 3; 2, 1.5, -1, a value that is
    // not a number and a string all leave it at 1. A failed read is logged but does not lower the
    // health either.
    const struct
    {
        const char* what;
        unsigned oam;
        std::function<void(SensorTable&)> apply;
        std::function<void(SensorTable&)> restore;
        const char* health;
        std::string line; // a line the case logs, empty: none
    } cases[] = {
        {"VR STATUS Fault", 2,
         [](SensorTable& t) { t.vr(2, "IBC", "STATUS", "s", "Fault"); },
         [](SensorTable& t) { t.vr(2, "IBC", "STATUS", "s", "OK"); }, "u 3\n",
         ""},
        {"VR flag OverTempFault", 2,
         [](SensorTable& t) {
             t.vr(2, "VDD18_VR", "OverTempFault", "b", "true");
         },
         [](SensorTable& t) {
             t.vr(2, "VDD18_VR", "OverTempFault", "b", "false");
         },
         "u 3\n", ""},
        {"sensor fatal", 0,
         [&](SensorTable& t) { t.sensorStatus(gpu0Die, "d", "4"); },
         [&](SensorTable& t) { t.sensorStatus(gpu0Die, "d", "1"); }, "u 3\n",
         ""},
        {"sensor warning", 0,
         [&](SensorTable& t) { t.sensorStatus(gpu0Die, "d", "2"); },
         [&](SensorTable& t) { t.sensorStatus(gpu0Die, "d", "1"); }, "u 1\n",
         ""},
        {"sensor between levels", 0,
         [&](SensorTable& t) { t.sensorStatus(gpu0Die, "d", "1.5"); },
         [&](SensorTable& t) { t.sensorStatus(gpu0Die, "d", "1"); }, "u 1\n",
         ""},
        {"sensor negative", 0,
         [&](SensorTable& t) { t.sensorStatus(gpu0Die, "d", "-1"); },
         [&](SensorTable& t) { t.sensorStatus(gpu0Die, "d", "1"); }, "u 1\n",
         ""},
        {"sensor not a number", 0,
         [&](SensorTable& t) { t.sensorStatus(gpu0Die, "d", "nan"); },
         [&](SensorTable& t) { t.sensorStatus(gpu0Die, "d", "1"); }, "u 1\n",
         ""},
        {"sensor Status a string", 0,
         [&](SensorTable& t) { t.sensorStatus(gpu0Die, "s", "critical"); },
         [&](SensorTable& t) { t.sensorStatus(gpu0Die, "d", "1"); }, "u 1\n",
         sensors + gpu0Die + " " + sensorError},
        {"VR object missing", 1,
         [](SensorTable& t) {
             t.remove(sensors + "status/OAM_1_IBC_2_STATUS");
         },
         [](SensorTable& t) { t.vr(1, "IBC_2", "STATUS", "s", "OK"); }, "u 1\n",
         sensors + "status/OAM_1_IBC_2_STATUS " + vrError},
    };
    for (const auto& c : cases)
    {
        // Output collected so far is skipped, so a line from an earlier case cannot satisfy or
        // spoil this one.
        const size_t mark = daemon->output().size();
        c.apply(*table);
        // Needed above all where the health is to stay 1: without full rounds after the change,
        // the check would pass on the verdict from before it.
        waitRounds(*table);
        expectHealth(c.oam, c.health, c.what);
        if (c.line.empty())
        {
            // For cases without a line, the value must have been read and judged without the
            // message for a failed read.
            EXPECT_EQ(std::string::npos,
                      daemon->output().find("failed to make", mark))
                << c.what;
        }
        else
        {
            EXPECT_NE(std::string::npos, daemon->output().find(c.line, mark))
                << c.what << ": " << daemon->output().substr(mark, 2000);
        }
        // Among these cases, OAM 2 with health 3 picks out the two VR faults. The fatal sensor on
        // OAM 0 is left out, since there the sensors have to be read.
        if (std::string(c.health) == "u 3\n" && c.oam == 2)
        {
            // A faulty VR ends the OAM's checks before its sensors.
            table->resetCounts();
            waitRounds(*table);
            // GPU_2_POWER is on OAM 2's list alone, so zero reads over two rounds show that its
            // sensor list was not walked at all.
            EXPECT_EQ(0U, table->getAlls(sensors + "power/GPU_2_POWER"))
                << c.what;
        }
        c.restore(*table);
        // The return to 1 shows that a fault is not latched, and it gives the next case a healthy
        // start.
        expectHealth(c.oam, "u 1\n", std::string(c.what) + ", restored");
    }

    // sensorwatchd gone: a powered OAM still rates 1, every check logged
    // (a round runs eight i2cget processes: it waits for them, however slow
    // the machine).
    const size_t mark = daemon->output().size();
    table.reset();
    EXPECT_TRUE(eventually(
        [&] {
            const std::string out = daemon->output();
            return out.find(vrError, mark) != std::string::npos &&
                   out.find(sensorError, mark) != std::string::npos;
        },
        120s))
        << daemon->output().substr(mark, 2000);
    // Checked after both messages have appeared, that is, with failed reads known to have
    // happened.
    EXPECT_TRUE(allHealthy());
}

// Follows the host driver flags from the first read at start through later signals, and checks
// that odd signals do no harm.
TEST_F(PoweredBoard, HostDriverStatusFollowsGpuSignals)
{
    SensorTable table;
    // Set before the daemon starts, so that one of the eight first values differs. With eight
    // equal ones a mix-up of the indexes would go unseen.
    table.set("/xyz/openbmc_project/Vorel/GPU3",
              "xyz.openbmc_project.Sensor.Value", "HostDriverStatus", "b",
              "false");
    auto daemon = startServingWellnessd();
    // The daemon owns its name before its host status monitor has read
    // each OAM's first value.
    const auto initial = [](unsigned n) {
        // The expected line for GPU n: "0" for number 3, whose flag was set to false, and "1" for
        // the rest.
        return "Initial host_status[" + std::to_string(n) +
               "] = " + (n == 3 ? "0" : "1");
    };
    EXPECT_TRUE(eventually(
        [&] { return daemon->output().find(initial(7)) != std::string::npos; },
        120s))
        << daemon->output();
    // Once the line for 7 is there, the earlier ones are expected in the output already, so they
    // are looked up without waiting.
    for (unsigned n = 0; n < 8; ++n)
    {
        EXPECT_NE(std::string::npos, daemon->output().find(initial(n))) << n;
    }
    // The four signals are a real change, another property of the same object, a number beyond the
    // OAMs and a value of the wrong type. GPU8 is one past the eight entries of hostDriverUp: its
    // change is logged, and the daemon must go on serving.
    const struct
    {
        const char* path;
        const char* property;
        const char* type;
        const char* value;
        const char* line; // expected, empty: none
    } cases[] = {
        {"/xyz/openbmc_project/Vorel/GPU4", "HostDriverStatus", "b", "false",
         "Updated host_status[4] = 0"},
        {"/xyz/openbmc_project/Vorel/GPU4", "SelectedCardPower", "i", "300",
         ""},
        {"/xyz/openbmc_project/Vorel/GPU8", "HostDriverStatus", "b", "true",
         "Updated host_status[8] = 1"},
        {"/xyz/openbmc_project/Vorel/GPU2", "HostDriverStatus", "s", "yes",
         "HostDriverStatus of type s on object "
         "/xyz/openbmc_project/Vorel/GPU2"},
    };
    for (const auto& c : cases)
    {
        const size_t mark = daemon->output().size();
        table.emitChanged(c.path, c.property, c.type, c.value);
        // Gives a line that should not appear the time to appear; the case that expects none would
        // otherwise pass at once.
        std::this_thread::sleep_for(500ms);
        // The daemon answers the next read, whatever the signal held.
        EXPECT_EQ("b true\n", read("SMC_RESET", "VNICReset"));
        const std::string after = daemon->output().substr(mark);
        // A change of another property must be passed over in silence, with neither an update nor
        // a complaint.
        if (*c.line == 0)
        {
            EXPECT_EQ(std::string::npos, after.find("host_status")) << after;
            EXPECT_EQ(std::string::npos, after.find("Property ")) << after;
        }
        else
        {
            // Searches the live output again and not the copy taken above, since the line may
            // arrive after the half second.
            EXPECT_TRUE(eventually(
                [&] {
                    return daemon->output().find(c.line, mark) !=
                           std::string::npos;
                },
                120s))
                << c.path << ": " << daemon->output().substr(mark, 2000);
        }
    }
}

// Checks that the secure-boot status overrides a healthy board, first through signals, then
// through the read at start, and that base power off comes before it.
TEST_F(PoweredBoard, SecureBootRecoveryOverridesConsolidatedHealth)
{
    SensorTable table;
    auto setStatus = [](const std::string& status) {
        auto r = busctl({"set-property", "xyz.openbmc_project.Bootwright",
                         "/xyz/openbmc_project/Bootwright",
                         "xyz.openbmc_project.Bootwright.SecureBoot_Status",
                         "Status", "s", status});
        ASSERT_EQ(0, r.exitCode) << r.output;
    };
    auto consolidated = [] {
        return read("SYSTEM_HEALTH", "ConsolidatedhealthofUBB");
    };
    setStatus("Success");
    auto daemon = startServingWellnessd();
    ASSERT_TRUE(eventually([&] { return consolidated() == "u 1\n"; }, 120s));
    // Each status differs from the one before it, so each step is a real change. Both automatic
    // recoveries give 3 and the manual one 4, while "Success" and "InProgress" leave the health of
    // the board itself, here 1.
    const struct
    {
        const char* status;
        const char* health;
    } cases[] = {
        {"MultipleDeviceAutorecovery", "u 3\n"},
        {"Success", "u 1\n"},
        {"SingleDeviceAutorecovery", "u 3\n"},
        {"ManualRecovery", "u 4\n"},
        {"InProgress", "u 1\n"},
    };
    for (const auto& c : cases)
    {
        const size_t mark = daemon->output().size();
        setStatus(c.status);
        EXPECT_TRUE(eventually([&] { return consolidated() == c.health; }))
            << c.status << ": " << consolidated();
        // The handler logs before it stores the new status, so once the health has changed the
        // line has already been written and needs no wait of its own.
        EXPECT_NE(std::string::npos,
                  daemon->output().find(
                      "Property Status changed on interface "
                      "xyz.openbmc_project.Bootwright.SecureBoot_Status on "
                      "object /xyz/openbmc_project/Bootwright in service "
                      "xyz.openbmc_project.Bootwright",
                      mark))
            << c.status;
    }

    // A recovery published before wellnessd started is seen at start.
    setStatus("ManualRecovery");
    // The old daemon is ended before the new one starts; two at once would compete for the bus
    // name, and the second would exit.
    daemon.reset();
    daemon = startServingWellnessd();
    // Read once, without polling: the status fetched at start has to be in force by the time the
    // daemon serves.
    EXPECT_EQ("u 4\n", consolidated());
    setBasePower(false);
    // With base power off the answer is 2 although the status is still "ManualRecovery".
    EXPECT_EQ("u 2\n", consolidated());
    setBasePower(true);
    // Left at "Success" for the tests after this one, since bootwright keeps the status.
    setStatus("Success");
    EXPECT_TRUE(eventually([&] { return consolidated() == "u 1\n"; }, 120s));
}

bool linkStatus(const std::string& want)
{
    return read("VNIC_HEALTH", "SMCVNICStatus") == want;
}

// Runs the ip tool with the given arguments. A failing command ends this helper and marks the test
// as failed, but does not stop the caller.
void ip(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_EQ(0, common_run(argv));
}

// Checks the two sides of the USB link apart: the ping, seen in SMCVNICStatus, and the local
// interface, seen in SMCStatus.
TEST_F(PoweredBoard, UsbLinkPingAndInterface)
{
    auto daemon = startServingWellnessd();
    // The link must be up first; otherwise the 4 awaited below could be the value from the start.
    ASSERT_TRUE(eventually([] { return linkStatus("u 1\n"); }, 120s));

    // The host's end stops answering, then answers again.
    ubbsim::control("tool ping set 1");
    // The clock starts after ping has been told to fail, so what is measured is how long the
    // daemon needs to notice.
    auto silentSince = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([] { return linkStatus("u 4\n"); }));
    // One cycle: 5 s and the 1 s wait, at the board's scale 0.1.
    EXPECT_LT(std::chrono::steady_clock::now() - silentSince, 20s);
    ubbsim::control("tool ping set 0");
    EXPECT_TRUE(eventually([] { return linkStatus("u 1\n"); }));
    const std::string ping = ubbsim::control("tool ping get");
    // The tool's reply holds the planned exit code, the number of runs and the last arguments,
    // such as "0 7 -c 1 -W 1" and the peer. Searching for a space from position 2 skips the
    // one-digit code and finds the end of the count. The rest is compared as a whole, so an extra
    // argument fails here.
    EXPECT_EQ("-c 1 -W 1 " + peer, ping.substr(ping.find(' ', 2) + 1));

    // usb0's up flag and its exact address.
    const std::string withPrefix = local + "/24";
    // The third case swaps the address for one that begins with the same text, local with a "0"
    // added. A check that merely searched for the setting would be fooled; the whole address has
    // to match.
    const struct
    {
        const char* what;
        std::vector<std::vector<std::string>> change;
        std::vector<std::vector<std::string>> undo;
        const char* line;
    } cases[] = {
        {"usb0 down",
         {{"link", "set", "usb0", "down"}},
         {{"link", "set", "usb0", "up"}},
         "test card fail."},
        {"address removed",
         {{"addr", "del", withPrefix, "dev", "usb0"}},
         {{"addr", "add", withPrefix, "dev", "usb0"}},
         "test IP address fail."},
        {"only an address whose text extends the setting's",
         {{"addr", "del", withPrefix, "dev", "usb0"},
          {"addr", "add", local + "0/24", "dev", "usb0"}},
         {{"addr", "del", local + "0/24", "dev", "usb0"},
          {"addr", "add", withPrefix, "dev", "usb0"}},
         "test IP address fail."},
    };
    for (const auto& c : cases)
    {
        for (const auto& args : c.change)
        {
            ip(args);
        }
        // Taken after the change and before the read, because it is the read of SMCStatus that has
        // to produce the line.
        const size_t mark = daemon->output().size();
        // A single read is enough: the interface is looked at when the property is asked for, so
        // nothing has to be awaited.
        EXPECT_EQ("b false\n", read("SMC_HEALTH", "SMCStatus")) << c.what;
        EXPECT_NE(std::string::npos, daemon->output().find(c.line, mark))
            << c.what << ": " << daemon->output().substr(mark);
        // For the swapped address the undo also takes two steps, first removing the longer one and
        // then adding the right one.
        for (const auto& args : c.undo)
        {
            ip(args);
        }
        EXPECT_EQ("b true\n", read("SMC_HEALTH", "SMCStatus")) << c.what;
    }
}

// A peer setting with more text behind the address must be refused as a whole. The part that looks
// right is not used, and no ping is started.
TEST_F(PoweredBoard, UnusableLinkSettingsLeaveTheLinkDown)
{
    const std::string settings = "/etc/wellnessd/settings";
    std::ifstream in(settings);
    // The text of the shipped file is kept in memory and written back at the end, as the board is
    // shared with the other tests.
    const std::string shipped(std::istreambuf_iterator<char>(in), {});
    {
        std::ofstream out(settings);
        out << "vnic_peer_address=10.31.0.1; reboot\nvnic_local_address="
            << local << "\n";
    }
    // The reply includes the number of runs, so comparing it as text later shows whether even one
    // ping was started.
    const std::string runsBefore = ubbsim::control("tool ping get");
    auto daemon = startServingWellnessd();
    std::this_thread::sleep_for(2s);
    EXPECT_EQ("u 4\n", read("VNIC_HEALTH", "SMCVNICStatus"));
    EXPECT_EQ(runsBefore, ubbsim::control("tool ping get")) << "ping ran";
    // Exactly one message: the settings are judged once and not complained about in each cycle.
    EXPECT_EQ(1U,
              testing_board::occurrences(daemon->output(), "settings unusable"))
        << daemon->output().substr(0, 2000);
    // Bad link settings are no reason to end; the other properties still have to be served.
    EXPECT_TRUE(daemon->running());
    {
        // The checks above are EXPECTs, so a failed one does not keep the test from restoring the
        // file here.
        std::ofstream out(settings);
        out << shipped;
    }
}

TEST_F(PoweredBoard, ResetRequests)
{
    // Writes from this process, a millisecond apart: "at once" does not
    // depend on how long a busctl takes to start.
    auto bus = sdbus::createSystemBusConnection();
    // The proxy comes from this process's own connection, which is declared before it and
    // therefore outlives it.
    auto reset = sdbus::createProxy(*bus, service, sensors + "SMC_RESET");
    auto setReset = [&](const std::string& property, const std::string& value) {
        // The text is turned into a real boolean, as the property takes no string. ASSERT_NO_THROW
        // reports a refused write at once.
        ASSERT_NO_THROW(
            reset->setProperty(property).onInterface(dbusIntf).toValue(value ==
                                                                       "true"));
    };
    // Reads the second field of the reply. From "0 3 restart" and a unit name it takes the text
    // after the first space, and stoul stops at the next one, giving 3.
    auto systemctlRuns = [] {
        const std::string plan = ubbsim::control("tool systemctl get");
        return std::stoul(plan.substr(plan.find(' ') + 1));
    };
    // Not limited to one process, so older entries count as well. The test therefore compares with
    // the number found before its first request.
    auto entries = [] {
        return testing_board::journal(
            {"REDFISH_MESSAGE_ID=OpenBMC.0.2.0.VNICResetByPLDM"});
    };
    auto daemon = startServingWellnessd();

    // Both requests at once: the link's restart and its entry, then the
    // reboot.
    const size_t entriesBefore = entries().size();
    const size_t rebootsBefore =
        testing_board::occurrences(bmcWrites(), "HardReboot");
    // SMCReset is written twice on purpose; the test later expects a single reboot from the two.
    setReset("VNICReset", "true");
    setReset("SMCReset", "true");
    setReset("SMCReset", "true");
    // The reboot is awaited because it has to be the last act. Once it is in the log, the restart
    // of the link and its journal entry must already be there, so they are checked without
    // polling.
    ASSERT_TRUE(eventually(
        [&] {
            return testing_board::occurrences(bmcWrites(), "HardReboot") >
                   rebootsBefore;
        },
        120s));
    // As with ping, the search from position 2 passes the exit code and the count, and leaves the
    // exact arguments of the last run.
    EXPECT_EQ(
        "restart tether_link.service",
        ubbsim::control("tool systemctl get")
            .substr(ubbsim::control("tool systemctl get").find(' ', 2) + 1));
    EXPECT_NE(std::string::npos,
              daemon->output().find("tether_link.service restarted"));
    const auto vnicEntries = entries();
    ASSERT_EQ(entriesBefore + 1, vnicEntries.size());
    EXPECT_EQ("System Health: VNIC reset by PLDM",
              vnicEntries.back().value("MESSAGE", ""));
    // Leaves time for a second reboot, should the repeated write have been kept as a request of
    // its own.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(rebootsBefore + 1,
              testing_board::occurrences(bmcWrites(), "HardReboot"))
        << "two writes within a second are one request";

    // A failing restart is logged, the entry is still written.
    ubbsim::control("tool systemctl set 1");
    // The failing plan is in force by now, so the next run is the one that fails.
    const size_t runs = systemctlRuns();
    setReset("VNICReset", "true");
    EXPECT_TRUE(eventually([&] {
        return daemon->output().find("Failed to restart tether_link.service") !=
               std::string::npos;
    }));
    EXPECT_TRUE(
        eventually([&] { return entries().size() == entriesBefore + 2; }));
    // One run more and no further: a failed restart is not tried again for the same request.
    EXPECT_EQ(runs + 1, systemctlRuns());

    // False requests nothing.
    setReset("VNICReset", "false");
    setReset("SMCReset", "false");
    std::this_thread::sleep_for(1500ms);
    // Both counters must stand where they were, which shows that false is accepted as a write but
    // starts neither the restart nor the reboot.
    EXPECT_EQ(runs + 1, systemctlRuns());
    EXPECT_EQ(rebootsBefore + 1,
              testing_board::occurrences(bmcWrites(), "HardReboot"));
}

// Two independent sources behind LOG_ALERT: the ids written over the bus, which decide the alert,
// and the index file, which gives the memory event id.
TEST_F(PoweredBoard, AlertIdsAndEventLogIndex)
{
    auto daemon = startServingWellnessd();
    auto write = [](const std::string& object, const std::string& property,
                    const std::string& value) {
        auto r = busctl({"set-property", service, sensors + object, dbusIntf,
                         property, "u", value});
        ASSERT_EQ(0, r.exitCode) << r.output;
    };
    // The steps build on each other. The expected alert is true while the critical id is greater
    // than the cleared one: 5 over 0 raises it, clearing 5 or 7 drops it, and 6 stays below 7. The
    // ids near 4294967295 need an unsigned comparison; as a signed number that one would be -1 and
    // raise nothing.
    const struct
    {
        const char* object;
        const char* property;
        const char* value;
        const char* alert;
    } steps[] = {
        {"LOG_ALERT", "NEW_CRITICAL_EVENT_ID", "5", "b true\n"},
        {"LOG_ALERT_CLEAR", "LOG_ALERT_CLEAR", "5", "b false\n"},
        {"LOG_ALERT_CLEAR", "LOG_ALERT_CLEAR", "7", "b false\n"},
        {"LOG_ALERT", "NEW_CRITICAL_EVENT_ID", "6", "b false\n"},
        {"LOG_ALERT", "NEW_CRITICAL_EVENT_ID", "4294967295", "b true\n"},
        {"LOG_ALERT_CLEAR", "LOG_ALERT_CLEAR", "4294967294", "b true\n"},
        {"LOG_ALERT_CLEAR", "LOG_ALERT_CLEAR", "4294967295", "b false\n"},
    };
    for (const auto& s : steps)
    {
        write(s.object, s.property, s.value);
        EXPECT_EQ(s.alert, read("LOG_ALERT", "LOG_ALERT"))
            << s.property << " = " << s.value;
        // The id itself must read back as written, also when it does not change the alert.
        EXPECT_EQ(std::string("u ") + s.value + "\n",
                  read(s.object, s.property));
    }

    const std::string index = "/var/log/rf_event_log_index";
    // The file's text is read as a signed number and published as unsigned: "  -3" becomes
    // 4294967296 - 3 = 4294967293, and 99999999999 stops at the largest signed value, 2147483647.
    // Text without a number, an empty file and a missing file all give 0.
    const struct
    {
        const char* text; // nullptr: no file
        const char* id;
    } files[] = {
        {"12\n", "u 12\n"}, {"  -3", "u 4294967293\n"},
        {"abc", "u 0\n"},   {"99999999999", "u 2147483647\n"},
        {"", "u 0\n"},      {nullptr, "u 0\n"},
    };
    for (const auto& f : files)
    {
        // Removed first, so that the case without a file does not find the one from the case
        // before. The result is ignored because the file may not exist.
        std::remove(index.c_str());
        if (f.text != nullptr)
        {
            std::ofstream(index) << f.text;
        }
        // The daemon keeps running while the file changes, so each read of the property has to
        // reflect the file as it is now.
        EXPECT_EQ(f.id, read("LOG_ALERT", "NEW_MEMORY_EVENT_ID"))
            << (f.text ? f.text : "(missing)");
    }
}

// An FPGA that cannot be read must show in the value, not stop the daemon, and a daemon started
// twice must not disturb the first.
TEST_F(PoweredBoard, FpgaFaultsAndASecondInstance)
{
    auto daemon = startServingWellnessd();
    // An empty line means that the case does not look for a message; the short read is checked by
    // its value alone.
    const struct
    {
        const char* fault;
        const char* clear;
        const char* line;
    } cases[] = {
        {"fault 3 0x56 short-read", "fault 3 0x56 clear", ""},
        {"bus 3 missing", "bus 3 present", "Failed to open the I2C3 bus."},
    };
    for (const auto& c : cases)
    {
        const size_t mark = daemon->output().size();
        ubbsim::control(c.fault);
        // 4294967295 has all 32 bits set and stands for a failed read. That it appears right after
        // the fault shows that the version is read for each request and not remembered.
        EXPECT_EQ("u 4294967295\n",
                  read("UBB_FPGA_version", "UBB_FPGA_version"))
            << c.fault;
        if (*c.line != 0)
        {
            EXPECT_NE(std::string::npos, daemon->output().find(c.line, mark))
                << daemon->output().substr(mark);
        }
        ubbsim::control(c.clear);
        EXPECT_EQ("u 16974346\n", read("UBB_FPGA_version", "UBB_FPGA_version"))
            << c.clear;
    }

    // A second wellnessd finds the name taken and ends without hosting.
    Daemon second({testing_board::buildPath("wellnessd/wellnessd")}, {scale});
    // Must end by itself with a failure code; a daemon that went on without the name would run its
    // monitors a second time.
    EXPECT_NE(0, second.waitExit(120s));
    EXPECT_TRUE(daemon->running());
    // The first one still answers under the name, so the attempt has not taken it away.
    EXPECT_EQ("b true\n", read("SMC_RESET", "SMCReset"));
}

// ---------------------------------------------------------------------
// The powered board with bootwright taken away (its power monitor would
// answer the register faults below) and a small sequencer stand-in in its
// place: base power and the secure-boot status as a case needs them.

class SequencerStandin
{
  public:
    // The object is registered in full before the name is requested, so a client that finds the
    // name also finds both properties. The loop starts last and serves the getters on its own
    // thread.
    SequencerStandin() : bus_(sdbus::createSystemBusConnection())
    {
        object_ = sdbus::createObject(*bus_, "/xyz/openbmc_project/Bootwright");
        object_->registerProperty("BasePowerStatus")
            .onInterface(powerInterface)
            .withGetter([this] {
                std::lock_guard guard(lock_);
                return basePower_;
            });
        object_->registerProperty("Status")
            .onInterface(secureBootInterface)
            .withGetter([this] {
                std::lock_guard guard(lock_);
                return secureBoot_;
            });
        object_->finishRegistration();
        bus_->requestName("xyz.openbmc_project.Bootwright");
        bus_->enterEventLoopAsync();
    }
    // Ends the loop thread before the strings and the mutex that its getters use are destroyed.
    ~SequencerStandin()
    {
        bus_->leaveEventLoop();
    }

    // Stores the value and then announces it. The inner block gives up the lock before the signal
    // is sent, because building that signal calls the getter, which takes the same mutex and would
    // wait forever.
    void basePower(const std::string& status)
    {
        {
            std::lock_guard guard(lock_);
            basePower_ = status;
        }
        object_->emitPropertiesChangedSignal(powerInterface,
                                             {"BasePowerStatus"});
    }
    void secureBoot(const std::string& status)
    {
        {
            std::lock_guard guard(lock_);
            secureBoot_ = status;
        }
        object_->emitPropertiesChangedSignal(secureBootInterface, {"Status"});
    }
    // A power status change that also carries a "Status" key.
    void powerStatusSignal(const std::string& status)
    {
        // Put together by hand, since the object has no "Status" on its power interface and the
        // ordinary way could not announce one. The three arguments are the interface, the changed
        // values and an empty list of invalidated names, as PropertiesChanged requires.
        auto signal = object_->createSignal("org.freedesktop.DBus.Properties",
                                            "PropertiesChanged");
        signal << std::string(powerInterface)
               << std::map<std::string, sdbus::Variant>{{"Status",
                                                         sdbus::Variant(
                                                             status)}}
               << std::vector<std::string>{};
        object_->emitSignal(signal);
    }

  private:
    static constexpr const char* powerInterface =
        "xyz.openbmc_project.Bootwright.Power_Status";
    static constexpr const char* secureBootInterface =
        "xyz.openbmc_project.Bootwright.SecureBoot_Status";
    std::unique_ptr<sdbus::IConnection> bus_;
    std::unique_ptr<sdbus::IObject> object_;
    std::mutex lock_;
    std::string basePower_ = "On";
    std::string secureBoot_ = "Success";
};

// For the tests that alter board registers or need full control of the published status. Each test
// gets its own sequencer and sensor table, made before its body runs and so before the daemon
// starts.
class BoardWithoutSequencer : public testing::Test
{
  protected:
    // Runs once for the group. bootwright is not started again afterwards, so tests that need the
    // real one have to come before this group. Base power is switched on while it is still there.
    static void SetUpTestSuite()
    {
        ubbsim::control("tool ping set 0");
        setBasePower(true);
        // Its unit stopped, so that nothing restarts it.
        const char* pid = std::getenv("UBB_UNIT_PID_bootwright");
        // A missing variable has to stop here, as atoi cannot take a null pointer.
        ASSERT_NE(nullptr, pid);
        kill(std::atoi(pid), SIGTERM);
        // The fixture's SequencerStandin asks for the same bus name when a test is set up, so the
        // name must be free by then.
        ASSERT_TRUE(eventually(
            [] {
                return !testing_board::nameHasOwner(
                    "xyz.openbmc_project.Bootwright");
            },
            120s));
    }

    // Also called by hand between the register cases. The clear commands are expected to take back
    // the forced registers too, since health 1 is demanded right after them.
    void TearDown() override
    {
        for (const char* clear : {"fault 3 0x56 clear", "fault 4 0x25 clear"})
        {
            ubbsim::control(clear);
        }
    }

    static std::string consolidated()
    {
        return read("SYSTEM_HEALTH", "ConsolidatedhealthofUBB");
    }

    SequencerStandin sequencer;
    SensorTable table;
};

// Runs the consolidated health through presence, power good and the baseboard's rails, then
// through the order of precedence between base power and secure boot.
TEST_F(BoardWithoutSequencer, ConsolidatedHealthFromBoardRegisters)
{
    auto daemon = startServingWellnessd();
    ASSERT_EQ("u 1\n", consolidated()) << daemon->output().substr(0, 3000);
    // A forced register is given as bus, device, register, mask and value. The presence bits are
    // inverted: 0xf0 means that OAMs 0 to 3 are there, logged as 0x0f. Power good 0x0f covers
    // these four, so the absent ones do no harm; 0x07 lacks bit 3, so OAM 3 is present without
    // power and the answer is 2.
    const struct
    {
        const char* what;
        std::vector<std::string> faults;
        const char* health;
        std::string line;
    } cases[] = {
        {"OAMs 0-3 present and powered",
         {"reg force 3 0x56 0x63 0xff 0xf0", "reg force 3 0x56 0x61 0xff 0x0f"},
         "u 1\n",
         ""},
        {"OAM 3 present without power good",
         {"reg force 3 0x56 0x63 0xff 0xf0", "reg force 3 0x56 0x61 0xff 0x07"},
         "u 2\n",
         "test OAM power fail , OAMpwr = 0x07 OAMpresent: 0x0f"},
        {"a baseboard rail down",
         {"reg force 4 0x25 0x01 0x80 0x00"},
         "u 2\n",
         "test UBB power fail , 01reg = 0x"},
        {"the SMC FPGA not answering",
         {"fault 4 0x25 nack"},
         "u 2\n",
         "i2c_num_UBBpwr01_read fail ,i2c_num_UBBpwr01_read = "},
    };
    for (const auto& c : cases)
    {
        for (const auto& f : c.faults)
        {
            ubbsim::control(f);
        }
        const size_t mark = daemon->output().size();
        // One read is enough, because the registers are looked at when the property is asked for.
        EXPECT_EQ(c.health, consolidated()) << c.what;
        if (!c.line.empty())
        {
            EXPECT_NE(std::string::npos, daemon->output().find(c.line, mark))
                << c.what << ": " << daemon->output().substr(mark);
        }
        // Clears the fault within the test, so the next line can show that the health recovers
        // without a restart and the next case starts clean.
        TearDown();
        EXPECT_EQ("u 1\n", consolidated()) << c.what << ", cleared";
    }

    // The secure-boot override holds only while base power is on; a power
    // status signal is no secure-boot news.
    sequencer.secureBoot("ManualRecovery");
    EXPECT_TRUE(eventually([] { return consolidated() == "u 4\n"; }));
    // The status is still "ManualRecovery" here, so the change from 4 to 2 shows that base power
    // is considered first.
    sequencer.basePower("Off");
    EXPECT_TRUE(eventually([] { return consolidated() == "u 2\n"; }));
    sequencer.basePower("On");
    sequencer.secureBoot("Success");
    EXPECT_TRUE(eventually([] { return consolidated() == "u 1\n"; }));
    // Marks the output after the earlier real status changes, whose lines would otherwise be found
    // by the search at the end.
    const size_t mark = daemon->output().size();
    // Uses a status that would lead to 4 if the handler went by the key name alone and ignored the
    // interface.
    sequencer.powerStatusSignal("ManualRecovery");
    // Nothing is supposed to happen, so there is nothing to poll for; the pause gives a wrong
    // reaction time to show.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ("u 1\n", consolidated());
    EXPECT_EQ(std::string::npos,
              daemon->output().find("Property Status", mark));
}

// Checks the two ways in which an OAM is not healthy, absent giving 2 and without power giving 3,
// and that base power off leaves these verdicts as they are.
TEST_F(BoardWithoutSequencer, AbsentAndUnpoweredOams)
{
    // The presence is read once: OAM 5 leaves before wellnessd starts.
    ubbsim::control("oam unplug 5");
    auto daemon = startServingWellnessd();
    EXPECT_TRUE(eventually([] { return health(5) == "u 2\n"; }, 120s))
        << daemon->output().substr(0, 2000);
    // A neighbour of the missing OAM must still reach 1, so the gap does not shift the numbering.
    EXPECT_TRUE(eventually([] { return health(4) == "u 1\n"; }, 120s));

    // OAM 3 loses its power good: off, said every round.
    ubbsim::control("reg force 3 0x56 0x61 0x08 0x00");
    // The mask 0x08 with value 0x00 clears bit 3 alone in the power good register, so the other
    // OAMs keep theirs.
    EXPECT_TRUE(eventually([] { return health(3) == "u 3\n"; }));
    // Two occurrences are needed to show that the message is repeated and not written once at the
    // change.
    EXPECT_TRUE(eventually(
        [&] {
            return testing_board::occurrences(daemon->output(),
                                              "OAM 3 is off") >= 2;
        },
        120s));
    // One present OAM without power good is enough to bring the whole board to 2.
    EXPECT_EQ("u 2\n", consolidated());

    // Base power off: the last verdicts stay.
    sequencer.basePower("Off");
    // Lets rounds pass with base power off, so that a verdict changed by mistake would have been
    // written by now.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ("u 3\n", health(3));
    EXPECT_EQ("u 2\n", health(5));
    EXPECT_EQ("u 1\n", health(0));
    // Unlike the forced register, which TearDown clears, the unplugged OAM has to be put back
    // here.
    ubbsim::control("oam plug 5");
}

} // namespace
