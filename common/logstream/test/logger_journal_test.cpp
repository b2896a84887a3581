// Where a committed line goes: standard output, or the volatile and the
// non-volatile event log, read back from the environment's journal.

#include "board_test.hpp"
#include "logging.hpp"

#include <nlohmann/json.hpp>

#include <ctime>

#include <gtest/gtest.h>

namespace
{

// A whole-second constant makes the stamp predictable, so a committed line can be compared as an
// exact string.
std::time_t fixedTime()
{
    return 1709251205; // 2024-03-01 00:00:05 UTC
}

const std::string stamp = "(2024-03-01 00:00:05) [";

// The "+" is journalctl's OR between two matches, so an entry carrying the completed ID in either
// field is found.
std::vector<nlohmann::json> entriesWithId(const std::string& completedId)
{
    return testing_board::journal({"REDFISH_NV_MESSAGE_ID=" + completedId, "+",
                                   "REDFISH_MESSAGE_ID=" + completedId});
}

struct RouteCase
{
    std::string name;
    bool console;
    bool persistent;
    bool toStdout;
    std::vector<std::string> idFields; // journal entries, oldest first
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failure
// messages instead of raw bytes.
void PrintTo(const RouteCase& c, std::ostream* os)
{
    *os << c.name;
}

class Route : public ::testing::TestWithParam<RouteCase>
{
  protected:
    void SetUp() override
    {
        Logger::setTimeSource(&fixedTime);
    }
    void TearDown() override
    {
        // The source is set through a static call, so it would otherwise stay in force for tests
        // that run after this one.
        Logger::setTimeSource(nullptr);
    }
};

TEST_P(Route, LineReachesItsLogs)
{
    const RouteCase& c = GetParam();
    // The ID differs per case, so the entry count below isn't raised by lines another case has
    // logged.
    const std::string id = "LoggerRoute" + c.name;
    ::testing::internal::CaptureStdout();
    // The temporary Logger is destroyed at the end of this statement, so its line is committed
    // before the captured output is fetched.
    Logger(4, "bootwright/utils.cpp", 42, c.console, c.persistent, true, id,
           "UBB,standby", "origin", "/some/file")
        << "route " << c.name;
    const std::string out = ::testing::internal::GetCapturedStdout();

    // Level 4 reads as WARNING and the path is cut to its last part: (2024-03-01 00:00:05)
    // [WARNING "utils.cpp":42] route Volatile.
    const std::string text =
        stamp + "WARNING \"utils.cpp\":42] route " + c.name;
    EXPECT_EQ(out, c.toStdout ? text + "\n" : "");

    const auto entries = entriesWithId("OpenBMC.0.2.0." + id);
    // This must stop the test on a mismatch, because the loop indexes idFields by the entry
    // number.
    ASSERT_EQ(entries.size(), c.idFields.size());
    for (size_t i = 0; i < entries.size(); ++i)
    {
        const auto& e = entries[i];
        EXPECT_TRUE(e.contains(c.idFields[i])) << e.dump();
        EXPECT_EQ(e.value("MESSAGE", ""), text);
        EXPECT_EQ(e.value("PRIORITY", ""), "4");
        EXPECT_EQ(e.value("REDFISH_MESSAGE_ARGS", ""), "UBB,standby");
        EXPECT_EQ(e.value("REDFISH_ORIGIN_CONDITION", ""), "origin");
        EXPECT_EQ(e.value("REDFISH_FILEPATH", ""), "/some/file");
    }
}

// The case name becomes the test's suffix, so it must be unique and hold only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Switches, Route,
    ::testing::Values(
        RouteCase{"Volatile", false, false, false, {"REDFISH_MESSAGE_ID"}},
        RouteCase{"Persistent",
                  false,
                  true,
                  false,
                  {"REDFISH_NV_MESSAGE_ID", "REDFISH_MESSAGE_ID"}},
        RouteCase{"Console", true, false, true, {}},
        // Console wins over persistent.
        RouteCase{"ConsolePersistent", true, true, true, {}}),
    [](const auto& info) { return info.param.name; });

TEST(RailflashConsole, LineAlsoReachesTheJournal)
{
    struct Case
    {
        uint32_t level;
        std::string priority;
    };
    // Level 3 keeps its number as the priority, while 9, beyond syslog's highest level of 7, is
    // expected as 6.
    for (const Case& c : {Case{3, "3"}, Case{9, "6"}})
    {
        const std::string text =
            "VR programming step " + std::to_string(c.level);
        ::testing::internal::CaptureStdout();
        RailflashLogger(c.level, "railflash/main.cpp", 5, true, false, false,
                        "", "", "", "")
            << text;
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), text + "\n");

        // Only the journal copy carries the "VR: " prefix; standard output got the bare text.
        const auto entries = testing_board::journal({"MESSAGE=VR: " + text});
        ASSERT_EQ(entries.size(), 1U) << "level " << c.level;
        EXPECT_EQ(entries[0].value("PRIORITY", ""), c.priority);
        // The location fields name the logging code that sent the entry, not the
        // railflash/main.cpp passed in.
        EXPECT_EQ(entries[0].value("CODE_FUNC", ""), "~Logger");
        EXPECT_NE(entries[0].value("CODE_FILE", "").find("logging"),
                  std::string::npos);
    }
}

TEST(PlainConsole, LineStaysOffTheJournal)
{
    const std::string text = "plain console line only on stdout";
    ::testing::internal::CaptureStdout();
    Logger(3, "x.cpp", 1, true, false, false, "", "", "", "") << text;
    ::testing::internal::GetCapturedStdout();
    // Both spellings are looked up, so a prefixed copy would fail the test too.
    EXPECT_TRUE(testing_board::journal({"MESSAGE=" + text}).empty());
    EXPECT_TRUE(testing_board::journal({"MESSAGE=VR: " + text}).empty());
}

} // namespace
