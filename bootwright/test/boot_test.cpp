// bootwright as a process on the simulated board, time scaled: the boot
// critical section, the bring-up to base power, the host's power-down and
// power-up, the power monitor's faults, the end of the retry loop.

#include "board_test.hpp"
#include "erot_endpoint.hpp"
#include "standby_board.hpp"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace
{

using namespace standby_board;
using namespace std::chrono_literals;
using ::testing::AnyOf;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_board::Daemon;

constexpr const char* faultDump = "/run/initramfs/log_nv/vr_fault_decode.out";
constexpr const char* poweredOff = "ResourceEvent.1.2.1.ResourcePoweredOff";
constexpr const char* downRequest = "OpenBMC.0.2.0.PowerDownRequest";
constexpr const char* downReady = "OpenBMC.0.2.0.PowerDownReady";
constexpr const char* readyText =
    "Power Sequence: System ready for power-down after finished the base "
    "power.";
constexpr const char* unexpected = "OpenBMC.0.2.0.BootwrightUnexpected";
constexpr const char* retryFail = "ResourceEvent.1.2.1.ResourceRetryFailOEM";
constexpr const char* statusChanged =
    "ResourceEvent.1.2.1.ResourceStatusChangedCriticalOEM";
constexpr const char* enableUnreadable =
    "Power Sequence: [Base power-on] Fail to get the value of GPIO - "
    "GPIO_BASE_PWR_EN.";
constexpr const char* fromHost =
    "Power Sequence: Base Power down request from rack manager.";
constexpr const char* fromMonitor =
    "Power Sequence: Base Power down request from power monitor.";

std::string powerStatus(const std::string& name)
{
    const auto r = testing_board::busctl(
        {"get-property", "xyz.openbmc_project.Bootwright",
         "/xyz/openbmc_project/Bootwright",
         "xyz.openbmc_project.Bootwright.Power_Status", name});
    return r.exitCode == 0 ? r.output : "unreadable: " + r.output;
}

std::string secureBootStatus()
{
    return testing_board::busctl(
               {"get-property", "xyz.openbmc_project.Bootwright",
                "/xyz/openbmc_project/Bootwright",
                "xyz.openbmc_project.Bootwright.SecureBoot_Status", "Status"})
        .output;
}

bool baseIs(const char* state)
{
    return powerStatus("BasePowerStatus") ==
           std::string("s \"") + state + "\"\n";
}

std::string bootMarker()
{
    std::ifstream in("/var/lib/bootwright/boot_time");
    std::string text;
    std::getline(in, text);
    return text;
}

size_t occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + what.size()))
    {
        ++n;
    }
    return n;
}

// A cold board whose host has not asked for base power yet; bootwright
// starts on it in each test.  fusewarden answers the RM's digest requests
// of the secure boot.
class Bootwright : public RmServedSuite
{
  protected:
    void SetUp() override
    {
        ctl("line fault GPU_BASE_FPGA_READY clear");
        coldBoard();
        ctl("reg release 14 0x27 0x04");
        ctl("reg release 4 0x25 0x04");
        ctl("reg release 3 0x56 0x61");
        ctl("fault 8 0x56 clear");
        setReg("8 0x56", 0xF24B, 0x00);
        setReg(ubb, 0x70, 0x01);
        ctl("line fault GPU_BASE_PWR_EN clear");
        setLine("GPU_BASE_PWR_EN", 0);
        std::filesystem::remove(faultDump);
        for (const auto& [id, text] : counted)
        {
            before[std::string(id) + text] = journalCountWithId(id, text);
        }
    }

    void start()
    {
        daemon = startOwner({testing_board::buildPath("bootwright/bootwright")},
                            "xyz.openbmc_project.Bootwright");
    }

