// bootwright as a process on the simulated board while something it talks
// to is held: a root client's anti-rollback commit to a silent eROT (about
// 30 s a call), the chassis state manager or the FRU device service stopped
// for 30 s.  The host's power steps take as long as they take alone, skip
// nothing, and the service answers its other properties meanwhile.

#include "board_test.hpp"
#include "erot_endpoint.hpp"
#include "standby_board.hpp"

#include <signal.h>

#include <array>
#include <atomic>
#include <functional>
#include <iostream>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace
{

using namespace standby_board;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_board::Daemon;
using Clock = std::chrono::steady_clock;

constexpr const char* service = "xyz.openbmc_project.Bootwright";
constexpr const char* mainPath = "/xyz/openbmc_project/Bootwright";
constexpr const char* chassisService = "xyz.openbmc_project.State.Chassis";
constexpr const char* fruService = "xyz.openbmc_project.FruDevice";
// The slowest a property may answer beside a held peer, in ms.
constexpr long long answeredWithin =
    std::chrono::milliseconds(testing_board::answeredBesideAHeldPeer).count();
constexpr const char* downReady = "OpenBMC.0.2.0.PowerDownReady";
constexpr const char* readyText =
    "Power Sequence: System ready for power-down after finished the base "
    "power.";
constexpr const char* noVrList = "Failed to get VR address list";
constexpr unsigned commitRequest = 0x0D;

long long msSince(Clock::time_point from)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() -
                                                                 from)
        .count();
}

std::string powerStatus(const std::string& name)
{
    return testing_board::busctl(
               {"--timeout=30", "get-property", service, mainPath,
                "xyz.openbmc_project.Bootwright.Power_Status", name})
        .output;
}

bool baseIs(const char* state)
{
    return powerStatus("BasePowerStatus") ==
           std::string("s \"") + state + "\"\n";
}

unsigned erotRequests(unsigned opcode)
{
    return static_cast<unsigned>(
        std::stoul(erot_endpoint::erot("count " + std::to_string(opcode))));
}

// A platform peer stopped as a hung one is, for as long as the object
// lives or until resumed.
class StoppedPeer
{
  public:
    explicit StoppedPeer(const std::string& busName) :
        pid_(testing_board::ownerPid(busName))
    {
        EXPECT_GT(pid_, 0) << busName << " has no owner";
        if (pid_ > 0)
        {
            EXPECT_EQ(::kill(pid_, SIGSTOP), 0);
        }
    }
    ~StoppedPeer()
    {
        resume();
    }
    StoppedPeer(const StoppedPeer&) = delete;
    StoppedPeer& operator=(const StoppedPeer&) = delete;
    void resume()
    {
        if (pid_ > 0)
        {
            ::kill(pid_, SIGCONT);
            pid_ = -1;
        }
    }

  private:
    int pid_;
};

// bootwright's other properties, read again and again on the real clock
// while a step runs: the slowest answer, in ms.
class PropertyReader
{
  public:
    PropertyReader() :
        thread_([this] {
            while (!stop_)
            {
                for (const auto& [interface, object, name] : watched)
                {
                    const auto from = Clock::now();
                    const auto r = testing_board::busctl(
                        {"--timeout=30", "get-property", service, object,
                         interface, name});
                    const long long took = msSince(from);
                    if (r.exitCode != 0)
                    {
                        failed_ = true;
                    }
                    if (took > slowest_)
                    {
                        slowest_ = took;
                    }
                }
                std::this_thread::sleep_for(100ms);
            }
        })
    {}
    ~PropertyReader()
    {
        stop_ = true;
        thread_.join();
    }
    PropertyReader(const PropertyReader&) = delete;
    PropertyReader& operator=(const PropertyReader&) = delete;

    long long slowest() const
    {
        return slowest_;
    }
    bool failed() const
    {
        return failed_;
    }

  private:
    struct Watched
    {
        const char* interface;
        const char* object;
        const char* name;
    };
    static constexpr std::array<Watched, 3> watched{{
        {"xyz.openbmc_project.Bootwright.Power_Status", mainPath,
         "StandbyPowerStatus"},
        {"xyz.openbmc_project.Bootwright.SecureBoot_Status", mainPath,
         "Status"},
        {"xyz.openbmc_project.Bootwright.VR_Info.UBB",
         "/xyz/openbmc_project/Bootwright/VR_Info", "VR_CONFIG_DIR"},
    }};
    std::atomic<bool> stop_{false};
    std::atomic<bool> failed_{false};
    std::atomic<long long> slowest_{0};
    std::thread thread_;
};

