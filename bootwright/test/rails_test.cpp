// Rail switching and power-good waits on the simulated SMC FPGA: the retry
// lines, the rail's event number, the I2C events, and the board-level
// readings while the board is fully powered.

#include "board_test.hpp"
#include "bootwright.hpp"
#include "platform/utils.hpp"
#include "power/rails.hpp"
#include "standby_board.hpp"

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace
{

using namespace standby_board;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

size_t boardLevelEntries()
{
    return testing_board::journal({"REDFISH_MESSAGE_ID=ResourceEvent.1.2.1."
                                   "ResourceStatusChangedCriticalOEM"})
        .size();
}

class ColdBoardRails : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        coldBoard();
        ctl("trace 4 0x25 clear");
    }

    bool switchFpgaRails(bool on, std::vector<std::string>& lines)
    {
        bool ok = false;
        lines = consoleTexts([&] {
            ok = SwitchRails(context, status,
                             on ? FpgaRailsOn() : FpgaRailsOff(),
                             smcFpgaAddress, fpgaRailControl, smcFpgaBus, on);
        });
        return ok;
    }

    PowerContext context;
    int status = i2cOk;
};

TEST_F(ColdBoardRails, EmptyListTouchesNothing)
{
    EXPECT_FALSE(SwitchRails(context, status, {}, smcFpgaAddress,
                             fpgaRailControl, smcFpgaBus, true));
    EXPECT_EQ(ctl("trace 4 0x25"), "");
}

TEST_F(ColdBoardRails, FpgaRailsComeUpInListOrder)
{
    std::vector<std::string> lines;
    ASSERT_TRUE(switchFpgaRails(true, lines));
    EXPECT_THAT(lines, ElementsAre("Addr 0x0025 Bank 0x08 Value is 0x01",
                                   "Addr 0x0025 Bank 0x08 Value is 0x11",
                                   "Addr 0x0025 Bank 0x08 Value is 0x19",
                                   "Addr 0x0025 Bank 0x08 Value is 0x1d",
                                   "Addr 0x0025 Bank 0x08 Value is 0x1f"));
    EXPECT_EQ(reg(smc, 0x01) & 0x80, 0x80U);
    EXPECT_EQ(reg(smc, 0x03) & 0xC0, 0xC0U);
    EXPECT_EQ(reg(smc, 0x04) & 0x09, 0x09U);
    EXPECT_EQ(context.lastPowerFaultEvent, 0U);

    ASSERT_TRUE(switchFpgaRails(false, lines));
    EXPECT_EQ(reg(smc, 0x08), 0U);
    EXPECT_EQ(reg(smc, 0x04) & 0x09, 0U);
}

// The power good of a rail, by what the simulated rail does.
struct PowerGoodCase
{
    const char* rail3; // "rail 3 ..." request
    bool result;
    uint32_t faultEvent; // lastPowerFaultEvent afterwards
    int retries;         // sets of retry lines for VCCAUX_FPGA
};

void PrintTo(const PowerGoodCase& c, std::ostream* os)
{
    *os << c.rail3;
}

class RailPowerGood :
    public ColdBoardRails,
    public ::testing::WithParamInterface<PowerGoodCase>
{};

TEST_P(RailPowerGood, WaitsRetriesAndNamesTheRail)
{
    const PowerGoodCase& c = GetParam();
    ctl(std::string("rail 3 ") + c.rail3);
    std::vector<std::string> lines;
    EXPECT_EQ(switchFpgaRails(true, lines), c.result);
    EXPECT_EQ(context.lastPowerFaultEvent, c.faultEvent);
    for (int attempt = 1; attempt <= 2; ++attempt)
    {
        const std::string retry =
            "VCCAUX_FPGA Fail: Retry " + std::to_string(attempt);
        if (attempt <= c.retries)
        {
            EXPECT_THAT(lines, Contains(retry));
        }
        else
        {
            EXPECT_THAT(lines, Not(Contains(retry)));
        }
    }
    EXPECT_EQ(c.result,
              std::find(lines.begin(), lines.end(),
                        "VCCAUX_FPGAfail after a third") == lines.end());
    // A time-out without an I2C failure records no I2C event.
    EXPECT_EQ(journalCount("[Boot Time] Power Sequence: VCCAUX_FPGA cannot "
                           "get the power good signal. Retry 1"),
              0U);
}

