// gpumetricd on the simulated board with bootwright serving and a scaled
// clock, watched as a user would: busctl, signals on the bus, the GPU
// models' records and the daemon's console.  The main road uses the
// gpumetricd that serve-board started; every other test starts its own.

#include "board_test.hpp"
#include "control_client.hpp"
#include "process.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace
{

using namespace std::chrono_literals;
using testing_board::busctl;
using testing_board::Daemon;
using testing_board::eventually;

const std::string service = "xyz.openbmc_project.VorelService";
const std::string valueInterface = "xyz.openbmc_project.Sensor.Value";
const std::string vorelPrefix = "/xyz/openbmc_project/Vorel/";

std::string gpuPath(int n)
{
    return "/xyz/openbmc_project/Vorel/GPU" + std::to_string(n);
}

// busctl prints the type letter, the value and a newline, which is why expected answers read like
// "b true\n". A failed call comes back as text starting with "error: ", which equals no expected
// reading and shows the cause in the failure message.
std::string get(int n, const std::string& property)
{
    auto r =
        busctl({"get-property", service, gpuPath(n), valueInterface, property});
    return r.exitCode == 0 ? r.output : "error: " + r.output;
}

// Also false when the call itself fails, so a test that waits for the opposite should know from
// elsewhere that the service answers.
bool hostDriverUp(int n)
{
    return get(n, "HostDriverStatus") == "b true\n";
}

bool allHostDriversUp()
{
    for (int n = 0; n < 8; ++n)
    {
        if (!hostDriverUp(n))
        {
            return false;
        }
    }
    return true;
}

// The exit code is not looked at: the text of a failed call equals neither the On nor the Off
// answer, so a caller that polls just keeps waiting.
std::string basePower()
{
    auto r = busctl({"get-property", "xyz.openbmc_project.Bootwright",
                     "/xyz/openbmc_project/Bootwright",
                     "xyz.openbmc_project.Bootwright.Power_Status",
                     "BasePowerStatus"});
    return r.output;
}

// The signals of the GPU objects, in arrival order: "added PATH N" for an
// InterfacesAdded with N values, "changed PATH NAME" per PropertiesChanged
// (NAME=true/false for HostDriverStatus).
class SignalWatcher
{
  public:
    // Both matches are in place before the loop starts, and their callbacks then run on the loop's
    // own thread, hence the lock around events_. Signals sent before construction are not seen, so
    // a test creates the watcher before the action it wants to observe.
    SignalWatcher() : bus_(sdbus::createSystemBusConnection())
    {
        // The object manager at "/" sends this signal, so the path of the new object is in the
        // body, not in the header. The rule names no sender either, which leaves it to the prefix
        // check below to keep only the GPU objects.
        added_ = bus_->addMatch(
            "type='signal',interface='org.freedesktop.DBus.ObjectManager',"
            "member='InterfacesAdded',path='/'",
            [this](sdbus::Message& m) {
                sdbus::ObjectPath path;
                std::map<std::string, std::map<std::string, sdbus::Variant>>
                    interfaces;
                m >> path >> interfaces;
                if (std::string(path).rfind(vorelPrefix, 0) != 0)
                {
                    return; // another service's objects
                }
                // Summed over all interfaces of the object; an interface without properties adds
                // nothing.
                size_t values = 0;
                for (const auto& [name, properties] : interfaces)
                {
                    values += properties.size();
                }
                push("added " + std::string(path) + " " +
                     std::to_string(values));
            });
        changed_ = bus_->addMatch(
            "type='signal',interface='org.freedesktop.DBus.Properties',"
            "member='PropertiesChanged',"
            "path_namespace='/xyz/openbmc_project/Vorel'",
            [this](sdbus::Message& m) {
                std::string interface;
                std::map<std::string, sdbus::Variant> changed;
                m >> interface >> changed;
                // One signal can carry several properties, and each becomes an entry of its own.
                // Within one signal they come in the map's order, by name; between signals the
                // order of arrival is kept.
                for (const auto& [name, value] : changed)
                {
                    std::string entry =
                        "changed " + std::string(m.getPath()) + " " + name;
                    if (name == "HostDriverStatus")
                    {
                        entry += value.get<bool>() ? "=true" : "=false";
                    }
                    push(entry);
                }
            });
        bus_->enterEventLoopAsync();
    }
    // Members are destroyed in reverse order, so events_ and lock_ go before bus_. The loop thread
    // must be stopped first, or a callback could still push into a vector that is gone.
    ~SignalWatcher()
    {
        bus_->leaveEventLoop();
    }

    // Gives a copy taken under the lock, so a caller can walk it while further signals arrive.
    std::vector<std::string> events()
    {
        std::lock_guard guard(lock_);
        return events_;
    }
    size_t countOf(const std::string& prefix)
    {
        // Counts entries that begin with the prefix. "changed PATH" therefore covers all
        // properties of an object, while adding the name and "=true" narrows it to one value of
        // one property.
        size_t n = 0;
        for (const auto& e : events())
        {
            n += e.rfind(prefix, 0) == 0 ? 1 : 0;
        }
        return n;
    }

  private:
    void push(std::string event)
    {
        std::lock_guard guard(lock_);
        events_.push_back(std::move(event));
    }

    std::unique_ptr<sdbus::IConnection> bus_;
    sdbus::Slot added_;
    sdbus::Slot changed_;
    std::mutex lock_;
    std::vector<std::string> events_;
};

// Base power on, every GPU plugged and healthy, the models' records clear.
class PoweredBoard : public testing::Test
{
  protected:
    // The simulated board outlives each test, so faults, host settings and records left by an
    // earlier one are cleared here, before power is judged. Settings not listed here, such as a
    // forced register or an error text, have to be undone by the test that makes them.
    void SetUp() override
    {
        for (int n = 0; n < 8; ++n)
        {
            const std::string gpu = "gpu " + std::to_string(n) + " ";
            ubbsim::control(gpu + "fault clear");
            ubbsim::control(gpu + "set host auto");
            ubbsim::control(gpu + "calllog clear");
            ubbsim::control(gpu + "recoveries clear");
        }
        ubbsim::control("line set GPU_BASE_PWR_EN 1");
        // A board that is already on, or only has to come up, passes within the 10 s. Otherwise
        // the enable line is taken to 0 and, once Off is seen, back to 1, so that bootwright gets
        // a new power-on request; each of these steps may take 120 s.
        if (!eventually([] { return basePower() == "s \"On\"\n"; }, 10s))
        {
            // Powered off by a fault of an earlier test: power on again.
            ubbsim::control("line set GPU_BASE_PWR_EN 0");
            ASSERT_TRUE(
                eventually([] { return basePower() == "s \"Off\"\n"; }, 120s));
            ubbsim::control("line set GPU_BASE_PWR_EN 1");
        }
        ASSERT_TRUE(
            eventually([] { return basePower() == "s \"On\"\n"; }, 120s))
            << basePower();
    }

    // Returns once the service name is on the bus, so the caller can send requests at once. The
    // host drivers may still be down then; tests that need them wait for them. EXPECT is used
    // because a gtest ASSERT cannot stand in a function that returns a value.
    static std::unique_ptr<Daemon> start()
    {
        auto d = std::make_unique<Daemon>(
            std::vector<std::string>{
                testing_board::buildPath("gpumetricd/gpumetricd")},
            std::vector<std::string>{"UBB_TIME_SCALE=0.02"});
        EXPECT_TRUE(d->waitForName(service, 120s)) << d->output();
        return d;
    }
};

// Outside the fixture on purpose of its subject: it looks at the daemon that is already running,
// so no SetUp changes the board or clears the records before it.
TEST(MainRoad, ServedByTheBoardsGpumetricd)
{
    ASSERT_TRUE(testing_board::nameHasOwner(service));
    const auto tree = busctl({"tree", service}).output;
    for (int n = 0; n < 8; ++n)
    {
        // The newline ties the match to the end of a line in the tree, so the path must be listed
        // in full and not merely as the start of a longer one.
        EXPECT_NE(std::string::npos, tree.find(gpuPath(n) + "\n")) << tree;
    }
    const auto introspect =
        busctl({"introspect", service, gpuPath(3), valueInterface}).output;
    // All 68 properties must be writable and announce their changes, HostDriverStatus included.
    EXPECT_EQ(68U,
              testing_board::occurrences(introspect, "emits-change writable"))
        << introspect;
    ASSERT_TRUE(eventually(allHostDriversUp, 120s));
    // One line per OAM, in the journal under the unit's identifier.
    EXPECT_TRUE(eventually([] {
        // Fetched anew on each try, since entries can reach the journal after the property has
        // changed.
        const auto entries =
            testing_board::journal({"SYSLOG_IDENTIFIER=gpumetricd"});
        for (int n = 0; n < 8; ++n)
        {
            const std::string line =
                "OAM_" + std::to_string(n) + " Vorel host status is enabled.";
            size_t found = 0;
            for (const auto& e : entries)
            {
                const auto message = e.value("MESSAGE", std::string());
                found += message.find(line) != std::string::npos ? 1 : 0;
            }
            // Exactly one line is wanted: a host that was enabled twice fails this just as a
            // missing line does, and waiting longer does not help it.
            if (found != 1)
            {
                return false;
            }
        }
        return true;
    }));
    ubbsim::control("gpu 3 set max_board_power 731");
    // Read without waiting, so the getter has to fetch the value from the model during the call;
    // an answer from an earlier reading would fail here.
    EXPECT_EQ("i 731\n", get(3, "MaxBoardPower"));
    // Not the selected card power: the board's wellnessd sets that one
    // through the power limit when it applies its caps.
    ubbsim::control("gpu 5 set tdp 612999");
    // The model's value is a thousand times finer and is cut, not rounded: 612999 gives 612, where
    // rounding would give 613.
    EXPECT_EQ("i 612\n", get(5, "ReadTDP"));
}

// A GetAll lists the properties, and runs their getters, in the order of
// the property table, HostDriverStatus last.
TEST_F(PoweredBoard, GetAllFollowsThePropertyTable)
{
    const std::vector<std::string> table = {"cputemp",
                                            "GetEnergyAccumulator",
                                            "MaxBoardPower",
                                            "CurrentCardPower",
                                            "SelectedCardPower",
                                            "GetMaxMemBW",
                                            "UtilizationBW",
                                            "ReadEccUnCorrectedErrCnt",
                                            "Get_mem_clk",
                                            "Get_fclk",
                                            "Get_max_mem_clk",
                                            "Get_max_fclk",
                                            "AbsMaxGfxFrequency",
                                            "AbsMinGfxFrequency",
                                            "ReadMaxcTDP",
                                            "ReadGFXCLKFreqLimit_max",
                                            "ReadGFXCLKFreqLimit_min",
                                            "dfpstate_fclk",
                                            "dfpstate_memclk",
                                            "dfpstate_uclk",
                                            "ReadTDP",
                                            "Aggreaget_BW_G1",
                                            "Aggreaget_BW_G2",
                                            "Aggreaget_BW_G3",
                                            "Aggreaget_BW_G4",
                                            "Aggreaget_BW_G5",
                                            "Aggreaget_BW_G6",
                                            "Aggreaget_BW_G7",
                                            "Read_BW_G1",
                                            "Read_BW_G2",
                                            "Read_BW_G3",
                                            "Read_BW_G4",
                                            "Read_BW_G5",
                                            "Read_BW_G6",
                                            "Read_BW_G7",
                                            "Write_BW_G1",
                                            "Write_BW_G2",
                                            "Write_BW_G3",
                                            "Write_BW_G4",
                                            "Write_BW_G5",
                                            "Write_BW_G6",
                                            "Write_BW_G7",
                                            "Read_JEV_Idle",
                                            "MaxSpeedGbps",
                                            "BriselLinkWidth",
                                            "CurrentSpeedGbps",
                                            "CapacityMiB",
                                            "Manufacturer",
                                            "PartNumber",
                                            "L0ToRecoveryCount",
                                            "NAKReceivedCount",
                                            "NAKSentCount",
                                            "ReplayCount",
                                            "ReplayRolloverCount",
                                            "VendorId",
                                            "DeviceId",
                                            "OAM_UUID",
                                            "PrimaryPCIeBusNum",
                                            "SecondaryPCIeBusNum",
                                            "SubPCIeBusNum",
                                            "PCIeDeviceNum",
                                            "PCIeType",
                                            "PCIeLinkWidth",
                                            "MaxPCIeLanes",
                                            "PSN",
                                            "IO_Aggregate_P0",
                                            "GPUThrottleState",
                                            "HostDriverStatus"};
    auto daemon = start();
    auto r = busctl({"--json=short", "call", service, gpuPath(3),
                     "org.freedesktop.DBus.Properties", "GetAll", "s",
                     valueInterface});
    ASSERT_EQ(0, r.exitCode) << r.output;
    // The ordered variant keeps the keys as they stand in the text. The plain json type sorts them
    // by name, and the comparison with the table would then say nothing about the order of the
    // reply.
    const auto reply = nlohmann::ordered_json::parse(r.output);
    std::vector<std::string> names;
    // The reply has one argument, so the dictionary of properties is element 0 of "data".
    for (const auto& [name, value] : reply.at("data").at(0).items())
    {
        names.push_back(name);
    }
    EXPECT_EQ(table, names);
}

TEST_F(PoweredBoard, StartUpAnnouncesEveryObjectInOrder)
{
    // Created before the daemon, so that the first object's announcement is not missed.
    SignalWatcher watcher;
    auto daemon = start();
    ASSERT_TRUE(eventually([&] {
        // 544 changes in all, 68 for each of eight objects. Each object's "added" entry precedes
        // its changes, so once the last change is in, the whole sequence is there.
        return watcher.countOf("changed") >= 8 * 68;
    })) << watcher.events().size();
    const auto events = watcher.events();
    size_t at = 0;
    for (int n = 0; n < 8; ++n)
    {
        ASSERT_LT(at, events.size());
        EXPECT_EQ("added " + gpuPath(n) + " 68", events[at++]);
        // Each object takes 69 entries: one "added", 67 readings and HostDriverStatus last. GPU 1
        // therefore starts at index 69. The size is asserted before each access, so a short list
        // ends the test instead of reading past its end.
        for (int i = 0; i < 67; ++i, ++at)
        {
            ASSERT_LT(at, events.size());
            EXPECT_EQ(0U, events[at].rfind("changed " + gpuPath(n) + " ", 0))
                << events[at];
        }
        ASSERT_LT(at, events.size());
        EXPECT_EQ("changed " + gpuPath(n) + " HostDriverStatus=false",
                  events[at++]);
    }
    // Index 0 is GPU 0's "added" entry, so its readings fill 1 to 67: the first name of the
    // property table stands at 1, and the last one before HostDriverStatus at 67.
    EXPECT_EQ("changed " + gpuPath(0) + " cputemp", events[1]);
    EXPECT_EQ("changed " + gpuPath(0) + " GPUThrottleState", events[67]);
    // The console: start and end line of each OAM, in order.
    const std::string out = daemon->output();
    size_t last = 0;
    for (int n = 0; n < 8; ++n)
    {
        for (const char* what : {"Start", "End"})
        {
            const auto line = std::string(what) +
                              " to register HostDriverStatus for OAM" +
                              std::to_string(n) + "\n";
            // Each search starts where the previous line was found, so a line that is present but
            // out of order is reported as missing.
            const size_t found = out.find(line, last);
            ASSERT_NE(std::string::npos, found) << line << out;
            last = found;
        }
    }
}

TEST_F(PoweredBoard, AbsentOamsAnswerTheNotAvailableValueOfTheirType)
{
    // The presence register reads 0xF0: OAMs 4 to 7 absent for gpumetricd.
    // Unplugging them would end base power (their module power good goes),
    // so the register is forced and their host status answers as an
    // unplugged OAM's does.
    ubbsim::control("reg force 3 0x56 0x63 0xff 0xf0");
    // The same four OAMs that the forced register hides, so presence and host status tell one
    // story.
    for (int n = 4; n < 8; ++n)
    {
        ubbsim::control("gpu " + std::to_string(n) +
                        " fault fail get_host_status 1000000000 2308");
    }
    auto daemon = start();
    // Waits for a present OAM, so that the answers below come from a daemon whose host monitor has
    // done its rounds, not from one that has just started.
    ASSERT_TRUE(eventually([] { return hostDriverUp(1); })) << daemon->output();
    struct Case
    {
        const char* property;
        const char* answer;
    };
    // The integer answers are all -2 in the width of their type: 2^32 - 2 is 4294967294, 2^16 - 2
    // is 65534 and 2^64 - 2 is 18446744073709551614. A double answers -1 and a string "fail".
    // HostDriverStatus has no such value and is plainly false.
    const Case cases[] = {
        {"MaxBoardPower", "i -2\n"},
        {"Aggreaget_BW_G1", "u 4294967294\n"},
        {"VendorId", "q 65534\n"},
        {"PSN", "t 18446744073709551614\n"},
        {"GetEnergyAccumulator", "d -1\n"},
        {"OAM_UUID", "s \"fail\"\n"},
        {"CurrentCardPower", "i -2\n"},
        {"HostDriverStatus", "b false\n"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.answer, get(5, c.property)) << c.property;
    }
    // The counter-check: a present OAM still gives its reading, so the answers above come from
    // absence and not from a daemon that reads nothing.
    EXPECT_EQ("i 750\n", get(1, "MaxBoardPower"));
    // No reading reached the absent OAMs: only the host monitor asks them
    // (2308, no recovery, no line).
    for (int n = 4; n < 8; ++n)
    {
        // The log marks calls with a name after "@". The property reads above must not have left
        // an "@gpumetricd" entry, while the host monitor's own entry has to be there.
        const std::string log =
            ubbsim::control("gpu " + std::to_string(n) + " calllog");
        EXPECT_EQ(std::string::npos, log.find("@gpumetricd")) << log;
        EXPECT_NE(std::string::npos, log.find("get_host_status @Vorel_Host"))
            << log;
        EXPECT_EQ("0",
                  ubbsim::control("gpu " + std::to_string(n) + " recoveries"));
    }
    EXPECT_EQ(std::string::npos,
              daemon->output().find("Attempting Vorel QLT recovery"));
    // SetUp does not release forced registers, so the later tests depend on this line.
    ubbsim::control("reg release 3 0x56 0x63");
}

TEST_F(PoweredBoard, HostDriverFollowsTheModelsScript)
{
    struct Case
    {
        const char* name;
        std::vector<std::string> before; // model requests before the start
        // Tells when the script has played out; the lines are counted only after that, so an
        // expected count of 0 means something.
        std::function<bool(const std::string& out)> done;
        std::vector<std::pair<std::string, size_t>> lines; // text, count
    };
    const Case cases[] = {
        {"ten positive cycles",
         {"gpu 2 set host down", "gpu 2 fault flap 1111111111"},
         [](const std::string& out) {
             // Ten ones are just enough to enable the host. When they are used up, the "host down"
             // set before them takes over, so the disabled line shows that the script has ended,
             // and the enabled line must have come exactly once by then.
             return testing_board::occurrences(
                        out, "OAM_2 Vorel host status is disabled.") == 1;
         },
         {{"OAM_2 Vorel host status is enabled.", 1}}},
        {"nine positive, one negative, nine positive",
         {"gpu 2 set host down", "gpu 2 fault flap 1111111110111111111"},
         [](const std::string&) {
             // The script has 19 answers, so more than 25 calls mean that it is used up. The
             // single 0 restarts the count: neither run of nine reaches ten, and no enabled line
             // may appear. There is no line to wait for, hence the look at the call log.
             return testing_board::occurrences(ubbsim::control("gpu 2 calllog"),
                                               "get_host_status") > 25;
         },
         {{"OAM_2 Vorel host status is enabled.", 0}}},
        {"hang 5, recovery succeeds",
         {"gpu 2 fault hang 5"},
         [](const std::string& out) {
             // Waits for the enabled line, which comes after the recovery, so both recovery lines
             // must already be in the output that is counted.
             return testing_board::occurrences(
                        out, "OAM_2 Vorel host status is enabled.") == 1;
         },
         {{"Attempting Vorel QLT recovery, OAM 2 Err[5]: \n", 1},
          {"Vorel QLT recovery succeeded, OAM 2\n", 1}}},
        {"recovery fails every cycle",
         {"gpu 2 fault hang 5", "gpu 2 set recover_result 7",
          "gpu 0 errmsg 7 Recovery refused"},
         [](const std::string& out) {
             // Three failures show that the daemon tries again in later cycles rather than giving
             // up after the first.
             return testing_board::occurrences(
                        out, "Vorel QLT recovery failed, OAM 2") >= 3;
         },
         {{"OAM_2 Vorel host status is enabled.", 0},
          {"Vorel QLT recovery succeeded", 0}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // SetUp runs once for the test, not for each case, so what the previous case left on GPU 2
        // is cleared here. The error text is set and removed through GPU 0, although it is GPU 2
        // whose recovery reports it.
        ubbsim::control("gpu 2 fault clear");
        ubbsim::control("gpu 2 set host auto");
        ubbsim::control("gpu 2 calllog clear");
        ubbsim::control("gpu 2 recoveries clear");
        ubbsim::control("gpu 0 errmsg 7 none");
        for (const auto& request : c.before)
        {
            ubbsim::control(request);
        }
        auto daemon = start();
        ASSERT_TRUE(eventually([&] { return c.done(daemon->output()); }))
            << daemon->output();
        // One snapshot for all counts of the case, because the daemon goes on writing while they
        // are compared.
        const std::string out = daemon->output();
        for (const auto& [text, n] : c.lines)
        {
            EXPECT_EQ(n, testing_board::occurrences(out, text)) << text << out;
        }
        // Tied to the case by its name: if the name in the table changes, this block is skipped
        // without notice.
        if (std::string(c.name) == "recovery fails every cycle")
        {
            // Every attempt has its result line (the last may be on its way).
            const size_t attempts = testing_board::occurrences(
                out, "Attempting Vorel QLT recovery, OAM 2 Err[5]: \n");
            // An attempt is logged before its result, so the snapshot can hold one attempt more
            // than results, for example four attempts and three failures, but not two more.
            EXPECT_LE(attempts, 1 + testing_board::occurrences(
                                        out, "Vorel QLT recovery failed, "
                                             "OAM 2 Err[7]: Recovery "
                                             "refused\n"))
                << out;
            const std::string recoveries = ubbsim::control("gpu 2 recoveries");
            // The answer starts with a number and stoul stops at the space behind it, so this
            // compares the leading count alone.
            EXPECT_GE(std::stoul(recoveries), 3U);
            EXPECT_EQ(std::string::npos, recoveries.find(" 1")) << recoveries;
        }
        if (std::string(c.name) == "hang 5, recovery succeeds")
        {
            // The leading 1 means a single recovery: success must not be followed by a second
            // attempt.
            EXPECT_EQ("1 0", ubbsim::control("gpu 2 recoveries"));
        }
    }
    ubbsim::control("gpu 2 fault clear");
    ubbsim::control("gpu 2 set host auto");
}

TEST_F(PoweredBoard, UpThenOneNegativeAnswer)
{
    auto daemon = start();
    ASSERT_TRUE(eventually([] { return hostDriverUp(6); })) << daemon->output();
    // Created only once GPU 6 is up, so the changes made during start-up are not among those
    // counted below.
    SignalWatcher watcher;
    // A script of one negative answer, after which the model is healthy again. One such answer is
    // enough to take the object down, while coming back takes a new run of positive ones.
    ubbsim::control("gpu 6 fault flap 0");
    ASSERT_TRUE(eventually([&] {
        return testing_board::occurrences(
                   daemon->output(), "OAM_6 Vorel host status is disabled.") ==
               1;
    })) << daemon->output();
    // The return to true is awaited first. Signals keep their order, so the change to false has
    // arrived by then and can be counted exactly.
    EXPECT_TRUE(eventually([&] {
        return watcher.countOf("changed " + gpuPath(6) +
                               " HostDriverStatus=true") == 1;
    }));
    EXPECT_EQ(1U, watcher.countOf("changed " + gpuPath(6) +
                                  " HostDriverStatus=false"));
    // One line from the start and one from the return.
    EXPECT_EQ(2U, testing_board::occurrences(
                      daemon->output(), "OAM_6 Vorel host status is enabled."));
}

TEST_F(PoweredBoard, PowerCycleSuspendsAndResumesEveryMonitor)
{
    auto daemon = start();
    ASSERT_TRUE(eventually(allHostDriversUp)) << daemon->output();
    ubbsim::control("line set GPU_BASE_PWR_EN 0");
    ASSERT_TRUE(eventually([] { return basePower() == "s \"Off\"\n"; }, 120s));
    // Bootwright's Off does not mean that the daemon has acted on it yet, so the eight objects are
    // polled until they are all down.
    EXPECT_TRUE(eventually([] {
        for (int n = 0; n < 8; ++n)
        {
            if (hostDriverUp(n))
            {
                return false;
            }
        }
        return true;
    })) << daemon->output();
    const char* monitors[] = {"Vorel Host Driver status monitor",
                              "GPU PCIe Link state monitor",
                              "GPU Throttle state monitor"};
    EXPECT_TRUE(eventually([&] {
        const std::string out = daemon->output();
        for (const char* m : monitors)
        {
            // Exactly one line per monitor: a loop that repeated it in each cycle without power
            // would pass 1 and keep this false.
            if (testing_board::occurrences(
                    out, std::string(m) +
                             " suspended. Waiting for base power on.") != 1)
            {
                return false;
            }
        }
        return true;
    })) << daemon->output();
    ubbsim::control("line set GPU_BASE_PWR_EN 1");
    ASSERT_TRUE(eventually([] { return basePower() == "s \"On\"\n"; }, 120s));
    EXPECT_TRUE(eventually(allHostDriversUp)) << daemon->output();
    const std::string out = daemon->output();
    // The host monitor's resumed line lacks the word "Driver" that its suspended line has, so the
    // names in the array above cannot be used for these three checks.
    EXPECT_EQ(1U, testing_board::occurrences(
                      out, "Vorel Host status monitor resumed."));
    EXPECT_EQ(1U, testing_board::occurrences(
                      out, "GPU PCIe Link state monitor resumed."));
    EXPECT_EQ(1U, testing_board::occurrences(
                      out, "GPU Throttle state monitor resumed."));
}

TEST_F(PoweredBoard, FailingReadsWithTheHostUp)
{
    auto daemon = start();
    ASSERT_TRUE(eventually([] { return hostDriverUp(3); })) << daemon->output();
    ubbsim::control("gpu 3 fault fail get_max_board_power");
    // Asked twice, because each failed read has to write its own line: two reads, two lines,
    // nothing held back as a repeat.
    EXPECT_EQ("i -2\n", get(3, "MaxBoardPower"));
    EXPECT_EQ("i -2\n", get(3, "MaxBoardPower"));
    EXPECT_EQ(
        2U, testing_board::occurrences(daemon->output(),
                                       "Failed to get OAM3 max board power\n"));
    // Host bit clear as well: no line, and the object goes down at once.
    ubbsim::control("gpu 3 set host down");
    // The time covers both calls that follow. With the host down, neither the failing reading nor
    // the HostDriverStatus read may keep the client waiting.
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ("i -2\n", get(3, "MaxBoardPower"));
    auto r = busctl({"get-property", service, gpuPath(3), valueInterface,
                     "HostDriverStatus"});
    EXPECT_LT(std::chrono::steady_clock::now() - begin,
              testing_board::answeredBesideAHeldPeer);
    EXPECT_TRUE(eventually([] { return !hostDriverUp(3); }));
    // Still two: the third failed read, made with the host down, wrote nothing.
    EXPECT_EQ(
        2U, testing_board::occurrences(daemon->output(),
                                       "Failed to get OAM3 max board power\n"));
}

TEST_F(PoweredBoard, WritesAreAcceptedAndIgnored)
{
    // Keeps GPU 6's HostDriverStatus false from the start, so the write by root further down is a
    // real change and gives a signal.
    ubbsim::control("gpu 6 set host down");
    auto daemon = start();
    ASSERT_TRUE(eventually([] { return hostDriverUp(1); })) << daemon->output();
    SignalWatcher watcher;
    struct Case
    {
        const char* property;
        const char* type;
        const char* value;
        const char* after; // the next get: the reading, not the value sent
    };
    // Each basic type the properties use is written once. The value sent differs from the model's
    // reading, so a setter that stored it would show in the next get.
    const Case accepted[] = {
        {"MaxBoardPower", "i", "250", "i 750\n"},
        {"Write_BW_G3", "u", "5", "u 512\n"},
        {"VendorId", "q", "3", "q 7893\n"},
        {"PSN", "t", "9", "t 1515847680\n"},
        {"GetEnergyAccumulator", "d", "0.1", "d 1234\n"},
        {"OAM_UUID", "s", "", "s \"SIM-OAM1-UUID\"\n"},
    };
    // The model's readings, with the energy counter held still.
    ubbsim::control("gpu 1 fault stuck energy");
    ubbsim::control("gpu 1 set energy 1234");
    for (const Case& c : accepted)
    {
        auto r = busctl({"set-property", service, gpuPath(1), valueInterface,
                         c.property, c.type, c.value});
        // The write must succeed from the client's view even though it has no effect.
        EXPECT_EQ(0, r.exitCode) << c.property << r.output;
        EXPECT_EQ(c.after, get(1, c.property)) << c.property;
    }
    // The type does not fit the property in any of these, so the call itself has to fail. The last
    // field is not used here.
    const Case refused[] = {
        {"MaxBoardPower", "s", "x", ""},
        {"OAM_UUID", "i", "1", ""},
        {"HostDriverStatus", "i", "1", ""},
    };
    for (const Case& c : refused)
    {
        auto r = busctl({"set-property", service, gpuPath(1), valueInterface,
                         c.property, c.type, c.value});
        EXPECT_NE(0, r.exitCode) << c.property;
    }
    // The refused write with an integer left the state alone.
    EXPECT_EQ("b true\n", get(1, "HostDriverStatus"));
    // Not root: refused before any setter runs, reads stay open.
    for (const char* target : {"MaxBoardPower i 1", "HostDriverStatus b false"})
    {
        // Runs busctl as user and group 65534 without further groups. Property, type and value are
        // appended below.
        std::vector<std::string> argv{
            "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
            "busctl",  "--system",      "--timeout=5",   "set-property",
            service,   gpuPath(1),      valueInterface};
        // Splits "MaxBoardPower i 1" into three arguments, as busctl expects them.
        std::istringstream words(target);
        for (std::string w; words >> w;)
        {
            argv.push_back(w);
        }
        EXPECT_NE(0, common::process::run(argv).exitCode) << target;
    }
    // Had the unprivileged write gone through, this would read false.
    EXPECT_EQ("b true\n", get(1, "HostDriverStatus"));
    EXPECT_EQ(
        0, common::process::run({"setpriv", "--reuid=65534", "--regid=65534",
                                 "--clear-groups", "busctl", "--system",
                                 "--timeout=5", "get-property", service,
                                 gpuPath(1), valueInterface, "MaxBoardPower"})
               .exitCode);
    // HostDriverStatus by root: stored, one signal for two equal writes.
    for (int i = 0; i < 2; ++i)
    {
        // The first write turns false into true and is announced; the second finds the same value
        // and must stay silent.
        EXPECT_EQ(0, busctl({"set-property", service, gpuPath(6),
                             valueInterface, "HostDriverStatus", "b", "true"})
                         .exitCode);
    }
    EXPECT_EQ("b true\n", get(6, "HostDriverStatus"));
    EXPECT_TRUE(eventually(
        [&] { return watcher.countOf("changed " + gpuPath(6)) == 1; }));
    // None of the writes to GPU 1, accepted or refused, may have been announced. Checked after GPU
    // 6's signal has arrived, as those writes came before it.
    EXPECT_EQ(0U, watcher.countOf("changed " + gpuPath(1)));
    ubbsim::control("gpu 6 set host auto");
}

TEST_F(PoweredBoard, SecondInstanceEndsAndTheFirstServes)
{
    auto first = start();
    // Built directly and not through start(), which waits for the service name: the first instance
    // already owns it, so that wait would say nothing about the second.
    Daemon second({testing_board::buildPath("gpumetricd/gpumetricd")},
                  {"UBB_TIME_SCALE=0.02"});
    const int status = second.waitExit(120s);
    EXPECT_NE(0, status) << second.output();
    // -1 is not zero either and would pass the check above, so it is excluded on its own.
    EXPECT_NE(-1, status);
    // The second instance has to end before it registers a single object.
    EXPECT_EQ(std::string::npos,
              second.output().find("Start to register HostDriverStatus"))
        << second.output();
    // The first instance must not only be alive but still answer on the bus.
    EXPECT_TRUE(first->running());
    EXPECT_EQ(0, busctl({"get-property", service, gpuPath(7), valueInterface,
                         "MaxBoardPower"})
                     .exitCode);
}

} // namespace