// A cold board whose host powers the base on and off; bootwright starts on
// it in each test, busdock waits for the eROT in real time as on a board.
class HostPoweredBoard : public RmServedSuite
{
  protected:
    void SetUp() override
    {
        coldBoard();
        setLine("GPU_BASE_PWR_EN", 0);
    }

    void TearDown() override
    {
        erot_endpoint::erot("silent 0");
    }

    void start()
    {
        daemon = startOwner({testing_board::buildPath("bootwright/bootwright")},
                            service);
    }

    std::string output() const
    {
        return daemon ? daemon->output() : "";
    }

    // The host's enable set to value; ms until power good follows it.
    long long hostAsks(int value)
    {
        const auto from = Clock::now();
        setLine("GPU_BASE_PWR_EN", value);
        EXPECT_TRUE(
            waitFor([value] { return line("GPU_BASE_PWR_GD") == value; }, 300s))
            << output();
        return msSince(from);
    }

    // Base power on and published, and the main loop watching the host's
    // enable again; ms until power good.
    long long powerOn()
    {
        const size_t ready = journalCountWithId(downReady, readyText);
        const long long took = hostAsks(1);
        EXPECT_TRUE(waitFor([] { return baseIs("On"); }, 300s)) << output();
        EXPECT_TRUE(waitFor(
            [&] { return journalCountWithId(downReady, readyText) > ready; },
            300s))
            << output();
        return took;
    }

    long long powerOff()
    {
        const long long took = hostAsks(0);
        EXPECT_TRUE(waitFor([] { return baseIs("Off"); }, 300s)) << output();
        return took;
    }

    // A root client's commit, waiting for its reply as long as it takes.
    static std::unique_ptr<Daemon> commit()
    {
        return std::make_unique<Daemon>(std::vector<std::string>{
            "busctl", "--timeout=300", "call", service, mainPath,
            "xyz.openbmc_project.Bootwright.SecureImageInfo.EROT",
            "ARBCommit"});
    }

    static void report(const char* step, long long alone, long long held)
    {
        std::cout << step << ": " << alone << " ms alone, " << held
                  << " ms held" << std::endl;
    }

    erot_endpoint::Busdock busdock{"1"};
    std::unique_ptr<Daemon> daemon;
};

// The host turns base power on while two commits wait for a silent eROT,
// and off again a moment later: the power-on clears every regulator's
// faults from the VR lists as it does alone and in its usual time, and the
// power-off follows the host at once.
TEST_F(HostPoweredBoard, BasePowerOnBesideCommitsToASilentErot)
{
    start();
    powerOn();
    powerOff();
    size_t mark = output().size();
    const long long onAlone = powerOn();
    const long long offAlone = powerOff();
    const std::string alone = output().substr(mark);

    erot_endpoint::erot("silent 1");
    const unsigned before = erotRequests(commitRequest);
    const auto first = commit();
    ASSERT_TRUE(waitFor([&] { return erotRequests(commitRequest) > before; }))
        << first->output();
    const auto second = commit();
    std::this_thread::sleep_for(300ms); // the second call reaches the queue
    mark = output().size();

    long long onHeld = 0;
    long long offHeld = 0;
    {
        PropertyReader reader;
        onHeld = hostAsks(1);
        std::this_thread::sleep_for(2s);
        offHeld = hostAsks(0);
        EXPECT_TRUE(first->running())
            << "the steps ran once a commit had answered";
        EXPECT_LT(reader.slowest(), answeredWithin)
            << "a property waited for a commit";
        EXPECT_FALSE(reader.failed());
    }
    report("base power-on beside commits", onAlone, onHeld);
    report("base power-off beside commits", offAlone, offHeld);
    EXPECT_LT(onHeld, onAlone + 5000);
    EXPECT_LT(offHeld, offAlone + 5000);
    // The board's modules have no VR list of their own: their lines are
    // the same as alone.
    const std::string held = output().substr(mark);
    EXPECT_THAT(held, HasSubstr("Cleared faults at slave addr 0x5a"));
    EXPECT_THAT(held, Not(HasSubstr(std::string(noVrList) + " for UBB")));
    EXPECT_EQ(testing_board::occurrences(held, noVrList),
              testing_board::occurrences(alone, noVrList));
    EXPECT_THAT(held, Not(HasSubstr("property fail")));

    EXPECT_EQ(first->waitExit(180s), 0);
    EXPECT_EQ(first->output(), "i 255\n") << "the commit's answer is kept";
    second->waitExit(180s);
    EXPECT_TRUE(waitFor([] { return baseIs("Off"); }, 120s)) << output();
}

