// Rules of the standby steps that need no board: the mixed-OAM check, the
// stages of the standby power-off, the hardware design text and the rail
// names.

#include "bootwright.hpp"
#include "power/hotswap.hpp"
#include "power/power_standby.hpp"
#include "power/rails.hpp"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace
{

using ::testing::ElementsAreArray;

// Console texts of fn's lines, without their prefix.
template <typename Fn>
std::vector<std::string> consoleTexts(Fn fn)
{
    ::testing::internal::CaptureStdout();
    fn();
    std::istringstream out(::testing::internal::GetCapturedStdout());
    std::vector<std::string> texts;
    for (std::string line; std::getline(out, line);)
    {
        // The cut is made after the first "] ", so a later bracket inside a message stays. A line
        // without one is kept whole and still shows up in a comparison.
        const auto end = line.find("] ");
        texts.push_back(end == std::string::npos ? line : line.substr(end + 2));
    }
    return texts;
}

// A zero in oams stands for a product that is not known. The index is the OAM number that the
// expected lines name.
struct MixedCase
{
    const char* board;
    std::array<ProductId, oamCount> oams;
    ProductId ubb;
    bool result;
    std::vector<std::string> lines;
};

void PrintTo(const MixedCase& c, std::ostream* os)
{
    *os << c.board;
}

std::string unknown(int n)
{
    return "OAM_" + std::to_string(n) +
           ": Product name is Unknown (physical or FRU missing), skipping to "
           "next OAM.";
}

class CheckMixedOAMTable : public ::testing::TestWithParam<MixedCase>
{};

TEST_P(CheckMixedOAMTable, ComparesPresentProducts)
{
    const MixedCase& c = GetParam();
    // Both inputs are globals that CheckMixedOAM reads without arguments. Each case sets the two
    // of them, so nothing carries over from the case before.
    oamProductIds = c.oams;
    ubbProductId = c.ubb;
    bool result = false;
    const auto lines = consoleTexts([&] { result = CheckMixedOAM(); });
    EXPECT_EQ(result, c.result);
    // The whole output is compared, in order and in number, so an empty list demands a silent
    // check.
    EXPECT_THAT(lines, ElementsAreArray(c.lines));
}

// The head comes first because the compared OAMs in these cases have lower numbers than the
// unknown ones. With first 2 and one head line, the result is that line and then those of OAM_2 to
// OAM_7.
std::vector<std::string> unknownFrom(int first, std::vector<std::string> head)
{
    for (int n = first; n < oamCount; ++n)
    {
        head.push_back(unknown(n));
    }
    return head;
}

// The first known product is the reference: with {7, 7} and UBB 8 the complaint names OAM_1, not
// OAM_0. A single known OAM has nothing to be compared with and passes even when it differs from
// the UBB. With {7, 8} and UBB 7, OAM_1 fails both comparisons and gets two lines.
INSTANTIATE_TEST_SUITE_P(
    Boards, CheckMixedOAMTable,
    ::testing::Values(
        MixedCase{
            "eight alike, as the UBB", {8, 8, 8, 8, 8, 8, 8, 8}, 8, true, {}},
        MixedCase{"no product known",
                  {},
                  8,
                  true,
                  [] {
                      auto lines = unknownFrom(0, {});
                      lines.push_back("No valid OAM products found (all "
                                      "Unknown), skipping mixed OAM "
                                      "validation.");
                      return lines;
                  }()},
        MixedCase{"one known OAM, other than the UBB",
                  {0, 0, 0, 3, 0, 0, 0, 0},
                  8,
                  true,
                  {unknown(0), unknown(1), unknown(2), unknown(4), unknown(5),
                   unknown(6), unknown(7)}},
        MixedCase{"two alike, other than the UBB",
                  {7, 7, 0, 0, 0, 0, 0, 0},
                  8,
                  false,
                  unknownFrom(2, {"OAM_1: Different product with UBB."})},
        MixedCase{"two different, the first as the UBB",
                  {7, 8, 0, 0, 0, 0, 0, 0},
                  7,
                  false,
                  unknownFrom(2, {"OAM_1: Mixed OAM is detected.",
                                  "OAM_1: Different product with UBB."})}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// The letters in steps are the character values of StandbyOffStep, in the order the steps are to
// run.
struct OffCase
{
    uint32_t event;
    const char* steps;
};

// A later stage puts more steps in front and keeps the rest: 5 gives FH, 6 gives NRFH, 12 gives
// ONRFH and 14 gives GONRFH. The events sit on both sides of these borders, so a shifted range
// shows.
class StandbyOffStages : public ::testing::TestWithParam<OffCase>
{};

TEST_P(StandbyOffStages, StartFromTheStageReached)
{
    std::string steps;
    for (StandbyOffStep s : StandbyPowerOffSteps(GetParam().event))
    {
        steps += static_cast<char>(s);
    }
    EXPECT_EQ(steps, GetParam().steps) << "event " << GetParam().event;
}

// Base stages (15-18) and unknown numbers may leave anything on: they take
// everything down, as a completed base power-on does.
INSTANTIATE_TEST_SUITE_P(
    Events, StandbyOffStages,
    ::testing::Values(OffCase{0, "H"}, OffCase{1, "FH"}, OffCase{5, "FH"},
                      OffCase{6, "NRFH"}, OffCase{11, "NRFH"},
                      OffCase{12, "ONRFH"}, OffCase{13, "ONRFH"},
                      OffCase{14, "GONRFH"}, OffCase{15, "GONRFH"},
                      OffCase{18, "GONRFH"}, OffCase{19, "GONRFH"},
                      OffCase{20, "GONRFH"}, OffCase{0xFFFFFFFF, "GONRFH"}));

// Reading stops at the first character that is no digit, so "27x" is 27. A text that doesn't start
// with a number after its blanks gives 0, and so does the twenty-digit one, which is too large
// even for 64 bits.
TEST(HardwareDesignNumber, LeadingBlanksThenDigits)
{
    struct Case
    {
        const char* text;
        int number;
    };
    for (const Case& c :
         {Case{"25", 25}, Case{"  23", 23}, Case{"27x", 27}, Case{"", 0},
          Case{"design", 0}, Case{"x25", 0}, Case{"99999999999999999999", 0}})
    {
        EXPECT_EQ(HardwareDesignNumber(c.text), c.number) << c.text;
    }
}

// Event 19 is the odd one: it is found, yet it has no name to give, so the output argument keeps
// its old text.
TEST(GetRailName, CatalogueNumbersOnly)
{
    struct Case
    {
        uint32_t event;
        bool found;
        const char* name; // as left in the output argument
    };
    for (const Case& c :
         {Case{1, true, "VCCINT_FPGA"}, Case{11, true, "1V8_RT47"},
          Case{13, true, "P3V3_OAM_47"}, Case{17, true, "Hotswap controller"},
          Case{18, true, "Module"}, Case{19, true, "untouched"},
          Case{14, false, "untouched"}, Case{0, false, "untouched"},
          Case{20, false, "untouched"}})
    {
        // A marker text instead of an empty string shows whether the call wrote to the name at
        // all.
        std::string name = "untouched";
        bool found = false;
        const auto lines =
            consoleTexts([&] { found = GetRailName(c.event, name); });
        EXPECT_EQ(found, c.found) << c.event;
        EXPECT_EQ(name, c.name) << c.event;
        // The message belongs to the unmatched numbers; a found event, 19 included, must print
        // nothing.
        EXPECT_EQ(
            lines,
            c.found
                ? std::vector<std::string>{}
                : std::vector<std::string>{"There is no matched event number"})
            << c.event;
    }
}

} // namespace
