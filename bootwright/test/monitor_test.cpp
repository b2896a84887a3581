// The power monitor's checks on a fully powered simulated board, with the
// D-Bus service on a thread of this program: which module power-good
// losses it sees, what an unreadable register does, and the FPGA SGPIO
// status it publishes.

#include "bootwright.hpp"
#include "dbus/dbus_service.hpp"
#include "power/power_monitor.hpp"
#include "power/rails.hpp"
#include "service_under_test.hpp"
#include "standby_board.hpp"

#include <functional>
#include <thread>

#include <gtest/gtest.h>

namespace
{

using namespace standby_board;

constexpr const char* statusChanged =
    "ResourceEvent.1.2.1.ResourceStatusChangedCriticalOEM";

size_t moduleEntries(int oam)
{
    return journalCountWithId(statusChanged,
                              "OAM " + std::to_string(oam) +
                                  " cannot recieve the power good signal");
}

// Every rail, the hot-swap controllers and host power good on, as after a
// completed base power-on with the OAMs of presence present.
void poweredBoard(uint8_t presence)
{
    coldBoard();
    ctl("reg release 3 0x56 0x61");
    setReg(ubb, 0x63, presence);
    setReg(smc, 0x08, 0x1F);
    setReg(smc, 0x09, 0x07);
    setReg(smc, 0x0A, 0xFC);
    setReg(smc, 0x0B, 0x30);
    setReg(ubb, 0x60, static_cast<uint8_t>(~presence));
    setReg(ubb, 0xE0, 0x00);
    setReg("12 0x23", 0xE0, 0x00);
    // The board notices the new enables when they are first read.
    reg("14 0x27", 0x04);
    reg(ubb, 0x61);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    reg(ubb, 0x61);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

struct ModuleCase
{
    const char* name;
    uint8_t presence;     // UBB 0x63, 1 = slot empty
    uint8_t recordedGood; // module power good when base power came on
    int forcedModuleGood; // UBB 0x61 as forced now, -1: as the board has it
    bool unreadable;      // every read of the UBB FPGA fails
    PowerGoodOutcome outcome;
    std::vector<int> entries; // OAMs given a critical entry
};

class ModulePowerGood : public ::testing::TestWithParam<ModuleCase>
{
  protected:
    void TearDown() override
    {
        ctl("fault 3 0x56 clear");
        ctl("reg release 3 0x56 0x61");
    }
    PowerContext context;
};

TEST_P(ModulePowerGood, LossOfAnOamThatHadPowerGoodIsSeen)
{
    const ModuleCase& c = GetParam();
    poweredBoard(c.presence);
    if (c.forcedModuleGood >= 0)
    {
        ctl("reg force 3 0x56 0x61 0xFF " + std::to_string(c.forcedModuleGood));
    }
    if (c.unreadable)
    {
        ctl("fault 3 0x56 read-error");
    }
    context.standbyOn = true;
    context.baseOn = true;
    context.oamPresentMask = static_cast<uint8_t>(~c.presence);
    context.modulePowerGood = c.recordedGood;
    context.lastPowerFaultEvent = noFailedRailEvent;
    std::array<size_t, 8> before{};
    for (int n = 0; n < 8; ++n)
    {
        before[size_t(n)] = moduleEntries(n);
    }

    EXPECT_EQ(CheckPowerGood(context, HotswapModulePowerGood()), c.outcome);
    for (int n = 0; n < 8; ++n)
    {
        const bool wanted =
            std::find(c.entries.begin(), c.entries.end(), n) != c.entries.end();
        EXPECT_EQ(moduleEntries(n) - before[size_t(n)], wanted ? 1U : 0U)
            << "OAM " << n;
    }
    EXPECT_EQ(context.lastPowerFaultEvent, c.outcome == PowerGoodOutcome::lost
                                               ? moduleRailEvent
                                               : noFailedRailEvent);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ModulePowerGood,
    ::testing::Values(
        ModuleCase{
            "allGood", 0x00, 0xFF, -1, false, PowerGoodOutcome::passed, {}},
        ModuleCase{"oams2and5Lost",
                   0x00,
                   0xFF,
                   0xDB,
                   false,
                   PowerGoodOutcome::lost,
                   {2, 5}},
        // OAM 0 absent: the other OAMs are still watched.
        ModuleCase{"oam0AbsentOam3Lost",
                   0x01,
                   0xFE,
                   0xF6,
                   false,
                   PowerGoodOutcome::lost,
                   {3}},
        // OAM 3 never had module power good at power-on: no loss.
        ModuleCase{"oam3NeverGood",
                   0x00,
                   0xF7,
                   0xF7,
                   false,
                   PowerGoodOutcome::passed,
                   {}},
        // A register that cannot be read is a monitoring fault only.
        ModuleCase{"unreadable",
                   0x00,
                   0xFF,
                   -1,
                   true,
                   PowerGoodOutcome::unreadable,
                   {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PowerMonitorErrorHandle, ModuleLossLatchesTheFaultForTheBasePowerOff)
{
    PowerContext context;
    for (uint32_t event : {17U, 18U})
    {
        context.modulePowerFault = false;
        context.lastPowerFaultEvent = event;
        PWRMON_errorHandle(context);
        EXPECT_TRUE(context.modulePowerFault) << event;
    }
    for (uint32_t event : {1U, 6U, 12U})
    {
        context.modulePowerFault = false;
        context.lastPowerFaultEvent = event;
        PWRMON_errorHandle(context);
        EXPECT_FALSE(context.modulePowerFault) << event;
    }
    context.modulePowerFault = true;
    context.lastPowerFaultEvent = 19;
    PWRMON_errorHandle(context);
    EXPECT_FALSE(context.modulePowerFault);
    context.modulePowerFault = false;
    context.monitorSuspended = true;
    context.lastPowerFaultEvent = 18;
    PWRMON_errorHandle(context);
    EXPECT_FALSE(context.modulePowerFault) << "suspended: nothing handled";
}

struct SgpioCase
{
    const char* name;
    uint8_t ubbStatus;
    uint8_t smcStatus;
    bool smcClearFails;
    const char* ubbPublished;
    const char* smcPublished;
    uint8_t ubbAfter;
};

class SgpioStatus : public ::testing::TestWithParam<SgpioCase>
{
  protected:
    void TearDown() override
    {
        ctl("fault 12 0x23 clear");
    }
    PowerContext context;
};

TEST_P(SgpioStatus, CycleClearsFaultBitsAndPublishesBothFpgas)
{
    const SgpioCase& c = GetParam();
    poweredBoard(0x00);
    setReg(ubb, 0xE0, c.ubbStatus);
    setReg("12 0x23", 0xE0, c.smcStatus);
    if (c.smcClearFails)
    {
        ctl("fault 12 0x23 write-error");
    }
    context.standbyOn = true;
    context.baseOn = true;
    context.oamPresentMask = 0xFF;
    context.modulePowerGood = 0xFF;
    PowerMonitorCycle(context);
    EXPECT_EQ(service_under_test::property(bootwrightPath, powerStatusInterface,
                                           "UBBFPGAStatus"),
              c.ubbPublished);
    EXPECT_EQ(service_under_test::property(bootwrightPath, powerStatusInterface,
                                           "SMCFPGAStatus"),
              c.smcPublished);
    EXPECT_EQ(reg(ubb, 0xE0), c.ubbAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SgpioStatus,
    ::testing::Values(
        SgpioCase{"noFaultBits", 0x88, 0x08, false, "True", "True", 0x88},
        SgpioCase{"ubbFault", 0x01, 0x00, false, "False", "True", 0x00},
        SgpioCase{"bothFaults", 0x01, 0x02, false, "False", "True", 0x00},
        SgpioCase{"smcFault", 0x00, 0x02, false, "True", "False", 0x00},
        // A fault that could not be cleared is still there.
        SgpioCase{"smcClearFailed", 0x01, 0x02, true, "False", "False", 0x00}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
