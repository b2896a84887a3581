// The standby bring-up on the simulated board, with bootwright's D-Bus
// service on a thread of this program: the cold-board main road, warm
// resets, the UBB FPGA configuration, the hot-swap limits, the recovery
// script, the OAM checks and the standby power-off stages.

#include "board_test.hpp"
#include "bootwright.hpp"
#include "dbus/dbus_service.hpp"
#include "power/hotswap.hpp"
#include "power/power_standby.hpp"
#include "power/rails.hpp"
#include "service_under_test.hpp"
#include "standby_board.hpp"
#include "vr/vr_inventory.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace
{

using namespace standby_board;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// The interface under which the tests set HW_DESIGN, the text that decides whether the hot-swap
// limits are programmed.
const std::string ubbVrInfo = std::string(vrInfoInterfacePrefix) + ".UBB";

// Reads what the service publishes, which the tests check apart from context.standbyOn: the two
// are separate records of the same state and must agree.
std::string standbyStatus()
{
    return service_under_test::property(bootwrightPath, powerStatusInterface,
                                        "StandbyPowerStatus");
}

// A file that can't be opened gives an empty string, so a comparison with expected text fails
// without a separate existence check.
std::string fileText(const std::string& path)
{
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Lets the simulated rails and power good settle (scaled delays).
void settle()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// The journal keeps entries from earlier tests, so callers take a count beforehand and compare the
// difference.
size_t entriesWithId(const std::string& id)
{
    return journalCountWithId(id);
}

// Common start of the board tests. Derived fixtures build on this state, so changing a register
// here changes the start of the warm-reset, power-off, hot-swap, recovery and presence tests as
// well.
class ColdBoard : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        coldBoard();
        // Registers 3 and 4 together read 0x0406, which is 1030, the DAC value the bring-up
        // expects. With it in place no DAC update is due unless a test alters it.
        setReg("2:3 0x60", 3, 0x04);
        setReg("2:3 0x60", 4, 0x06);
        // Zeroed so that a 0x0A found later in an OAM hot-swap must have been written by the code
        // under test.
        for (const char* hotswap :
             {"4 0x1E", "4 0x1C", "4 0x1D", "4 0x11", "4 0x13"})
        {
            setReg(hotswap, 0xD1, 0);
        }
        // Design 0 is none of those that get hot-swap limits. It also replaces the value an
        // earlier test left in the service, which outlives the single test.
        service_under_test::setProperty(vrInfoPath, ubbVrInfo, "HW_DESIGN",
                                        "0");
    }

    PowerContext context;
};

// The buses are listed in OAM order: bus 5 belongs to OAM 0, bus 8 to OAM 3 and bus 0, the last,
// to OAM 7. All nine FRUs get the same model, which is what lets the mixed-OAM check pass.
void productNames(const std::string& model)
{
    ctl("fru 14 0x50 set product_name UBB " + model + " Baseboard");
    for (const char* bus : {"5", "6", "7", "8", "9", "10", "11", "0"})
    {
        ctl(std::string("fru ") + bus + " 0x50 set product_name OAM " + model +
            " Accelerator");
    }
}