    // Starts bootwright, enables base power and waits until the main loop
    // watches for the request to power down.  Until then it may still wait
    // for the copy task, and a fault found meanwhile powers down without
    // a request.
    void powerOn()
    {
        const size_t ready = journalCountWithId(downReady, readyText);
        start();
        setLine("GPU_BASE_PWR_EN", 1);
        ASSERT_TRUE(waitFor([] { return baseIs("On"); })) << output();
        ASSERT_TRUE(waitFor([&] {
            return journalCountWithId(downReady, readyText) > ready;
        })) << output();
    }

    std::string output() const
    {
        return daemon ? daemon->output() : "";
    }

    // Journal entries of a message id ending in text since the test began.
    size_t newEntries(const std::string& id, const std::string& text)
    {
        return journalCountWithId(id, text) - before[id + text];
    }

    static constexpr std::array<std::pair<const char*, const char*>, 12>
        counted{{
            {unexpected, enableUnreadable},
            {poweredOff, "Base powered off."},
            {downRequest, fromHost},
            {downRequest, fromMonitor},
            {unexpected, "Power Sequence: Re-sequence 1..."},
            {unexpected, "Power Sequence: Re-sequence 2..."},
            {unexpected, "Power Sequence: Re-sequence 3..."},
            {unexpected, "Power Sequence: Execute Base Power-off Sequence "
                         "after a third."},
            {retryFail, "Hotswap power good value: 0x0"},
            {statusChanged, "OAM 0 cannot recieve the power good signal"},
            {statusChanged, "OAM 3 cannot recieve the power good signal"},
            {statusChanged, "OAM 5 cannot recieve the power good signal"},
        }};
    std::map<std::string, size_t> before;
    erot_endpoint::Busdock busdock;
    std::unique_ptr<Daemon> daemon;
};

TEST_F(Bootwright, ColdBoardComesUpWhenTheHostEnablesBasePower)
{
    start();
    ASSERT_TRUE(waitFor([] {
        return powerStatus("StandbyPowerStatus") == "s \"On\"\n";
    })) << output();
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(baseIs("Off")) << "no base power before the host asks";
    Daemon rescans(
        {"dbus-monitor", "--system", "type='method_call',member='ReScan'"});
    std::this_thread::sleep_for(200ms);
    setLine("GPU_BASE_PWR_EN", 1);
    ASSERT_TRUE(waitFor([] { return baseIs("On"); })) << output();
    EXPECT_TRUE(waitFor(
        [&] { return occurrences(rescans.output(), "member=ReScan") == 3; },
        5s))
        << "three FRU rescans after base power-on:\n"
        << rescans.output();
    ASSERT_TRUE(waitFor([this] {
        return occurrences(output(), "UBB will not power off GPUs") == 1;
    })) << output();
    const std::string out = output();

    EXPECT_EQ(testing_board::busctl(
                  {"get-property", "xyz.openbmc_project.State.Chassis",
                   "/xyz/openbmc_project/state/chassis0",
                   "xyz.openbmc_project.State.Chassis", "CurrentPowerState"})
                  .output,
              "s \"xyz.openbmc_project.State.Chassis.PowerState.On\"\n");
    EXPECT_EQ(bootMarker(), "bootTimeFinish=true");
    EXPECT_EQ(line("GPU_BASE_PWR_GD"), 1);
    EXPECT_EQ(reg(ubb, 0x60), 0xFFU);
    EXPECT_EQ(reg(ubb, 0x62), 0x00U) << "PERST released";
    for (unsigned r = 0x91; r <= 0x98; ++r)
    {
        EXPECT_EQ(reg(ubb, r), 0x10U) << "retimer " << r;
    }
    EXPECT_EQ(reg(smc, 0x09) & 0x08U, 0U) << "I2C switch held in reset";
    EXPECT_EQ(reg("14 0x20", 0x08), 0x52U) << "QZ700 link configuration";
    EXPECT_EQ(reg("14 0x27", 0x0B), 0x6EU) << "8G module IDs";

    // The critical section: entered first, left by the copy task.
    EXPECT_LT(out.find("*** Enter Boot Critical Section. ***"),
              out.find("Stby_Pwr_on_Sqnc_1() start"));
    EXPECT_EQ(occurrences(out, "*** Leave Boot Critical Section. ***"), 1U);
    EXPECT_EQ(standby_board::bootSemaphoreValue(), 1);
    EXPECT_EQ(secureBootStatus(), "s \"Success\"\n");
    EXPECT_THAT(out, Not(HasSubstr("Standby power sequence 1 error")));

    // The order of the start-up and the boot-time table.
    EXPECT_TRUE(inOrder(
        consoleTextsOf(out),
        {"*** Enter Boot Critical Section. ***", "Stby_Pwr_on_Sqnc_1() start",
         "*** End UBB VR Update process ***", "FPGA rail is on",
         "=== Start Secure Boot ===", "=== end of Secure Boot ===",
         "Stby_Pwr_on_Sqnc_3() start", "Base Power Enable Received",
         "Hotswap controller enabled", "Host Powergood is enabled",
         "Module Power good Received", "Fanout buffer PWRDWN released",
         "Reset to Retimer released", "Base power good signal asserted",
         "PERST released",
         "--------------------------------------------------------------------",
         "|                             Boot  Time                           |",
         "-------------------------------------------------------------------"
         "-"}));
    EXPECT_THAT(out, HasSubstr("*** The Component - VR verification took 0 "
                               "sec ***"));
    EXPECT_THAT(out, Not(HasSubstr("The Component - BUNDLE")));
    EXPECT_THAT(out, HasSubstr("*** Total Secure Boot Verification took "));
    EXPECT_THAT(out, HasSubstr("UBB Plugged in QZ host"));
    EXPECT_THAT(out, HasSubstr("UBB will not power off GPUs"));
}