// The chassis state manager hangs for 30 s: the host's power-off takes
// the board down in its usual time, and the chassis learns the state once
// it answers again.
TEST_F(HostPoweredBoard, BasePowerOffWithTheChassisStateManagerStopped)
{
    start();
    powerOn();
    const long long alone = powerOff();
    powerOn();

    long long held = 0;
    {
        StoppedPeer chassis(chassisService);
        const auto stopped = Clock::now();
        PropertyReader reader;
        held = hostAsks(0);
        EXPECT_TRUE(waitFor([] { return baseIs("Off"); }, 300s)) << output();
        EXPECT_LT(reader.slowest(), answeredWithin);
        std::this_thread::sleep_for(30s - (Clock::now() - stopped));
    }
    report("base power-off, chassis stopped", alone, held);
    EXPECT_LT(held, alone + 5000);
    EXPECT_EQ(reg(smc, 0x09) & 0x01U, 0U) << "hot-swap controllers off";
    EXPECT_TRUE(waitFor(
        [] {
            return testing_board::busctl({"get-property", chassisService,
                                          "/xyz/openbmc_project/state/chassis0",
                                          "xyz.openbmc_project.State.Chassis",
                                          "CurrentPowerState"})
                       .output ==
                   "s \"xyz.openbmc_project.State.Chassis.PowerState.Off\"\n";
        },
        120s))
        << output();
}

// The FRU device service hangs for 30 s across a power-on: the next
// power-off still follows the host in its usual time, and the three
// rescans of the power-on reach the service once it answers again.
TEST_F(HostPoweredBoard, PowerOffAfterAPowerOnWithTheFruServiceStopped)
{
    start();
    powerOn();
    const long long alone = powerOff();

    Daemon rescans(
        {"dbus-monitor", "--system", "type='method_call',member='ReScan'"});
    std::this_thread::sleep_for(200ms);
    long long held = 0;
    {
        StoppedPeer fru(fruService);
        const auto stopped = Clock::now();
        PropertyReader reader;
        hostAsks(1);
        EXPECT_TRUE(waitFor([] { return baseIs("On"); }, 300s)) << output();
        held = hostAsks(0);
        EXPECT_LT(reader.slowest(), answeredWithin);
        std::this_thread::sleep_for(30s - (Clock::now() - stopped));
    }
    report("base power-off after a power-on, FRU service stopped", alone, held);
    EXPECT_LT(held, alone + 5000);
    EXPECT_TRUE(waitFor([] { return baseIs("Off"); }, 120s)) << output();
    EXPECT_TRUE(waitFor(
        [&] {
            return testing_board::occurrences(rescans.output(),
                                              "member=ReScan") >= 3;
        },
        120s))
        << "the power-on's three rescans:\n"
        << rescans.output();
}

// The board's hot-swap controllers, with the register whose write ends the
// controller's programming: the sense resistor's.
struct Hotswap
{
    const char* device;
    unsigned rsnsRegister;
    unsigned rsns; // as the controller holds the two bytes
};
constexpr std::array<Hotswap, 5> hotswaps{{{"4 0x1E", 0xD3, 0x080D},
                                           {"4 0x1C", 0xD5, 0xB467},
                                           {"4 0x1D", 0xD5, 0xB467},
                                           {"4 0x11", 0xD5, 0xB467},
                                           {"4 0x13", 0xD5, 0xB467}}};

// A board of hardware design 25 (its UBB FRU's code 5): bootwright's
// standby power-on sets the SOA limit and the sense resistor of the five
// hot-swap controllers before the secure boot.
class HotswapLimitedBoard : public HostPoweredBoard
{
  protected:
    void SetUp() override
    {
        HostPoweredBoard::SetUp();
        design_ = ctl("fru 14 0x50 get vr_hw_design");
        ctl("fru 14 0x50 set vr_hw_design 5");
        rescanFrus();
        for (const Hotswap& h : hotswaps)
        {
            saved_.push_back(
                {reg(h.device, 0xD1), reg(h.device, h.rsnsRegister)});
        }
    }