TEST_F(ColdBoard, StandbyComesUpInOrder)
{
    productNames("QZ755");
    service_under_test::setProperty(vrInfoPath, ubbVrInfo, "HW_DESIGN", "25");
    // The plan's three numbers are the script's exit status, the mask of recovered OAMs and the
    // mask of unrecovered ones. Here 4 is bit 2, hence OAM 2.
    ctl("rmrecovery set 0 4 0");            // OAM 2's power manager recovered
    std::ofstream("/tmp/5.rm_unrecovered"); // left by an earlier boot
    setReg("2:3 0x60", 4, 0x07);            // OAM 3's DAC is off by one

    // The steps share one context and run in boot order, each building on the rails and flags the
    // previous ones left. A single capture around them lets the order be checked across steps as
    // well as within them.
    std::vector<bool> results;
    const auto lines = consoleTexts([&] {
        results.push_back(Stby_Pwr_on_Sqnc_1(context));
        results.push_back(CheckResetPowerGood(context));
        results.push_back(SetHotswapSOALimits(context));
        results.push_back(Stby_Pwr_on_Sqnc_2_PreRetimer(context, 0));
        results.push_back(Stby_Pwr_on_Sqnc_2(context));
        results.push_back(Stby_Pwr_on_Sqnc_3(context));
    });
    // The one false is CheckResetPowerGood's normal answer on a cold board, where there are no
    // powered OAMs to keep. It is no failure, and the steps after it must still succeed.
    EXPECT_EQ(results,
              (std::vector<bool>{true, false, true, true, true, true}));
    // The cold-reset line appears twice because both the first step and CheckResetPowerGood look
    // at the reset reason. Near the end, OAM 3's DAC reads 0x0407, or 1031, instead of 1030. The
    // value written, 24640, is 0x6040: 0x0406 moved up four bits is 0x4060, and its two bytes are
    // then swapped.
    EXPECT_TRUE(inOrder(
        lines,
        {"Stby_Pwr_on_Sqnc_1() start",
         "AST reset reason: 0x00000000",
         "Cold reset detected and UBB FPGA not configured yet",
         "Bootwright StartUp",
         "SMC FPGA register 0x18, value: 0x00",
         "SMC FPGA register 0x19, value: 0xf0",
         "SMC FPGA register 0x1a, value: 0x01",
         "HMC Ready signal asserted",
         "Cold reset detected and UBB FPGA not configured yet",
         "FPGA rail is on",
         "Set OAM01 IBC HSWP  reg 0xd1 to value 0x0a",
         "Read  OAM67 HSWP reg  0xd1 : value 0x0a",
         "Stby_Pwr_on_Sqnc_2() pre retimer start",
         "Select UBB SPI flash 0 by BPR",
         "UBB FPGA Configuration starts",
         "UBB FPGA configured",
         "rt rail is on",
         "rt rail is off",
         "rt rail is on",
         "rt rail is on",
         "PERST low",
         "Deasserted reset to all retimers.",
         "FW_RECOVERY updated to 0xff",
         "oam rail is on",
         "No mixed OAM or UBB found.",
         "RM Recovery script: Sucessfully recovered RM on OAM# 2",
         "OAM I2C mux reset released",
         "Enable EMC1438 external diode channels by Channel Configuration "
         "Register 0x3B.",
         "Set UBB FPGA reg 0x99 to value 0x00",
         "Success to clear the bits of SMC FPGA SGPIO status. Current status: "
         "0x00",
         "Success to clear the bits of UBB FPGA SGPIO status. Current status: "
         "0x00",
         "All the OAM are installed.",
         "Stby_Pwr_on_Sqnc_3() start",
         "DAC value  matches as expected. Skipping DAC update 1030",
         " DAC value doesn't match expected.read value is1031",
         " Performing DAC update with value 24640",
         "FPGA Ready signal asserted"}));
    // The marker left for OAM 5 predates this run of the script, so it must not be reported as a
    // failed recovery.
    EXPECT_THAT(lines, Not(Contains(HasSubstr("OAM# 5"))));

    // Rails: FPGA, OAM (with the I2C switch), retimers, new retimer pair.
    EXPECT_EQ(reg(smc, 0x08), 0x1FU);
    // Bits 1 and 2 are the OAM rails that the standby power-off takes down again. Bit 3 stays set
    // even after a full power-off, as the 0x08 in the StandbyUp cases shows.
    EXPECT_EQ(reg(smc, 0x09), 0x0EU);
    EXPECT_EQ(reg(smc, 0x0A), 0xFCU);
    EXPECT_EQ(reg(smc, 0x0B), 0x30U);
    EXPECT_EQ(reg(smc, 0x1B), 0xCFU);
    EXPECT_EQ(reg(ubb, 0x62), 0x01U);
    for (unsigned r = 0x91; r <= 0x98; ++r)
    {
        EXPECT_EQ(reg(ubb, r), 0U) << r;
    }
    EXPECT_EQ(reg(ubb, 0xB0), 0xFFU);
    // One bit is masked out here and in the next check, so the other bits of these registers may
    // take any value.
    EXPECT_EQ(reg(ubb, 0x10) & 0x02, 0x02U);
    EXPECT_EQ(reg(ubb, 0x99) & 0x01, 0U);
    EXPECT_EQ(reg("14 0x4C", 0x3B), 0x0EU);
    // The DAC update has brought the low byte back from 0x07 to 0x06.
    EXPECT_EQ(reg("2:3 0x60", 4), 0x06U);
    // The UBB hot-swap takes its limit in 0xD3 and keeps 0xD1 at zero, whereas the OAM hot-swaps
    // take 0x0A in 0xD1. Swapping the registers would break both checks.
    EXPECT_EQ(reg("4 0x1E", 0xD1), 0x00U);
    EXPECT_EQ(reg("4 0x1E", 0xD3), 0x080DU);
    EXPECT_EQ(reg("4 0x13", 0xD1), 0x0AU);
    EXPECT_EQ(reg("4 0x13", 0xD5), 0xB467U);

    EXPECT_EQ(line("GPU_BASE_HMC_READY"), 1);
    EXPECT_EQ(line("GPU_BASE_FPGA_READY"), 1);
    // Base power is a later matter: after standby the two ready lines are high, but the base
    // power-good line must still be low.
    EXPECT_EQ(line("GPU_BASE_PWR_GD"), 0);
    EXPECT_EQ(line("SMC_UBB_FLASH_AB_SEL"), 0);
    // The SPI select has to be low again after the FPGA configuration, so that the flash is given
    // back.
    EXPECT_EQ(line("SMC_UBB_FPGA_SPI_SEL"), 0);
    EXPECT_EQ(line("UBB_FPGA_PROG_B"), 1);

    // The count is written in decimal and the mask in hex without a prefix, each with a newline.
    // Eight OAMs present set bits 0 to 7, which gives ff.
    EXPECT_EQ(fileText("/run/oam/oamcount"), "8\n");
    EXPECT_EQ(fileText("/run/oam/oammask"), "ff\n");
    for (int n = 0; n < 8; ++n)
    {
        EXPECT_TRUE(std::filesystem::exists("/run/oam/oampresent/" +
                                            std::to_string(n)));
    }
    EXPECT_TRUE(context.standbyOn);
    EXPECT_TRUE(context.ubbFpgaConfigured);
    EXPECT_EQ(standbyStatus(), "On");
    // The number comes from the product name in the UBB's FRU, which productNames wrote at the
    // start of the test.
    EXPECT_EQ(ubbProductId, 8);
    EXPECT_EQ(ctl("rmrecovery get"), "0 4 0 1");
    EXPECT_THAT(fileText("/run/initramfs/log_nv/pmdev_revive.log"),
                HasSubstr("pmdev_revive: done"));
    // The stale marker is removed as well as ignored, so that it can't be taken for a result by a
    // later run.
    EXPECT_FALSE(std::filesystem::exists("/tmp/5.rm_unrecovered"));
}