TEST_F(Bootwright, UnpluggedBoardWaitsForTheHostAndSaysSoOnce)
{
    // Bit 1 of the SMC FPGA's register 0x04: not plugged into the host.
    ctl("reg force 4 0x25 0x04 0x02 0x02");
    start();
    setLine("GPU_BASE_PWR_EN", 1);
    ASSERT_TRUE(waitFor([this] {
        return occurrences(output(), "UBB will not power on GPUs") == 1;
    })) << output();
    std::this_thread::sleep_for(2500ms);
    EXPECT_TRUE(baseIs("Off")) << "no base power while unplugged";
    EXPECT_EQ(occurrences(output(), "UBB not Plugged into QZ host"), 1U);
    EXPECT_EQ(occurrences(output(), "UBB will not power on GPUs"), 1U);
    ctl("reg release 4 0x25 0x04");
    ASSERT_TRUE(waitFor([] { return baseIs("On"); })) << output();
}

TEST_F(Bootwright, UnreadableEnableLineIsReportedOnceAndItsRecovery)
{
    ctl("line fault GPU_BASE_PWR_EN request-fail");
    start();
    ASSERT_TRUE(waitFor([this] {
        return occurrences(output(), enableUnreadable) >= 3;
    })) << output();
    ctl("line fault GPU_BASE_PWR_EN clear");
    setLine("GPU_BASE_PWR_EN", 1);
    ASSERT_TRUE(waitFor([] { return baseIs("On"); })) << output();
    EXPECT_EQ(newEntries(unexpected, enableUnreadable), 1U)
        << "persistent once; the later ones on the console only";
    EXPECT_EQ(
        occurrences(output(), "GPIO - GPU_BASE_PWR_EN can be read again."), 1U);
}

