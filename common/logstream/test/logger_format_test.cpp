// Prefix of the log stream with a fixed clock: UTC time, level names, file
// quoting and the caller's formatting state.  Console lines are read back
// from standard output.

#include "logging.hpp"

#include <cstdlib>
#include <ctime>
#include <iomanip>

#include <gtest/gtest.h>

namespace
{

// 1 March 2024 00:00:05 UTC.
std::time_t fixedTime()
{
    return 1709251205;
}

class FixedClock : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // A zone far from UTC shows that the prefix ignores local time.
        setenv("TZ", "Asia/Tokyo", 1);
        // Makes the C library take up the new zone. Tokyo is nine hours ahead, so a prefix in
        // local time would read 09:00:05 instead of 00:00:05.
        tzset();
        Logger::setTimeSource(&fixedTime);
    }
    void TearDown() override
    {
        // The time source is shared by the whole process; without this, the SystemClock test could
        // still see the fixed time.
        Logger::setTimeSource(nullptr);
    }
};

// The logger must be created and destroyed inside write, because the line reaches standard output
// only from its destructor. A temporary in a single statement does that.
template <typename Stream>
std::string consoleLine(Stream&& write)
{
    ::testing::internal::CaptureStdout();
    write();
    return ::testing::internal::GetCapturedStdout();
}

struct PrefixCase
{
    uint32_t level;
    std::string file;
    unsigned line;
    bool prefix;
    // The prefix alone; the test adds the text and the newline.
    std::string expected;
};

// GoogleTest finds this by argument-dependent lookup and uses it to describe a failing case,
// instead of dumping the struct's bytes.
void PrintTo(const PrefixCase& c, std::ostream* os)
{
    *os << "level " << c.level << " file " << c.file;
}

// FixedClock already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class Prefix :
    public FixedClock,
    public ::testing::WithParamInterface<PrefixCase>
{};

TEST_P(Prefix, ConsoleLineIsPrefixAndText)
{
    const PrefixCase& c = GetParam();
    std::string out = consoleLine([&] {
        Logger(c.level, c.file, c.line, true, false, c.prefix, "", "", "", "")
            << "text";
    });
    EXPECT_EQ(out, c.expected + "text\n");
}

// Stops after the opening bracket, so each case spells out the level name and everything after it.
const std::string stamp = "(2024-03-01 00:00:05) [";

INSTANTIATE_TEST_SUITE_P(
    LevelsAndFiles, Prefix,
    ::testing::Values(
        PrefixCase{0, "a/b.cpp", 1, true, stamp + "EMERGENCY \"b.cpp\":1] "},
        PrefixCase{1, "a/b.cpp", 1, true, stamp + "ALERT \"b.cpp\":1] "},
        PrefixCase{2, "a/b.cpp", 1, true, stamp + "CRITICAL \"b.cpp\":1] "},
        PrefixCase{3, "../bootwright/utils.cpp", 63, true,
                   stamp + "ERROR \"utils.cpp\":63] "},
        PrefixCase{4, "a/b.cpp", 1, true, stamp + "WARNING \"b.cpp\":1] "},
        PrefixCase{5, "a/b.cpp", 1, true, stamp + "NOTICE \"b.cpp\":1] "},
        PrefixCase{6, "a/b.cpp", 1, true, stamp + "INFO \"b.cpp\":1] "},
        PrefixCase{7, "a/b.cpp", 1, true, stamp + "DEBUG \"b.cpp\":1] "},
        // Out of range: empty name, the blank stays.
        PrefixCase{9, "a/b.cpp", 1, true, stamp + " \"b.cpp\":1] "},
        // A path ending in a slash has an empty file name.
        PrefixCase{6, "bootwright/", 2, true, stamp + "INFO \"\":2] "},
        PrefixCase{6, "utils", 3, true, stamp + "INFO \"utils\":3] "},
        PrefixCase{6, "dir/we\"ird\\name.cpp", 4, true,
                   stamp + "INFO \"we\\\"ird\\\\name.cpp\":4] "},
        PrefixCase{3, "a/b.cpp", 1, false, ""}));

TEST_F(FixedClock, FormattingStateLastsForTheLine)
{
    // One stream carries the whole line, so hex holds until std::dec: 255 prints as ff, the first
    // 16 as 10 and the second as 16.
    std::string out = consoleLine([] {
        Logger(6, "x.cpp", 10, true, false, false, "", "", "", "")
            << std::hex << 255 << " " << 16 << std::dec << " " << 16;
    });
    EXPECT_EQ(out, "ff 10 16\n");
}

TEST_F(FixedClock, LineNumberIsDecimalWhateverTheCaller)
{
    // The prefix is written in the constructor, before the caller's std::hex applies. The same
    // number therefore shows as 26 in the prefix and as 1a in the text.
    std::string out = consoleLine([] {
        Logger(6, "x.cpp", 26, true, false, true, "", "", "", "")
            << std::hex << 26;
    });
    EXPECT_EQ(out, stamp + "INFO \"x.cpp\":26] 1a\n");
}

TEST_F(FixedClock, RailflashNamesItselfInThePrefix)
{
    std::string out = consoleLine([] {
        RailflashLogger(3, "railflash/main.cpp", 7, true, false, true, "", "",
                        "", "")
            << "text";
    });
    EXPECT_EQ(out, stamp + "ERROR railflash \"main.cpp\":7] text\n");
}

// Uses no fixture, so the real clock is read.
TEST(SystemClock, PrefixCarriesTheCurrentUtcTime)
{
    const std::time_t before = std::time(nullptr);
    std::string out = consoleLine([] {
        Logger(6, "x.cpp", 1, true, false, true, "", "", "", "") << "now";
    });
    std::tm parts{};
    ASSERT_EQ(out.substr(0, 1), "(");
    // Skips the opening parenthesis and takes the 19 characters of date and time.
    std::istringstream in(out.substr(1, 19));
    in >> std::get_time(&parts, "%Y-%m-%d %H:%M:%S");
    ASSERT_FALSE(in.fail()) << out;
    // timegm reads the fields as UTC; mktime would apply the local zone, which FixedClock may have
    // set to Tokyo.
    const std::time_t logged = timegm(&parts);
    EXPECT_GE(logged, before);
    // Leaves room for the clock to move on between the two readings.
    EXPECT_LE(logged, before + 2);
}

} // namespace