// Side 1 goes first, so the second pass has to move the select line back to 0 and can't pass on a
// line that was simply left alone. A fresh context for each side keeps the configured flag of the
// first pass out of the second.
TEST_F(ColdBoard, FlashSideSelectsTheFlash)
{
    for (uint8_t side : {uint8_t{1}, uint8_t{0}})
    {
        PowerContext fresh;
        const auto lines = consoleTexts(
            [&] { EXPECT_TRUE(Stby_Pwr_on_Sqnc_2_PreRetimer(fresh, side)); });
        EXPECT_EQ(line("SMC_UBB_FLASH_AB_SEL"), side);
        EXPECT_THAT(lines, Contains("Select UBB SPI flash " +
                                    std::to_string(side) + " by BPR"));
        EXPECT_TRUE(fresh.ubbFpgaConfigured);
        EXPECT_EQ(reg(smc, 0x0B), 0x30U);
    }
}

TEST_F(ColdBoard, FpgaThatNeverActivatesIsRetriedOnce)
{
    ctl("ubbfpga bad-side 1");
    // Two journal entries are expected from one call: one for an activation timeout and another
    // for the second timeout in a row.
    const size_t timeouts =
        entriesWithId("OpenBMC.0.2.0.FPGAActivationTimeout");
    const size_t inARow =
        entriesWithId("OpenBMC.0.2.0.FPGAActivationTimeoutInARow");
    // Starts as the opposite of the expected result, so the check can't pass on a value that was
    // never assigned. Other tests here do the same with !c.result.
    bool ok = true;
    const auto lines =
        consoleTexts([&] { ok = Stby_Pwr_on_Sqnc_2_PreRetimer(context, 1); });
    EXPECT_FALSE(ok);
    // The retry goes to the same flash side again; there is no fallback to side 0.
    EXPECT_TRUE(inOrder(lines, {"Select UBB SPI flash 1 by BPR",
                                "Retry UBB FPGA configuration.",
                                "Select UBB SPI flash 1 by BPR",
                                "UBB FPGA configed fail",
                                "Fail to configure UBB FPGA"}));
    EXPECT_EQ(entriesWithId("OpenBMC.0.2.0.FPGAActivationTimeout"),
              timeouts + 1);
    EXPECT_EQ(entriesWithId("OpenBMC.0.2.0.FPGAActivationTimeoutInARow"),
              inARow + 1);
    EXPECT_FALSE(context.ubbFpgaConfigured);
    // The step gives up before it powers the new retimer pair, which reads 0x30 here after a
    // successful run.
    EXPECT_EQ(reg(smc, 0x0B), 0U);
}