TEST_F(Bootwright, HostPowerDownGoesInReverseOrderAndPowersUpAgain)
{
    powerOn();
    setLine("GPU_BASE_PWR_EN", 0);
    ASSERT_TRUE(waitFor([this] {
        return newEntries(poweredOff, "Base powered off.") == 1;
    })) << output();
    EXPECT_TRUE(baseIs("Off"));
    EXPECT_EQ(powerStatus("ServerResetStatus"), "s \"True\"\n");
    EXPECT_EQ(bootMarker(), "bootTimeFinish=false");
    EXPECT_EQ(newEntries(downRequest, fromHost), 1U);
    EXPECT_EQ(occurrences(output(), "UBB Unplugged from QZ host"), 1U);
    EXPECT_TRUE(
        inOrder(consoleTextsOf(output()),
                {"Base Power Enable De-asserted",
                 "Delay 3 seconds to wait the other polling thread "
                 "ready to stop",
                 "Host Powergood is disabled", "Module Power good De-asserted",
                 "Hotswap controller disabled", "Reset to Retimer de-asserted",
                 "Base power good de-asserted"}));
    EXPECT_EQ(reg(ubb, 0x60), 0x00U);
    EXPECT_EQ(reg(smc, 0x09) & 0x01U, 0U);
    EXPECT_EQ(line("GPU_BASE_PWR_GD"), 0);
    EXPECT_EQ(reg(ubb, 0x99) & 0x01U, 0U);
    EXPECT_FALSE(std::filesystem::exists(faultDump))
        << "no regulator dump for a host request";

    // It waits for the next enable, and powers on again with it.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(baseIs("Off"));
    EXPECT_EQ(occurrences(output(), "Base Power Enable Received"), 1U);
    setLine("GPU_BASE_PWR_EN", 1);
    ASSERT_TRUE(waitFor([] { return baseIs("On"); })) << output();
    EXPECT_EQ(bootMarker(), "bootTimeFinish=true");
    ASSERT_TRUE(waitFor([this] {
        return occurrences(output(), "parallelTask Skip copy process") == 1;
    })) << "the copy result is taken once";
}

unsigned erotRequests(unsigned opcode)
{
    return static_cast<unsigned>(
        std::stoul(erot_endpoint::erot("count " + std::to_string(opcode))));
}

// The eROT stops answering while two anti-rollback commits wait for the
// service, each holding its D-Bus thread for five attempts that busdock
// times out in real time (about 30 s): the host's power-down still takes the
// board down at once, and the published state follows once the methods have
// answered.
TEST_F(Bootwright, HostPowerDownDoesNotWaitForCommitsToASilentErot)
{
    constexpr unsigned commitRequest = 0x0D;
    powerOn();
    erot_endpoint::erot("silent 1");
    const unsigned before = erotRequests(commitRequest);
    const auto commit = [] {
        return std::make_unique<Daemon>(std::vector<std::string>{
            "busctl", "--timeout=300", "call", "xyz.openbmc_project.Bootwright",
            "/xyz/openbmc_project/Bootwright",
            "xyz.openbmc_project.Bootwright.SecureImageInfo.EROT",
            "ARBCommit"});
    };
    const auto first = commit();
    ASSERT_TRUE(waitFor([&] { return erotRequests(commitRequest) > before; }))
        << first->output();
    const auto second = commit();
    std::this_thread::sleep_for(300ms); // the second call reaches the queue

    const auto dropped = std::chrono::steady_clock::now();
    setLine("GPU_BASE_PWR_EN", 0);
    ASSERT_TRUE(waitFor([] { return line("GPU_BASE_PWR_GD") == 0; }, 180s))
        << output();
    const auto took = std::chrono::steady_clock::now() - dropped;
    EXPECT_LT(took, 10s) << "the usual power-down takes well under a second";
    EXPECT_TRUE(first->running() && second->running())
        << "power good went low only once a commit had answered";
    EXPECT_EQ(reg(smc, 0x09) & 0x01U, 0U) << "hot-swap controllers off";

    EXPECT_EQ(first->waitExit(180s), 0);
    EXPECT_EQ(first->output(), "i 255\n");
    // The bus may give up on the second call before the service answers it
    // (its reply time-out is a minute); the service still serves it.
    second->waitExit(180s);
    EXPECT_THAT(second->output(),
                AnyOf(Eq("i 255\n"), HasSubstr("timeout by message bus")));
    EXPECT_TRUE(waitFor([] { return baseIs("Off"); }, 120s)) << output();
    EXPECT_EQ(powerStatus("ServerResetStatus"), "s \"True\"\n");
    EXPECT_TRUE(waitFor([this] {
        return newEntries(poweredOff, "Base powered off.") == 1;
    })) << output();
}