    void TearDown() override
    {
        HostPoweredBoard::TearDown();
        daemon.reset();
        ctl("fru 14 0x50 set vr_hw_design " + design_);
        rescanFrus();
        for (size_t i = 0; i < saved_.size(); ++i)
        {
            setReg(hotswaps[i].device, 0xD1, saved_[i].first);
            setReg(hotswaps[i].device, hotswaps[i].rsnsRegister,
                   saved_[i].second);
        }
    }

    static void rescanFrus()
    {
        const auto r = testing_board::busctl(
            {"--timeout=30", "call", fruService,
             "/xyz/openbmc_project/FruDevice",
             "xyz.openbmc_project.FruDeviceManager", "ReScan"});
        ASSERT_EQ(r.exitCode, 0) << r.output;
    }

    static void clearLimits()
    {
        for (const Hotswap& h : hotswaps)
        {
            setReg(h.device, 0xD1, 0);
            setReg(h.device, h.rsnsRegister, 0);
        }
    }

    // Every controller's SOA limit and sense resistor as the standby
    // power-on sets them; the UBB controller's limit is kept as read.
    static bool limitsProgrammed()
    {
        for (const Hotswap& h : hotswaps)
        {
            const unsigned limit = h.rsnsRegister == 0xD3 ? 0U : 0x0AU;
            if (reg(h.device, 0xD1) != limit ||
                reg(h.device, h.rsnsRegister) != h.rsns)
            {
                return false;
            }
        }
        return true;
    }

    static std::string limitsShown()
    {
        std::string shown;
        for (const Hotswap& h : hotswaps)
        {
            shown += std::string(h.device) + " " +
                     ctl(std::string("reg get ") + h.device + " 0xd1") + " " +
                     ctl(std::string("reg get ") + h.device + " " +
                         std::to_string(h.rsnsRegister)) +
                     "; ";
        }
        return shown;
    }

    // ms from bootwright's start until the limits are programmed; fn runs
    // once it serves.
    long long startUntilLimits(const std::function<void()>& fn = [] {})
    {
        coldBoard();
        setLine("GPU_BASE_PWR_EN", 0);
        clearLimits();
        const auto from = Clock::now();
        start();
        fn();
        EXPECT_TRUE(waitFor(limitsProgrammed, 90s))
            << "SOA limits not programmed: " << limitsShown();
        return msSince(from);
    }

    std::string design_;
    std::vector<std::pair<unsigned, unsigned>> saved_;
};

// bootwright starts while two commits wait for a silent eROT: its standby
// power-on reads the board's design as it does alone and sets the
// hot-swap limits in its usual time.
TEST_F(HotswapLimitedBoard, SoaLimitsAtStartUpBesideCommitsToASilentErot)
{
    const long long alone = startUntilLimits();
    EXPECT_THAT(output(), HasSubstr("Read  OAM67 HSWP reg  0xd1 : value 0x0a"));
    daemon.reset();

    std::unique_ptr<Daemon> first;
    std::unique_ptr<Daemon> second;
    bool heldInTime = false;
    const long long held = startUntilLimits([&] {
        // The start-up's own eROT reads are done when the VR update's FRU
        // scan begins; the eROT falls silent from then on.
        ASSERT_TRUE(waitFor([&] {
            return output().find("*** Scan FRU UBB VR Update process ***") !=
                   std::string::npos;
        })) << output();
        erot_endpoint::erot("silent 1");
        const unsigned before = erotRequests(commitRequest);
        first = commit();
        ASSERT_TRUE(waitFor([&] {
            return erotRequests(commitRequest) > before;
        })) << first->output();
        // The hold began before the step read the board's design.
        heldInTime = !limitsProgrammed();
        second = commit();
    });
    ASSERT_TRUE(first);
    report("hot-swap SOA limits at start-up beside commits", alone, held);
    EXPECT_TRUE(heldInTime) << "the limits were set before a commit began";
    EXPECT_TRUE(first->running()) << "the limits were set once a commit ended";
    EXPECT_LT(held, alone + 5000);
    EXPECT_THAT(output(), Not(HasSubstr("property fail")));
}

} // namespace