// A reset of the SoC while the OAMs are powered, by reset word.
struct WarmCase
{
    const char* name;
    uint32_t resetWord;
    uint8_t hostPowerGood;
    bool skipped;
};

void PrintTo(const WarmCase& c, std::ostream* os)
{
    *os << c.name;
}

// Sets up powered OAMs and then runs the first standby step, to see whether it leaves them running
// or starts the bring-up from the beginning.
class PoweredBoardReset :
    public ColdBoard,
    public ::testing::WithParamInterface<WarmCase>
{};

TEST_P(PoweredBoardReset, HealthyOamsSkipTheBringUp)
{
    const WarmCase& c = GetParam();
    setReg(smc, 0x09, 0x09); // hot-swaps on
    // One bit for each OAM: 0xF7 is 0xFF without bit 3, so OAM 3 alone lacks host power good.
    setReg(ubb, 0x60, c.hostPowerGood);
    ctl("resetword " + std::to_string(c.resetWord));
    reg(ubb, 0x61); // the board notes the new enables when it is read
    // The rails' power good follows the enables after a delay. Without the wait, a healthy board
    // could be read as unpowered and the skip would not happen.
    settle();

    bool ok = false;
    const auto lines = consoleTexts([&] { ok = Stby_Pwr_on_Sqnc_1(context); });
    EXPECT_TRUE(ok);
    // Bits 12 and 13 mark a warm reset. For 0x4000 the mask leaves 0, so that reset counts as cold
    // although bit 14 is set and every OAM is healthy.
    const bool warm = (c.resetWord & 0x3000) != 0;
    // The configured flag depends on the kind of reset alone. In the OAM 3 case the bring-up runs
    // again, yet the FPGA still counts as configured.
    EXPECT_EQ(context.ubbFpgaConfigured, warm);
    EXPECT_EQ(std::find(lines.begin(), lines.end(),
                        "Warm reset detected, checking OAM power-good") !=
                  lines.end(),
              warm);
    const bool startedUp = std::find(lines.begin(), lines.end(),
                                     "Bootwright StartUp") != lines.end();
    EXPECT_EQ(startedUp, !c.skipped);
    EXPECT_EQ(std::find(lines.begin(), lines.end(),
                        "Skip Stby_Pwr_on_Sqnc,because power good is "
                        "assert.") != lines.end(),
              c.skipped);
    // A skipped bring-up must publish standby as on at once, because no later step would do so.
    // Otherwise the status stays Off until the sequence is complete.
    EXPECT_EQ(standbyStatus(), c.skipped ? "On" : "Off");
    EXPECT_EQ(context.standbyOn, c.skipped);
    if (c.skipped)
    {
        EXPECT_THAT(lines, Contains("oam_present = 0x000000ff,host_pwrgd = "
                                    "0x000000ff,module_pwrgd = 0x000000ff,"
                                    "OAM_CTF = 0x000000ff"));
        // The bring-up left the rails alone.
        EXPECT_EQ(reg(smc, 0x09), 0x09U);
    }
}

