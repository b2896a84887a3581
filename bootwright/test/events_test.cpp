// bootwright's fixed-form event records, read back from the journal.

#include "board_test.hpp"
#include "platform/events.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace
{

using phosphor::logging::level;

// Checks event records by calling the logging functions and reading the entries back from the
// journal. The parameterised I2C cases hold a code, a bus and two buffers, which one test body
// hands to AddI2CEvent before comparing the return value, stderr and the stored arguments. The
// power tests query by message id instead, and the last test checks the hex text on its own. Exact
// entry counts hold only while nothing else in the journal matches the same query.
struct I2CEventCase
{
    unsigned code;
    uint8_t bus;
    std::vector<uint8_t> written;
    std::vector<uint8_t> read;
    int result;
    std::string args; // empty: nothing recorded
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to name a failing case.
// The bus is widened to unsigned because a uint8_t would be streamed as a character.
void PrintTo(const I2CEventCase& c, std::ostream* os)
{
    *os << "code " << c.code << " bus " << unsigned{c.bus};
}

class I2CEvent : public ::testing::TestWithParam<I2CEventCase>
{};

TEST_P(I2CEvent, CodeSelectsTheRecord)
{
    const I2CEventCase& c = GetParam();
    // The text doubles as the journal search key, so each code and bus pair in the suite must stay
    // distinct. Codes 1 and 2 on bus 3 expect identical arguments and are told apart only by this
    // message.
    const std::string message = "I2C event code " + std::to_string(c.code) +
                                " bus " + std::to_string(c.bus);
    ::testing::internal::CaptureStderr();
    const int result =
        AddI2CEvent(c.code, level::ERR, message, true, c.bus, 0x4F, 0x10,
                    static_cast<uint32_t>(c.written.size()),
                    c.written.empty() ? nullptr : c.written.data(),
                    static_cast<uint32_t>(c.read.size()),
                    c.read.empty() ? nullptr : c.read.data());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, c.result);

    const auto entries = testing_board::journal({"MESSAGE=" + message});
    // Empty arguments mark a code that must be refused: one line on stderr, no journal entry, and
    // an early return because there is no record to inspect.
    if (c.args.empty())
    {
        EXPECT_EQ(err, "Undefined I2C_Event code\n");
        EXPECT_TRUE(entries.empty());
        return;
    }
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_EQ(entries[0].value("REDFISH_MESSAGE_ID", ""),
              "ResourceEvent.1.2.1.ResourceErrorsDetected");
    EXPECT_EQ(entries[0].value("REDFISH_MESSAGE_ARGS", ""), c.args);
}

// The comma ends the first message argument. The texts appended to it separate their parts with
// semicolons and spaces, so no further comma appears.
const std::string at4F = "I2C bus 3 at slave address 0x4F,";

// Codes 0, 3 and 7 probe below, inside and above the accepted ones. Code 5 is given a read byte
// yet its record shows just the write buffer, while code 6 shows the read length and bytes. Bytes
// are printed without padding, so 0x0A becomes 0xA and 0x00 becomes 0x0.
INSTANTIATE_TEST_SUITE_P(
    Codes, I2CEvent,
    ::testing::Values(
        I2CEventCase{1, 3, {}, {}, 0, at4F + "Open I2C device failure."},
        // A failed slave address is an open failure too.
        I2CEventCase{2, 3, {}, {}, 0, at4F + "Open I2C device failure."},
        I2CEventCase{4,
                     3,
                     {0x10, 0x0A},
                     {},
                     0,
                     at4F + "Write data failure. (Register Offset 0x10; "
                            "Write Buffer: 0x10 0xA)"},
        I2CEventCase{5,
                     3,
                     {0x10},
                     {0},
                     0,
                     at4F + "Read data failure. (Register Offset 0x10; "
                            "Write Buffer: 0x10)"},
        I2CEventCase{6,
                     3,
                     {},
                     {0xFF, 0x00},
                     0,
                     at4F + "Unexpected reading data. (Register Offset 0x10; "
                            "Read data length: 2; Read Buffer: 0xFF 0x0)"},
        // The multiplexer channel of bus 2 is always 0.
        I2CEventCase{1,
                     2,
                     {},
                     {},
                     0,
                     "I2C bus 2 at slave address 0x4F with mux 0,Open I2C "
                     "device failure."},
        I2CEventCase{0, 3, {}, {}, -1, ""}, I2CEventCase{3, 3, {}, {}, -1, ""},
        I2CEventCase{7, 3, {}, {}, -1, ""}));

TEST(PowerStateEvent, BothBoardsNonVolatileThenVolatile)
{
    struct Case
    {
        bool on;
        bool standby;
        std::string id;
        std::string ubbText, ubbArg, oamText, oamArg;
    };
    const std::vector<Case> cases{
        {false, true, "ResourceEvent.1.2.1.ResourcePoweringOff",
         "Power Sequence: UBB StandBy Power Off", "UBB standby",
         "Power Sequence: OAM StandBy Power Off", "OAM standby"},
        {true, false, "ResourceEvent.1.2.1.ResourcePoweringOn",
         "Power Sequence: UBB Base Power On", "UBB base",
         "Power Sequence: OAM Base Power On", "OAM base"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(LogPowerStateEvent(c.on, c.standby), 0);
        // The "+" is journalctl's OR, so one query returns the entries carrying either field, in
        // journal order.
        const auto entries =
            testing_board::journal({"REDFISH_NV_MESSAGE_ID=" + c.id, "+",
                                    "REDFISH_MESSAGE_ID=" + c.id});
        ASSERT_EQ(entries.size(), 4U) << c.id;
        // Both non-volatile records come before both volatile ones, with UBB ahead of OAM in each
        // pair. Index 2 is therefore the volatile UBB record, and an even index selects the UBB
        // argument below.
        const std::vector<std::pair<std::string, std::string>> expected{
            {"REDFISH_NV_MESSAGE_ID", c.ubbText},
            {"REDFISH_NV_MESSAGE_ID", c.oamText},
            {"REDFISH_MESSAGE_ID", c.ubbText},
            {"REDFISH_MESSAGE_ID", c.oamText}};
        for (size_t i = 0; i < entries.size(); ++i)
        {
            EXPECT_TRUE(entries[i].contains(expected[i].first)) << i;
            EXPECT_EQ(entries[i].value("MESSAGE", ""), expected[i].second);
            EXPECT_EQ(entries[i].value("PRIORITY", ""), "6");
            EXPECT_EQ(entries[i].value("REDFISH_MESSAGE_ARGS", ""),
                      i % 2 == 0 ? c.ubbArg : c.oamArg);
        }
    }
}

TEST(PowerStatusCritical, NonVolatileOnly)
{
    EXPECT_EQ(LogPowerStatusCritical(false, "OAM_3_PWR_GD"), 0);
    const std::string id = "OpenBMC.0.2.0.OAMPowerStatusCritical";
    const auto entries = testing_board::journal(
        {"REDFISH_NV_MESSAGE_ID=" + id, "+", "REDFISH_MESSAGE_ID=" + id});
    // The query accepts either id field, so a single hit carrying the non-volatile one shows that
    // no volatile copy was written.
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_TRUE(entries[0].contains("REDFISH_NV_MESSAGE_ID"));
    EXPECT_EQ(entries[0].value("MESSAGE", ""),
              "Power Sequence: OAM power OAM_3_PWR_GD goes down or status "
              "critical fault.");
    EXPECT_EQ(entries[0].value("PRIORITY", ""), "2");
    EXPECT_EQ(entries[0].value("REDFISH_MESSAGE_ARGS", ""), "OAM_3_PWR_GD");
    // The default "x" tells a field that is present but empty from one that is missing.
    EXPECT_EQ(entries[0].value("REDFISH_FILEPATH", "x"), "");
}

TEST(UpperHex, NoPaddingUpperCase)
{
    // 26 is 1 * 16 + 10, hence 0x1A. Zero still yields one digit, and the last case fills all
    // eight digits of a 32-bit value.
    EXPECT_EQ(ToUpperHexString(26), "0x1A");
    EXPECT_EQ(ToUpperHexString(0), "0x0");
    EXPECT_EQ(ToUpperHexString(0xABCDEF01), "0xABCDEF01");
}

} // namespace