// The eROT refuses the component information after the copy has let the
// boot go on: the report after the copy gives up without a second post and
// without turning the good boot into a manual recovery, and the main loop
// still powers down and up with the host.  The list is read three times:
// by construction, by the secure boot's revocation report and by the
// report after the copy; only the last read is refused.
TEST_F(Bootwright, RefusedInformationAfterTheCopyLeavesThePowerCycleWorking)
{
    constexpr unsigned componentInfo = 0x0F;
    erot_endpoint::erot("reply clear");
    const size_t ready = journalCountWithId(downReady, readyText);
    const unsigned before = erotRequests(componentInfo);
    start();
    ASSERT_TRUE(waitFor([this] {
        return output().find("VR config path: ") != std::string::npos;
    })) << output();
    const unsigned pages = erotRequests(componentInfo) - before;
    ASSERT_GT(pages, 0U);
    for (unsigned i = 0; i < pages; ++i)
    {
        erot_endpoint::erot("reply 15 pass");
    }
    erot_endpoint::erot("reply 15 5");
    ASSERT_EQ(erotRequests(componentInfo) - before, pages)
        << "the secure boot read the list before the refusal was queued";
    setLine("GPU_BASE_PWR_EN", 1);
    ASSERT_TRUE(waitFor([this] {
        return output().find("Get_Component_Info fail.") != std::string::npos;
    })) << output();
    ASSERT_TRUE(waitFor([] { return baseIs("On"); })) << output();
    ASSERT_TRUE(waitFor([&] {
        return journalCountWithId(downReady, readyText) > ready;
    })) << output();
    const std::string out = output();
    EXPECT_LT(out.find("*** Leave Boot Critical Section. ***"),
              out.find("Get_Component_Info fail."))
        << "the refusal reached the report after the copy";
    EXPECT_EQ(occurrences(out, "*** Leave Boot Critical Section. ***"), 1U);
    EXPECT_EQ(standby_board::bootSemaphoreValue(), 1);
    EXPECT_EQ(secureBootStatus(), "s \"Success\"\n");

    setLine("GPU_BASE_PWR_EN", 0);
    ASSERT_TRUE(waitFor([this] {
        return newEntries(poweredOff, "Base powered off.") == 1;
    })) << output();
    EXPECT_TRUE(baseIs("Off"));
    setLine("GPU_BASE_PWR_EN", 1);
    ASSERT_TRUE(waitFor([] { return baseIs("On"); })) << output();
    EXPECT_EQ(secureBootStatus(), "s \"Success\"\n");
    erot_endpoint::erot("reply clear");
}