// Skipping needs both a warm reset and full power good. The last two cases each take away one of
// these conditions.
INSTANTIATE_TEST_SUITE_P(
    ResetWords, PoweredBoardReset,
    ::testing::Values(WarmCase{"bit 12", 0x1000, 0xFF, true},
                      WarmCase{"bit 13", 0x2000, 0xFF, true},
                      WarmCase{"bit 14 only is cold", 0x4000, 0xFF, false},
                      WarmCase{"OAM 3 without host power good", 0x1000, 0xF7,
                               false}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// The standby power-off from each stage, on a board with every standby
// rail and line up.
struct OffCase
{
    uint32_t event;
    std::array<unsigned, 4> controls; // SMC 0x08..0x0B afterwards
    int fpgaReady;
    bool oamRailStuck; // rail 13's power good never drops
    bool result;
};

void PrintTo(const OffCase& c, std::ostream* os)
{
    *os << "event " << c.event << (c.oamRailStuck ? " rail 13 stuck" : "");
}

// The register values are those the full bring-up ends with, so each case starts from complete
// standby and what is left on afterwards shows which steps ran.
class StandbyUp :
    public ColdBoard,
    public ::testing::WithParamInterface<OffCase>
{
  protected:
    void SetUp() override
    {
        ColdBoard::SetUp();
        setReg(smc, 0x08, 0x1F);
        setReg(smc, 0x09, 0x0E);
        setReg(smc, 0x0A, 0xFC);
        setReg(smc, 0x0B, 0x30);
        setLine("GPU_BASE_FPGA_READY", 1);
        setLine("GPU_BASE_HMC_READY", 1);
        // The power goods must have followed the enables before the power-off begins, because it
        // waits for them to drop.
        settle();
        context.standbyOn = true;
        // The published status and the context flag are set together, as after a real bring-up.
        // The test later expects both to change, or both to stay.
        set_property("StandbyPowerStatus", true);
    }
    // A forced register would outlast the case and hold rail 13's power good up in later tests, so
    // the release is made after every case.
    void TearDown() override
    {
        ctl("reg release 4 0x25 4");
    }
};

TEST_P(StandbyUp, PowerOffFromTheStageReached)
{
    const OffCase& c = GetParam();
    if (c.oamRailStuck)
    {
        // Holds bit 4 of the power-good register at one, so that rail 13 still looks powered after
        // its enable has been cleared.
        ctl("reg force 4 0x25 4 16 16");
    }
    // The power-off takes the stage it starts from out of this field, so the event number stands
    // for how far the bring-up got.
    context.lastPowerFaultEvent = c.event;
    bool ok = !c.result;
    consoleTexts([&] { ok = StandbyPowerOff(context); });
    EXPECT_EQ(ok, c.result);
    const std::array<unsigned, 4> controls{reg(smc, 0x08), reg(smc, 0x09),
                                           reg(smc, 0x0A), reg(smc, 0x0B)};
    // Registers beyond the reached stage must keep their values. Event 3 clears 0x08 alone; event
    // 8 clears 0x0A and 0x0B too.
    EXPECT_EQ(controls, c.controls);
    EXPECT_EQ(line("GPU_BASE_FPGA_READY"), c.fpgaReady);
    EXPECT_EQ(line("GPU_BASE_HMC_READY"), 0);
    // A power-off that fails in one step must leave standby reported as on, even though most rails
    // are down by then.
    EXPECT_EQ(standbyStatus(), c.result ? "Off" : "On");
    EXPECT_EQ(context.standbyOn, !c.result);
}

// Together the cases show what each stage adds. Event 0 drops just the HMC ready line, 3 also the
// FPGA rails, 8 also the retimer rails, 12 also the OAM rails, and 16, 19 and 25 also the FPGA
// ready line.
INSTANTIATE_TEST_SUITE_P(
    Stages, StandbyUp,
    ::testing::Values(OffCase{0, {0x1F, 0x0E, 0xFC, 0x30}, 1, false, true},
                      OffCase{3, {0x00, 0x0E, 0xFC, 0x30}, 1, false, true},
                      OffCase{8, {0x00, 0x0E, 0x00, 0x00}, 1, false, true},
                      OffCase{12, {0x00, 0x08, 0x00, 0x00}, 1, false, true},
                      OffCase{19, {0x00, 0x08, 0x00, 0x00}, 0, false, true},
                      // Base stages: everything goes down too.
                      OffCase{16, {0x00, 0x08, 0x00, 0x00}, 0, false, true},
                      OffCase{25, {0x00, 0x08, 0x00, 0x00}, 0, false, true},
                      // The OAM rails fail; the rest still goes off, standby
                      // stays on. The list stops at rail 13; rail 12 stays on.
                      OffCase{12, {0x00, 0x0C, 0x00, 0x00}, 1, true, false}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// The fields programmed and result are separate because a design without limits is a success with
// nothing written, while a failing controller is a failure with the others written.
struct DesignCase
{
    const char* design;
    bool programmed;
    bool ubbHotswapAbsent;
    bool result;
};

void PrintTo(const DesignCase& c, std::ostream* os)
{
    *os << "design '" << c.design << "'"
        << (c.ubbHotswapAbsent ? " without the UBB hot-swap" : "");
}

class HotswapLimits :
    public ColdBoard,
    public ::testing::WithParamInterface<DesignCase>
{};

TEST_P(HotswapLimits, ProgrammedOnTheirDesignsOnly)
{
    const DesignCase& c = GetParam();
    service_under_test::setProperty(vrInfoPath, ubbVrInfo, "HW_DESIGN",
                                    c.design);
    if (c.ubbHotswapAbsent)
    {
        // The UBB hot-swap stops answering while the four OAM hot-swaps still do, so the test can
        // tell a failed step from an abandoned one.
        ctl("fault 4 0x1E nack");
    }
    const std::string ubbFailure = "Power Sequence: [Standby power-on] Fail to "
                                   " set SOA limit on IFX UBB HSWAP register "
                                   "0xd1.";
    const size_t ubbWarnings =
        journalCountWithId("OpenBMC.0.2.0.BootwrightUnexpected", ubbFailure);
    bool ok = !c.result;
    const auto lines = consoleTexts([&] { ok = SetHotswapSOALimits(context); });
    EXPECT_EQ(ok, c.result);
    // The FPGA rail comes on for every design, since this step powers it before it looks at the
    // limits.
    EXPECT_EQ(reg(smc, 0x08), 0x1FU);
    for (const char* oamHotswap : {"4 0x1C", "4 0x1D", "4 0x11", "4 0x13"})
    {
        // The OAM controllers must be programmed even when the UBB one has failed: the step goes
        // through all of them and reports the failure at the end.
        EXPECT_EQ(reg(oamHotswap, 0xD1), c.programmed ? 0x0AU : 0U);
    }
    // The bool adds 0 or 1, so exactly one warning is expected when the UBB hot-swap is absent and
    // none otherwise.
    EXPECT_EQ(
        journalCountWithId("OpenBMC.0.2.0.BootwrightUnexpected", ubbFailure),
        ubbWarnings + c.ubbHotswapAbsent);
    EXPECT_EQ(std::find(lines.begin(), lines.end(),
                        "Fail to set  0x1e register 0xd3 ") != lines.end(),
              c.ubbHotswapAbsent);
}

// Designs 23, 25 and 27 get the limits. 24 lies between them and does not, so the choice is a list
// and not a range; an empty or wordy design reads as number 0 and is skipped too.
INSTANTIATE_TEST_SUITE_P(
    Designs, HotswapLimits,
    ::testing::Values(DesignCase{"23", true, false, true},
                      DesignCase{"25", true, false, true},
                      DesignCase{"24", false, false, true},
                      DesignCase{"", false, false, true},
                      DesignCase{"none", false, false, true},
                      // One controller failing fails the step.
                      DesignCase{"27", true, true, false}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// Design 25 would be programmed, so the zero left in 0xD1 comes from the rail failure and not from
// a skipped design. The fault event records the number of the stuck rail, 2.
TEST_F(ColdBoard, FpgaRailFailureStopsBeforeTheHotswaps)
{
    service_under_test::setProperty(vrInfoPath, ubbVrInfo, "HW_DESIGN", "25");
    ctl("rail 2 stuck");
    consoleTexts([&] { EXPECT_FALSE(SetHotswapSOALimits(context)); });
    EXPECT_EQ(context.lastPowerFaultEvent, 2U);
    EXPECT_EQ(reg("4 0x1C", 0xD1), 0U);
}

// The eFuse state of the power-manager devices.
TEST_F(ColdBoard, EfuseFaultStopsAtTheFirstBadDevice)
{
    // The healthy board is checked first, which proves that the failures below come from the
    // injected values.
    consoleTexts([&] { EXPECT_TRUE(CheckRMEfuseState(context)); });

    setReg("8 0x56", 0xF24B, 0x01);
    auto lines =
        consoleTexts([&] { EXPECT_FALSE(CheckRMEfuseState(context)); });
    EXPECT_THAT(lines,
                Contains("RM3 detect the eFuse state fault,eFuse value 0x01"));
    // Put back to zero before the next fault. The check stops at the first bad device, so RM3
    // would hide RM7, which is on the last bus.
    setReg("8 0x56", 0xF24B, 0x00);

    ctl("fault 0 0x56 nack");
    lines = consoleTexts([&] { EXPECT_FALSE(CheckRMEfuseState(context)); });
    EXPECT_THAT(lines, Contains("Fail to read RM7(channel 0) slave address "
                                "0x56 register address 0xf24b"));
    ctl("fault 0 0x56 clear");
}

// The plan reads as exit status, recovered mask and unrecovered mask. In "0 2 8", 2 is bit 1 for
// OAM 1 and 8 is bit 3 for OAM 3.
struct RecoveryCase
{
    const char* plan; // rmrecovery set ...
    std::vector<std::string> lines;
    size_t criticalEntries;
};

void PrintTo(const RecoveryCase& c, std::ostream* os)
{
    *os << c.plan;
}

class RecoveryScript :
    public ColdBoard,
    public ::testing::WithParamInterface<RecoveryCase>
{};

TEST_P(RecoveryScript, MarkersOfThisRunOnly)
{
    const RecoveryCase& c = GetParam();
    ctl(std::string("rmrecovery set ") + c.plan);
    // No expected list mentions OAM 6, so a marker from before the run that gets counted makes
    // every case fail.
    std::ofstream("/tmp/6.rm_recovered"); // stale
    const size_t critical =
        entriesWithId("OpenBMC.0.2.0.AutomaticRecoveryFailureCritical");
    auto lines = consoleTexts([] { RunRMRecoveryScript(); });
    // The script's own output lands on the same console. Its lines are dropped by their prefix, so
    // that the exact comparison covers just what bootwright says about the result.
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [](const std::string& text) {
                                   return text.rfind("pmdev_revive:", 0) == 0;
                               }),
                lines.end());
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(entriesWithId("OpenBMC.0.2.0.AutomaticRecoveryFailureCritical"),
              critical + c.criticalEntries);
}

// A non-zero exit status overrides the markers: with "3 4 0" the recovered marker of OAM 2 is not
// reported, and no critical entry is written either. Otherwise each OAM that stays unrecovered
// costs one critical entry.
INSTANTIATE_TEST_SUITE_P(
    Plans, RecoveryScript,
    ::testing::Values(
        RecoveryCase{"0 0 0", {}, 0},
        RecoveryCase{"0 2 8",
                     {"RM Recovery script: Sucessfully recovered RM on OAM# 1",
                      "RM Recovery Script: failed to recover RM on OAM# 3"},
                     1},
        // Both markers: the recovered one wins.
        RecoveryCase{"0 4 4",
                     {"RM Recovery script: Sucessfully recovered RM on OAM# 2"},
                     0},
        RecoveryCase{"3 4 0", {"RM Rcovery Script : fail."}, 0}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// Another user keeps putting markers in /tmp while the script runs (a
// controller's /tmp is open to every user): only the script's own, of
// root's, are results.  OAM 3's planted "recovered" must not hide the
// script's "unrecovered", and OAM 5's planted failure is no failure.
TEST_F(ColdBoard, MarkersOfAnotherUserAreNoRecoveryResult)
{
    // The script itself reports a single result, OAM 3 as unrecovered, since 8 is bit 3.
    ctl("rmrecovery set 0 0 8");
    const std::vector<std::string> planted = {"/tmp/3.rm_recovered",
                                              "/tmp/5.rm_unrecovered"};
    std::atomic<bool> done{false};
    std::thread planter([&] {
        while (!done)
        {
            for (const auto& path : planted)
            {
                struct stat st
                {};
                // A marker still in place is left alone, and one that was removed is planted again
                // within about a millisecond. This way the markers also turn up after any cleanup
                // done before the script starts. lstat looks at the name itself and doesn't follow
                // a link.
                if (lstat(path.c_str(), &st) == 0)
                {
                    continue;
                }
                // Made aside and renamed in: never seen as root's.
                const std::string aside = path + ".planting";
                // The temporary stream closes the file at the end of the statement, so the content
                // is complete before the owner changes. The rename then puts file and owner in
                // place in one step.
                std::ofstream(aside) << "planted";
                if (chown(aside.c_str(), 65534, 65534) == 0)
                {
                    std::filesystem::rename(aside, path);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const size_t critical =
        entriesWithId("OpenBMC.0.2.0.AutomaticRecoveryFailureCritical");
    const auto lines = consoleTexts([] { RunRMRecoveryScript(); });
    // The planter has to be stopped and joined before the files are removed, or it would put them
    // back for the next test.
    done = true;
    planter.join();
    for (const auto& path : planted)
    {
        std::filesystem::remove(path);
        EXPECT_THAT(lines, Contains("RM Recovery Script: ignoring " + path +
                                    ", not a file of root's (uid 65534)"));
    }
    EXPECT_THAT(lines,
                Contains("RM Recovery Script: failed to recover RM on OAM# 3"));
    EXPECT_THAT(lines, Not(Contains(HasSubstr("OAM# 5"))));
    // OAM 3 has both markers, and a recovered one normally wins. That rule must not apply here,
    // because the recovered marker isn't root's.
    EXPECT_THAT(lines, Not(Contains(HasSubstr("Sucessfully"))));
    EXPECT_EQ(entriesWithId("OpenBMC.0.2.0.AutomaticRecoveryFailureCritical"),
              critical + 1);
}

// A set bit in presence means an empty slot: 0x81 has bits 0 and 7 set, so OAMs 0 and 7 are
// missing and two entries are due.
struct PresenceCase
{
    const char* name;
    unsigned presence;
    bool readFails;
    size_t missingEntries;
};

void PrintTo(const PresenceCase& c, std::ostream* os)
{
    *os << c.name;
}

class MissingOams :
    public ColdBoard,
    public ::testing::WithParamInterface<PresenceCase>
{};

TEST_P(MissingOams, EntryPerEmptySlot)
{
    const PresenceCase& c = GetParam();
    setReg(ubb, 0x63, c.presence);
    if (c.readFails)
    {
        ctl("fault 3 0x56 read-error");
    }
    const size_t before = entriesWithId("Base.1.8.1.ResourceNotFound");
    bool ok = c.readFails;
    const auto lines = consoleTexts([&] { ok = DetectMissingOAM(); });
    // Cleared before the checks, so the fault is gone whatever they find. Clearing is done for
    // every case, with or without a fault.
    ctl("fault 3 0x56 clear");
    EXPECT_EQ(ok, !c.readFails);
    EXPECT_EQ(entriesWithId("Base.1.8.1.ResourceNotFound") - before,
              c.missingEntries);
    // An unreadable register must not be taken for a full board, although the case's presence
    // value is 0 as well.
    EXPECT_EQ(std::find(lines.begin(), lines.end(),
                        "All the OAM are installed.") != lines.end(),
              !c.readFails && c.presence == 0);
    // The closing line is written on the failing path too, so it tells that the detection ran and
    // not that it succeeded.
    EXPECT_EQ(lines.back(), "OAM Physical Missing detection has been done.");
}

// A failed read makes the call return false without any entry, whereas empty slots are entered in
// the journal and the call still returns true.
INSTANTIATE_TEST_SUITE_P(
    Slots, MissingOams,
    ::testing::Values(PresenceCase{"all plugged", 0x00, false, 0},
                      PresenceCase{"OAM 0 and 7 missing", 0x81, false, 2},
                      // An unreadable register names no slot.
                      PresenceCase{"unreadable", 0x00, true, 0}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

} // namespace
