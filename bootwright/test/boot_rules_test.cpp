// The start-up's rules that need no board: the boot-time table and the
// verification times collected from the secure boot.

#include "boot_order.hpp"
#include "secureboot/secure_boot.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace
{

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

const std::string rule(68, '-');
const std::string title =
    "|                             Boot  Time                           |";

TEST(BootTimeTable, SecondsAsAStreamWritesThemInNameOrder)
{
    EXPECT_EQ(title.size(), 68U);
    EXPECT_THAT(
        BootTimeTable(12.345678, {{"VR", 45.0}, {"IFWI", 0.5}}, 1234567.0, 9.0),
        ElementsAre(rule, title, rule,
                    "*** StandBy Power On took 12.3457 sec ***",
                    "*** The Component - IFWI verification took 0.5 sec ***",
                    "*** The Component - VR verification took 45 sec ***",
                    "*** Total Secure Boot Verification took 1.23457e+06 "
                    "sec ***",
                    "*** Base Power On took 9sec *** "));
}

TEST(BootTimeTable, WarmStartHasNoComponentLines)
{
    EXPECT_THAT(BootTimeTable(1, {}, 2, 3),
                ElementsAre(rule, title, rule,
                            "*** StandBy Power On took 1 sec ***",
                            "*** Total Secure Boot Verification took 2 sec ***",
                            "*** Base Power On took 3sec *** "));
}

TEST(CollectVerificationTimes, EveryListedComponentButTheBundleRecordedOrZero)
{
    SecureBootService service(nullptr, false, SecureBootService::Unread{});
    service.verificationTimes = {{"VR", 3.5}, {"BUNDLE", 9.0}};
    std::map<std::string, double> times{{"IFWI", 7.0}};
    CollectVerificationTimes(service, times);
    // The components the flow verifies, as its list names them.
    const std::map<std::string, double> expected{
        {"IFWI", 7.0},    {"RM", 0},       {"Retimer", 0}, {"Retimer_1", 0},
        {"Retimer_2", 0}, {"UBB_FPGA", 0}, {"VR", 3.5}};
    EXPECT_EQ(times, expected);
    // The zero entries are added to the service's own record too.
    EXPECT_EQ(service.verificationTimes.size(), 8U);
    EXPECT_EQ(service.verificationTimes.at("IFWI"), 0.0);
}

} // namespace