// Killed as a crash would and started again by its unit, on an SMC that
// kept running: the GPUs keep their power, the eROT is asked for no SMC
// reset, and the power state is read back from the board.
TEST_F(Bootwright, RestartOnAPoweredBoardKeepsTheGpusPowered)
{
    constexpr unsigned systemReset = 0x11;
    powerOn();
    const unsigned resets = erotRequests(systemReset);
    const size_t ready = journalCountWithId(downReady, readyText);
    ASSERT_EQ(::kill(daemon->pid(), SIGKILL), 0);
    ASSERT_EQ(daemon->waitExit(), 128 + SIGKILL);
    EXPECT_EQ(line("GPU_BASE_PWR_GD"), 1);

    start();
    bool dropped = false;
    const auto stillPowered = [&] {
        dropped =
            dropped || line("GPU_BASE_PWR_GD") != 1 || reg(ubb, 0x61) != 0xFFU;
        return !dropped;
    };
    ASSERT_TRUE(waitFor([&] {
        return !stillPowered() ||
               journalCountWithId(downReady, readyText) > ready;
    })) << output();
    EXPECT_FALSE(dropped) << output();
    EXPECT_TRUE(baseIs("On"));
    EXPECT_EQ(powerStatus("StandbyPowerStatus"), "s \"On\"\n");
    EXPECT_EQ(erotRequests(systemReset), resets);
    EXPECT_EQ(newEntries(poweredOff, "Base powered off."), 0U);
    const std::string out = output();
    EXPECT_EQ(occurrences(out, "bootwright restarted on a running SMC"), 1U);
    EXPECT_THAT(out, HasSubstr("Skip Base_Pwr_on_Sqnc,because power good is "
                               "assert."));
    EXPECT_THAT(out, Not(HasSubstr("Do SMC Reset")));
    EXPECT_EQ(secureBootStatus(), "s \"Success\"\n");
}

TEST_F(Bootwright, LostModulePowerGoodPowersDownAndUpWithoutTheHost)
{
    powerOn();
    // OAM 3 and OAM 5 lose module power good while the board runs.
    ctl("reg force 3 0x56 0x61 0x28 0x00");
    ASSERT_TRUE(waitFor([this] {
        return newEntries(downRequest, fromMonitor) == 1;
    })) << output();
    ctl("reg release 3 0x56 0x61");
    EXPECT_EQ(
        newEntries(statusChanged, "OAM 3 cannot recieve the power good signal"),
        1U);
    EXPECT_EQ(
        newEntries(statusChanged, "OAM 5 cannot recieve the power good signal"),
        1U);
    EXPECT_EQ(
        newEntries(statusChanged, "OAM 0 cannot recieve the power good signal"),
        0U);
    EXPECT_THAT(output(), HasSubstr("PowerMonitor Module fail."));
    ASSERT_TRUE(waitFor([this] {
        return newEntries(poweredOff, "Base powered off.") == 1;
    })) << output();
    EXPECT_EQ(newEntries(downRequest, fromHost), 0U);
    // The regulator dump ran and its output is kept.
    ASSERT_TRUE(std::filesystem::exists(faultDump));
    std::ifstream dump(faultDump);
    std::string first;
    std::getline(dump, first);
    EXPECT_THAT(first, HasSubstr("Rail trouble snapshot"));

    // The host never withdrew its enable; the latch alone starts the next
    // attempt, which completes.
    ASSERT_TRUE(waitFor([this] {
        return occurrences(output(), "Base Power Enable Received") == 2;
    })) << output();
    ASSERT_TRUE(waitFor([] { return baseIs("On"); })) << output();
}

TEST_F(Bootwright, UnreadableModulePowerGoodIsNoPowerLoss)
{
    powerOn();
    // Every read of the UBB FPGA fails for longer than a monitor cycle.
    ctl("fault 3 0x56 read-error");
    std::this_thread::sleep_for(1500ms);
    ctl("fault 3 0x56 clear");
    std::this_thread::sleep_for(300ms);
    EXPECT_THAT(output(), HasSubstr("power good not checked"));
    EXPECT_EQ(newEntries(downRequest, fromMonitor), 0U);
    EXPECT_EQ(newEntries(poweredOff, "Base powered off."), 0U);
    EXPECT_TRUE(baseIs("On"));
}

