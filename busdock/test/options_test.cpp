/*
 * Runs ParseOptions on argument lists from a table and compares each parsed field and, where a row
 * gives one, a logged line. The test builds an argument vector like the one main() receives, with
 * the program name first and a null pointer last.
 */
#include "endpoint_fixture.hpp"
#include "options.hpp"

#include <gtest/gtest.h>

namespace busdock
{
namespace
{

// An empty bus or address means that the option was absent or its value was refused.
struct OptionCase
{
    const char* name;
    std::vector<std::string> args;
    std::optional<uint32_t> bus;
    std::optional<uint8_t> address;
    unsigned verbose;
    bool help;
    bool bad;
    const char* message; // expected line, or empty
};

class CommandLine : public ::testing::TestWithParam<OptionCase>
{
  protected:
    // Created anew for each row, so a line logged by one row cannot satisfy another.
    testing::LogCapture log;
};

TEST_P(CommandLine, Parses)
{
    const auto& c = GetParam();
    std::vector<std::string> args{"busdock"};
    // The strings must all be in place before pointers to them are taken, as growing the vector
    // could move them.
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (auto& a : args)
    {
        argv.push_back(a.data());
    }
    // The terminator is not counted in the argument count passed below.
    argv.push_back(nullptr);
    auto options = ParseOptions(static_cast<int>(args.size()), argv.data());
    EXPECT_EQ(options.bus, c.bus);
    EXPECT_EQ(options.address, c.address);
    EXPECT_EQ(options.verbose, c.verbose);
    EXPECT_EQ(options.help, c.help);
    EXPECT_EQ(options.badOption, c.bad);
    // An empty message skips the log check; a null pointer is not allowed here.
    if (*c.message)
    {
        EXPECT_TRUE(log.contains(c.message)) << c.message;
    }
}

// Numbers follow C prefixes: 017 is octal for 15, 0x30 is hexadecimal and 48 is decimal. Digits
// before other text still count, so 15abc gives 15. A refused value leaves its field empty and
// logs a line but does not set badOption; only the unknown option -x does. Address 0x80 is refused
// because it needs eight bits.
INSTANTIATE_TEST_SUITE_P(
    Arguments, CommandLine,
    ::testing::Values(
        OptionCase{"None", {}, {}, {}, 0, false, false, ""},
        OptionCase{"BusAndHexAddress",
                   {"-b", "15", "-a", "0x30"},
                   15,
                   0x30,
                   0,
                   false,
                   false,
                   ""},
        OptionCase{"LongForms",
                   {"--bus", "017", "--address=48", "--verbose"},
                   15,
                   48,
                   1,
                   false,
                   false,
                   ""},
        OptionCase{"TrailingTextIgnored",
                   {"-b", "15abc"},
                   15,
                   {},
                   0,
                   false,
                   false,
                   ""},
        OptionCase{
            "VerboseTwice", {"-v", "-v", "-v"}, {}, {}, 3, false, false, ""},
        OptionCase{"AddressOutOfRange",
                   {"-b", "15", "-a", "0x80"},
                   15,
                   {},
                   0,
                   false,
                   false,
                   "Invalid I2C address 0x80 from arguments"},
        OptionCase{"NoDigits",
                   {"-b", "bus"},
                   {},
                   {},
                   0,
                   false,
                   false,
                   "Invalid string [bus] to conver to unsigned integer"},
        OptionCase{"HugeBus",
                   {"-b", "99999999999999999999999"},
                   {},
                   {},
                   0,
                   false,
                   false,
                   "Failed to parse I2C bus from arguments"},
        OptionCase{"Help", {"-h"}, {}, {}, 0, true, false, ""},
        OptionCase{"Unknown", {"-x"}, {}, {}, 0, false, true, ""}),
    [](const auto& info) { return info.param.name; });

} // namespace
} // namespace busdock