INSTANTIATE_TEST_SUITE_P(
    Rails, RailPowerGood,
    ::testing::Values(
        // Well within the 2 s wait.
        PowerGoodCase{"delay 1500", true, 0, 0},
        // Past the first wait: one retry, and the rail keeps its number.
        PowerGoodCase{"delay 4000", true, 3, 1},
        PowerGoodCase{"stuck", false, 3, 2}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST_F(ColdBoardRails, UnansweringFpgaRecordsI2CEvents)
{
    ctl("fault 4 0x25 nack");
    std::vector<std::string> lines;
    EXPECT_FALSE(switchFpgaRails(true, lines));
    EXPECT_EQ(status, i2cSlaveAddressFailed);
    EXPECT_TRUE(inOrder(
        lines, {"VCCINT_FPGA Fail:VCCINT_FPGA is failed to "
                "enable",
                " Fail by i2c error", "VCCINT_FPGA Fail: Retry 1",
                "VCCINT_FPGA Fail: Retry 2", "VCCINT_FPGAfail after a third"}));
    // Non-volatile and volatile entries, marked as written during boot.
    const std::string text =
        "[Boot Time] Power Sequence: VCCINT_FPGA is failed to enable. Retry ";
    EXPECT_THAT(journalPriorities(text + "1"), ElementsAre("4", "4"));
    EXPECT_THAT(journalPriorities(text + "2"), ElementsAre("4", "4"));
    EXPECT_THAT(journalPriorities(text + "3"), ElementsAre("2", "2"));
    // The rail list stops at the failing rail.
    EXPECT_THAT(lines, Not(Contains(::testing::HasSubstr("VCC_BRAM_FPGA"))));
}

// Board-level readings during a wait, by power state and reading.
struct BoardLevelCase
{
    const char* name;
    bool standbyOn, baseOn;
    unsigned bus, address, reg;
    uint8_t mask;
    unsigned forcedValue; // reg force of the whole register; ~0U: none
    size_t entries;       // critical entries written by one wait
};

void PrintTo(const BoardLevelCase& c, std::ostream* os)
{
    *os << c.name;
}

class BoardLevelReading :
    public ColdBoardRails,
    public ::testing::WithParamInterface<BoardLevelCase>
{
  protected:
    void TearDown() override
    {
        const BoardLevelCase& c = GetParam();
        ctl("reg release " + std::to_string(c.bus) + " " +
            std::to_string(c.address) + " " + std::to_string(c.reg));
    }
};

TEST_P(BoardLevelReading, OneEntryPerWaitOnlyWhenFullyPowered)
{
    const BoardLevelCase& c = GetParam();
    const std::string device =
        std::to_string(c.bus) + " " + std::to_string(c.address);
    if (c.forcedValue != ~0U)
    {
        ctl("reg force " + device + " " + std::to_string(c.reg) + " 255 " +
            std::to_string(c.forcedValue));
    }
    context.standbyOn = c.standbyOn;
    context.baseOn = c.baseOn;
    const auto before = boardLevelEntries();
    uint8_t last = 0;
    consoleTexts([&] {
        WaitPowerGood(context, status, c.bus, c.address,
                      static_cast<uint8_t>(c.reg), c.mask, true, last);
    });
    EXPECT_EQ(boardLevelEntries() - before, c.entries);
}

INSTANTIATE_TEST_SUITE_P(
    Readings, BoardLevelReading,
    ::testing::Values(
        // Hot-swaps off: the wait times out after many reads.
        BoardLevelCase{"hot-swaps down, powered", true, true, 14, 0x27, 0x04,
                       0x0F, ~0U, 1},
        BoardLevelCase{"hot-swaps down, base off", true, false, 14, 0x27, 0x04,
                       0x0F, ~0U, 0},
        BoardLevelCase{"hot-swaps down, standby off", false, true, 14, 0x27,
                       0x04, 0x0F, ~0U, 0},
        // Every rail good, the unwired bits low: not a fault.
        BoardLevelCase{"rails good, unwired 0x30 low", true, true, 4, 0x25,
                       0x03, 0x40, 0xCF, 0},
        BoardLevelCase{"rail 10 down", true, true, 4, 0x25, 0x03, 0x40, 0xF7,
                       1},
        // Bit 1 of 0x04 says the UBB is unplugged, not a rail.
        BoardLevelCase{"rails good, unplugged", true, true, 4, 0x25, 0x04, 0x01,
                       0xFF, 0},
        BoardLevelCase{"rail 13 down", true, true, 4, 0x25, 0x04, 0x01, 0xED,
                       1}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

} // namespace