TEST_F(Bootwright, FourFailedAttemptsStopTheSequenceWhileTheServiceServes)
{
    // The hot-swap controllers never report power good.
    ctl("reg force 14 0x27 0x04 0x0F 0x00");
    start();
    setLine("GPU_BASE_PWR_EN", 1);
    ASSERT_TRUE(waitFor([this] {
        return occurrences(output(), "Power Sequence Stop") == 1;
    })) << output();
    const std::string out = output();
    EXPECT_EQ(occurrences(out, "Base Power-on Sequence failed"), 4U);
    for (const char* text : {"Power Sequence: Re-sequence 1...",
                             "Power Sequence: Re-sequence 2...",
                             "Power Sequence: Re-sequence 3...",
                             "Power Sequence: Execute Base Power-off Sequence "
                             "after a third."})
    {
        EXPECT_EQ(newEntries(unexpected, text), 1U) << text;
    }
    EXPECT_EQ(newEntries(retryFail, "Hotswap power good value: 0x0"), 1U);
    EXPECT_THAT(out, HasSubstr("Base power off due to error"));
    EXPECT_EQ(newEntries(poweredOff, "Base powered off."), 4U);
    EXPECT_THAT(out, Not(HasSubstr("Base Power On took")));
    EXPECT_TRUE(baseIs("Off"));
    EXPECT_EQ(powerStatus("StandbyPowerStatus"), "s \"On\"\n")
        << "the D-Bus service keeps serving";
    EXPECT_EQ(standby_board::bootSemaphoreValue(), 1)
        << "the copy task posted it";
}

TEST_F(Bootwright, EfuseFaultEndsTheLoopAfterAPowerDown)
{
    powerOn();
    setReg("8 0x56", 0xF24B, 0x01);
    setLine("GPU_BASE_PWR_EN", 0);
    ASSERT_TRUE(waitFor([this] {
        return occurrences(output(), "Power Sequence Stop") == 1;
    })) << output();
    const std::string out = output();
    EXPECT_THAT(out, HasSubstr("RM3 detect the eFuse state fault,eFuse value "
                               "0x01"));
    EXPECT_THAT(out, HasSubstr("An eFuse status fault is detected, aborting "
                               "the power sequence retry loop."));
    EXPECT_THAT(out, HasSubstr("parallelTask Skip copy process"));
    setLine("GPU_BASE_PWR_EN", 1);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(baseIs("Off")) << "no further attempt";
    EXPECT_EQ(occurrences(output(), "Base Power Enable Received"), 1U);
}

TEST_F(Bootwright, StartUpTakesTheFlashSidesFromTheErot)
{
    erot_endpoint::erot(R"(state set bpr {"1792":1})");
    start();
    ASSERT_TRUE(waitFor([this] {
        return output().find("VR config path: ") != std::string::npos;
    })) << output();
    EXPECT_TRUE(standby_board::inOrder(
        standby_board::consoleTextsOf(output()),
        {"=== Initialize the Secure Boot Service ====",
         "Sending Active Flash Config Read Command",
         "Response Received. Status 0x00, Return Code: 0",
         "*** Read Boot Partition Record  ***",
         "Current Boot Partition Record:", "[Component Id: 0x100, Side: 0]",
         "[Component Id: 0x700, Side: 1]", "[Component Id: 0x900, Side: 0]",
         "VR config path: /var/lib/images/B/vr-bundle/UBBVRx1"}))
        << output();
}

TEST_F(Bootwright, WithoutTheEndpointTheFirstErotCallHaltsTheBoot)
{
    busdock.stop();
    start();
    ASSERT_TRUE(waitFor([this] {
        return output().find("*** Leave Boot Critical Section. ***") !=
               std::string::npos;
    })) << output();
    // The manifest read only logs its failure; the persist read halts.
    EXPECT_GE(journalCountWithId("ResourceEvent.1.2.1.ResourceSelfTestFailed",
                                 "Fail to run ErotGetBKCManifest. MCTP Error "
                                 "Code: -113"),
              1U);
    EXPECT_GE(journalCountWithId("ResourceEvent.1.2.1.ResourceSelfTestFailed",
                                 "Fail to run ErotSMCPersistGet. Error Code: "
                                 "-113"),
              1U);
    EXPECT_GE(journalCountWithId("OpenBMC.0.2.0.BootFailure",
                                 "System halt and enable FW recovery mode."),
              1U);
    EXPECT_TRUE(waitFor([] {
        return secureBootStatus() == "s \"ManualRecovery\"\n";
    })) << secureBootStatus();
    EXPECT_EQ(standby_board::bootSemaphoreValue(), 1);
    EXPECT_THAT(powerStatus("StandbyPowerStatus"), Not(HasSubstr("unreadable")))
        << "the D-Bus service keeps serving";
    EXPECT_THAT(output(), Not(HasSubstr("VR config path: ")));
}

// A root caller that sends a root-only call and leaves at once, wanting no
// reply: by the time bootwright checks the sender (held here until the
// caller has gone) the bus no longer knows it.  Refused, and said so.
TEST_F(Bootwright, RootOnlyCallOfACallerThatLeftIsRefusedAsSuch)
{
    start();
    ASSERT_EQ(0, kill(daemon->pid(), SIGSTOP));
    const auto sent = testing_board::busctl(
        {"call", "--expect-reply=no", "xyz.openbmc_project.Bootwright",
         "/xyz/openbmc_project/Bootwright",
         "xyz.openbmc_project.Bootwright.SecureImageInfo.EROT", "ARBCommit"});
    ASSERT_EQ(0, kill(daemon->pid(), SIGCONT));
    ASSERT_EQ(0, sent.exitCode) << sent.output;
    EXPECT_TRUE(waitFor([this] {
        return output().find(
                   "Refused xyz.openbmc_project.Bootwright.SecureImageInfo."
                   "EROT.ARBCommit: the caller has left the bus") !=
               std::string::npos;
    })) << output();
    EXPECT_THAT(output(), Not(HasSubstr("from uid")));
    EXPECT_THAT(powerStatus("StandbyPowerStatus"), Not(HasSubstr("unreadable")))
        << "the D-Bus service keeps serving";
}

// Where the boot stops decides whether the critical section is left.
struct StopCase
{
    const char* name;
    std::function<void()> inject; // before bootwright starts
    const char* waitText;         // bootwright's output when it stopped
    int semaphore;
    const char* secureBoot;
};

class BootStops :
    public Bootwright,
    public ::testing::WithParamInterface<StopCase>
{};

TEST_P(BootStops, SemaphoreIsPostedOnlyOnTheFailurePathsThatLeave)
{
    const StopCase& c = GetParam();
    c.inject();
    start();
    ASSERT_TRUE(waitFor([this, &c] {
        return output().find(c.waitText) != std::string::npos;
    })) << output();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(standby_board::bootSemaphoreValue(), c.semaphore) << output();
    EXPECT_EQ(secureBootStatus(), std::string("s \"") + c.secureBoot + "\"\n");
    EXPECT_TRUE(baseIs("Off"));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, BootStops,
    ::testing::Values(
        // The SMC FPGA never answers: standby sequence 1 fails.
        StopCase{"standby1", [] { ctl("fault 4 0x25 nack"); },
                 "Power Sequence Stop", 1, "Unknown"},
        // A retimer rail never comes: the secure boot's standby sequence 2
        // fails into the boot-failure path.
        StopCase{"standby2", [] { ctl("rail 6 stuck"); },
                 "Standby power sequence 2 error", 1, "ManualRecovery"},
        // FPGA ready cannot be driven after sequence 1: sequence 3 fails
        // and the section stays taken; the secure boot began, and the copy
        // that would finish its status never starts.
        StopCase{"standby3",
                 [] {
                     std::thread([] {
                         waitFor(
                             [] { return line("GPU_BASE_HMC_READY") == 1; });
                         ctl("line fault GPU_BASE_FPGA_READY request-fail");
                     }).detach();
                 },
                 "Standby power sequence 3 error", 0, "InProgress"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
