// originmap as the system logger runs it: the binary, with a map file at
// its real place in the board environment's private /usr/share.

#include "board_test.hpp"
#include "process.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace
{

using nlohmann::json;

// Must spell the same path as trovMapPath, which the binary opens. A change to one alone leaves
// the program reading a file that these tests do not write.
const std::string mapPath = "/usr/share/rsyslog/SMC_RF_TROV_map.json";
// What loadTrovMap prints to standard error when open fails, with its own newline. Tests append
// one more "\n", since the program still prints an identifier line, here an empty one.
const std::string openError = "Error: Could not open TROV mapping file "
                              "/usr/share/rsyslog/SMC_RF_TROV_map.json\n";

// Replaces the whole map: truncation keeps a shorter text from leaving the tail of a longer one
// behind. The text is written raw, so it need not be valid JSON.
void writeMap(const std::string& text)
{
    std::filesystem::create_directories("/usr/share/rsyslog");
    // The stream is a temporary, closed at the end of this statement. The text is therefore
    // flushed to the file before a later call starts the binary.
    std::ofstream(mapPath, std::ios::trunc) << text;
}

// Does not throw when the file is already gone, so a test may call it whatever ran before.
void removeMap()
{
    std::filesystem::remove(mapPath);
}

// Standard output and error together, and the exit status.
common::process::Result originmap(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{
        testing_board::buildPath("originmap/originmap")};
    argv.insert(argv.end(), args.begin(), args.end());
    common::process::Options options;
    options.searchPath = false;
    return common::process::run(argv, options);
}

// Runs the program and expects a normal exit with status 0. The check is not fatal, so the output
// still goes back to the caller for comparison. Error text is part of that output, so an
// unexpected message fails the comparison too.
std::string answer(const std::vector<std::string>& args)
{
    const auto r = originmap(args);
    EXPECT_TRUE(r.exited && r.exitCode == 0) << r.output;
    return r.output;
}

// One element of "EventMatchRules". The value goes in unchecked, so a test can also pass a shape
// that readMap skips, such as a number.
json groupOf(const json& registry)
{
    return {{"MessageRegistries", registry}};
}

// registries: the "MessageRegistries" value, an object or an array of
// registries, each an object of message ids.
json mapOfRegistries(const json& registries)
{
    return {{"EventMatchRules", json::array({groupOf(registries)})}};
}

// One registry of message ids.
json mapOf(const json& registry)
{
    // The name "Registry" is arbitrary, because readMap walks the registries by value. What counts
    // is the nesting: it puts the message ids at depth 5, where parseTrovMap looks for them when
    // it filters by id.
    return mapOfRegistries({{"Registry", registry}});
}

// Origins are never printed: a map that answers each possible origin with
// its own text shows which one the rules chose.
const std::vector<std::string> messageIds{"ResourceStatusChangedCriticalOEM",
                                          "ResourceErrorsDetectedOEM",
                                          "ResourceWarningThresholdExceeded",
                                          "ResourceErrorThresholdExceeded",
                                          "ResourceSelfTestFailed",
                                          "ResourceNotFound",
                                          "VerificationFailed",
                                          "AutomaticRecoveryTriggered",
                                          "RevocationFailedOEM",
                                          "FirmwareUpdateFailed",
                                          "VerificationFailedOEM",
                                          "ApplyFailed",
                                          "ActivateFailed",
                                          "ResourceRetryFailOEM",
                                          "ResourceErrorsDetected",
                                          "ResourceEROTNonFatalErrorsOEM",
                                          "ResourceEROTFatalErrorsOEM",
                                          "TransferFailed",
                                          "BundleCheckFailure",
                                          "BootFailure",
                                          "SecureFWUnexpectedRespWarning",
                                          "AutoFWCopyFailure",
                                          "AutomaticRecoveryFailureCritical",
                                          "BootwrightUnexpected",
                                          "LogAlmostFull",
                                          "LogFull",
                                          "UBBPowerStatusCritical",
                                          "TaskAborted",
                                          "TaskCompletedWarning",
                                          "ServiceFailure",
                                          "OAMPowerStatusCritical",
                                          "GPUTriggerCTF",
                                          "ResourcePerfChange",
                                          "NotAMessageOfTheTable"};

// A map entry per chassis component: "/redfish/v1/Chassis/<X>" answers
// "<X>", so each row reads as the component the rules chose.
class ChassisOrigins : public ::testing::Test
{
  protected:
    // Runs once, before the first test of this suite, and writes the one map they share. A test
    // added to this fixture must not write or remove the map, or the ones after it read something
    // else. OriginMapLookup does both, but googletest finishes one suite before starting the next.
    static void SetUpTestSuite()
    {
        json entries = json::array();
        // These answer with their full path, so a row can tell them from a component of a similar
        // name: the PCIe device under OAM_0 does not read as "OAM_0".
        for (const std::string fixed :
             {"/redfish/v1/Managers/KRV", "/redfish/v1/Managers/SMC",
              "/redfish/v1/Systems/UBB/LogServices/Dump/Entries",
              "/redfish/v1/Chassis/OAM_0/PCIeDevices/0"})
        {
            // The inner braces make a one-element array, which readEntry requires: a bare string
            // would mark the entry ill-formed. The pattern holds no ".*", so it accepts that exact
            // origin and no longer one.
            entries.push_back({{"trov", fixed}, {"origin", {fixed}}});
        }
        // "OAM_" and "RETIMER_" stand here without an index too, so an origin that lost its index
        // character would show as the bare prefix in a failing row.
        std::vector<std::string> components{"UBB",  "UBB_FPGA", "SMC_FPGA",
                                            "EROT", "OAM_",     "RETIMER_"};
        // The index copies take whatever character stands at their place.
        for (const char c : std::string("0123456789HMVl"))
        {
            components.push_back(std::string("OAM_") + c);
            components.push_back(std::string("RETIMER_") + c);
        }
        for (const auto& c : components)
        {
            entries.push_back(
                {{"trov", c}, {"origin", {"/redfish/v1/Chassis/" + c}}});
        }
        // Has no pattern lists and so accepts every origin. It must stay last, because findTrov
        // returns the first entry that qualifies. An origin not listed above then prints
        // "unexpected" instead of a blank line.
        entries.push_back({{"trov", "unexpected"}});
        json registry;
        // A row with an id outside messageIds would find no list and print only a newline, so a
        // new id has to be added there as well.
        for (const auto& id : messageIds)
        {
            // The same list for each id, without argument patterns: two rows can differ in their
            // answer only through the origin. With more than one entry, the rule that a lone entry
            // answers untested stays out of play.
            registry[id] = entries;
        }
        writeMap(mapOf(registry).dump());
    }
};

// The members are plain pointers, so a text built at run time must outlive the call that reads the
// row.
struct OriginCase
{
    const char* id;
    const char* arg1;
    const char* arg2;
    const char* origin; // "" : nothing printed
};

// Runs the program once per row with the third and fourth arguments empty. They must be passed all
// the same, since the program exits with 1 when given fewer than five arguments.
void expectOrigins(const std::vector<OriginCase>& cases)
{
    for (const auto& c : cases)
    {
        // No origin means no output at all, not even a newline, while a known origin ends in one:
        // "OAM_3" expects "OAM_3\n". A blank line would mean that an origin was found but the map
        // had no identifier for it.
        const std::string expected =
            std::string(c.origin).empty() ? "" : std::string(c.origin) + "\n";
        EXPECT_EQ(answer({c.id, c.arg1, c.arg2, "", ""}), expected)
            << c.id << " / '" << c.arg1 << "' / '" << c.arg2 << "'";
    }
}

constexpr const char* krv = "/redfish/v1/Managers/KRV";

// Pins the origin for each message id and first argument. Near misses show how strict a test is:
// "HSC power good" gives UBB but "hsc power good" nothing, so case counts, and "CPER Log count"
// with a trailing space no longer matches. Some rows copy an index from the text, as "OAM_3 module
// power good" gives OAM_3; others fix it, as "x secure boot failure and OAM_5" gives OAM_0.
TEST_F(ChassisOrigins, MessageTable)
{
    expectOrigins({
        {"ResourceStatusChangedCriticalOEM", "OAM_3_VDD_VR_STATUS", "",
         "OAM_3"},
        {"ResourceStatusChangedCriticalOEM", "X_OAM_3_VR_STATUS", "", "OAM_M"},
        {"ResourceStatusChangedCriticalOEM", "RETIMER_5_VR_STATUS", "",
         "RETIMER_5"},
        {"ResourceStatusChangedCriticalOEM", "UBB_FPGA_VR_STATUS", "",
         "UBB_FPGA"},
        // The VR_STATUS test holds and gives nothing: the fallback decides.
        {"ResourceStatusChangedCriticalOEM", "IBC_VR_STATUS", "", "UBB"},
        {"ResourceStatusChangedCriticalOEM", "X VR_STATUS", "", ""},
        {"ResourceStatusChangedCriticalOEM", "IBC_STATUS", "", "UBB"},
        {"ResourceStatusChangedCriticalOEM", "IBC_HSC_STATUS", "", "UBB"},
        {"ResourceStatusChangedCriticalOEM", "OAM_6_IBC_STATUS", "", "OAM_6"},
        {"ResourceStatusChangedCriticalOEM", "OAM_2_HSC_STATUS", "", "OAM_2"},
        {"ResourceStatusChangedCriticalOEM", "HSC_STATUS X", "", ""},
        {"ResourceStatusChangedCriticalOEM", "OAM_4 module power good", "",
         "OAM_4"},
        {"ResourceStatusChangedCriticalOEM", "OAM_1 eFuse state", "", "OAM_1"},
        {"ResourceStatusChangedCriticalOEM", "module power good", "", ""},
        {"ResourceStatusChangedCriticalOEM", "HSC power good", "", "UBB"},
        {"ResourceStatusChangedCriticalOEM", "UBB power good", "", "UBB"},
        {"ResourceStatusChangedCriticalOEM", "hsc power good", "", ""},
        {"ResourceErrorsDetectedOEM", "x SMC FPGA SGPIO y", "", "SMC_FPGA"},
        {"ResourceErrorsDetectedOEM", "x UBB FPGA SGPIO y", "", "UBB_FPGA"},
        {"ResourceErrorsDetectedOEM", "x SGPIO", "", ""},
        {"ResourceWarningThresholdExceeded", "CPER Log count", "",
         "/redfish/v1/Systems/UBB/LogServices/Dump/Entries"},
        {"ResourceErrorThresholdExceeded", "CPER Log count", "",
         "/redfish/v1/Systems/UBB/LogServices/Dump/Entries"},
        {"ResourceErrorThresholdExceeded", "CPER Log count ", "", ""},
        {"ResourceSelfTestFailed", "x secure boot failure and OAM_5", "",
         "OAM_0"},
        {"ResourceSelfTestFailed", "UBB_FPGA secure boot failure", "",
         "UBB_FPGA"},
        {"ResourceSelfTestFailed", "IFWI secure boot failure", "", "OAM_0"},
        {"ResourceSelfTestFailed", "VR secure boot failure", "", "OAM_0"},
        {"ResourceSelfTestFailed", "Retimer secure boot failure", "",
         "RETIMER_0"},
        {"ResourceSelfTestFailed", "SMC secure boot failure", "", ""},
        {"ResourceSelfTestFailed", "x Fail to access eRoT API", "", "EROT"},
        {"ResourceSelfTestFailed", "x Retry eRoT API (1/4)", "", "UBB"},
        {"ResourceSelfTestFailed", "self test of OAM", "", "OAM_0"},
        {"ResourceNotFound", "GPU", "OAM_5", "OAM_0"},
        {"ResourceNotFound", "GPU", "OAM5", ""},
        {"ResourceNotFound", "gpu", "OAM_5", ""},
        {"ResourceRetryFailOEM", "OAM_3 module power good", "", "OAM_3"},
        {"ResourceRetryFailOEM", "UBB module power good", "", ""},
        {"ResourceRetryFailOEM", "HSC power good", "", "UBB"},
        {"ResourceRetryFailOEM", "[Secure-Boot] eRoT API", "", "EROT"},
        {"ResourceRetryFailOEM", "[wellnessd] eRoT API", "", "EROT"},
        {"ResourceErrorsDetected", "SPI bus error on UBB_FPGA", "", "UBB_FPGA"},
        {"ResourceErrorsDetected", "SPI bus error on IFWI", "", "OAM_0"},
        {"ResourceErrorsDetected", "SPI bus error on SMC", "",
         "/redfish/v1/Managers/SMC"},
        {"ResourceErrorsDetected", "SPI bus error on smc", "", ""},
        {"ResourceEROTNonFatalErrorsOEM", "", "", "EROT"},
        {"ResourceEROTFatalErrorsOEM", "x y", "", "EROT"},
        {"OAMPowerStatusCritical", "", "", "OAM_0"},
        {"GPUTriggerCTF", "x", "", "OAM_0"},
        {"ResourcePerfChange", "", "",
         "/redfish/v1/Chassis/OAM_0/PCIeDevices/0"},
    });
    // For these ids the message id alone decides. "any text" starts with no sensor prefix that the
    // fallback knows, so UBB cannot have come from there.
    for (const char* id :
         {"TransferFailed", "BundleCheckFailure", "BootFailure",
          "SecureFWUnexpectedRespWarning", "AutoFWCopyFailure",
          "AutomaticRecoveryFailureCritical", "BootwrightUnexpected",
          "LogAlmostFull", "LogFull", "UBBPowerStatusCritical", "TaskAborted",
          "TaskCompletedWarning", "ServiceFailure"})
    {
        expectOrigins({{id, "any text", "", "UBB"}});
    }
}

// The component stands in the first argument for some messages and in the second for others; the
// same table is run through one message of each kind.
TEST_F(ChassisOrigins, ComponentTestOnTheNamedArgument)
{
    // Case and the full name count: "ERoT" gives EROT but "EROT" falls to UBB, and "SMC" and
    // "SMC_FPGA" part ways. Unknown, empty and lower-case names give UBB. The number in "Retimer
    // 3" is not used: the answer is RETIMER_0.
    const std::pair<const char*, const char*> components[] = {
        {"SMC", krv},
        {"SMC_FPGA", "SMC_FPGA"},
        {"UBB_FPGA", "UBB_FPGA"},
        {"ERoT", "EROT"},
        {"EROT", "UBB"},
        {"APCFG", "UBB"},
        {"Bundle", "UBB"},
        {"Bundle AHDR", "UBB"},
        {"RM", "OAM_0"},
        {"IFWI", "OAM_0"},
        {"VR", "OAM_0"},
        {"Retimer 3", "RETIMER_0"},
        {"OAM x", "OAM_0"},
        {"IBC", "UBB"},
        {"", "UBB"},
        {"smc", "UBB"},
    };
    for (const auto& [component, origin] : components)
    {
        // The other argument holds "SMC" as a decoy. Reading the wrong one would answer with the
        // KRV manager, so each row whose origin is not krv catches a swap.
        expectOrigins({{"VerificationFailed", component, "SMC", origin},
                       {"ApplyFailed", "SMC", component, origin}});
    }
    // The other messages of the test, one component each.
    expectOrigins({{"AutomaticRecoveryTriggered", "ERoT", "", "EROT"},
                   {"RevocationFailedOEM", "Retimer", "", "RETIMER_0"},
                   {"FirmwareUpdateFailed", "SMC_FPGA", "", "SMC_FPGA"},
                   {"VerificationFailedOEM", "RM", "", "OAM_0"},
                   {"ActivateFailed", "IBC", "SMC", krv}});
}

// The mapping has no formula to derive it from: buses 2 and 5 share OAM_0, 6 to 11 give OAM_1 to
// OAM_6, and 0 gives OAM_7. The number is compared as text, so "03" is not bus 3 and falls to UBB
// like the unlisted numbers.
TEST_F(ChassisOrigins, I2cBusTable)
{
    const std::pair<const char*, const char*> buses[] = {
        {"3", "SMC_FPGA"}, {"2", "OAM_0"}, {"5", "OAM_0"}, {"6", "OAM_1"},
        {"7", "OAM_2"},    {"8", "OAM_3"}, {"9", "OAM_4"}, {"10", "OAM_5"},
        {"11", "OAM_6"},   {"0", "OAM_7"}, {"12", "UBB"},  {"13", "RETIMER_0"},
        {"14", "UBB"},     {"4", "UBB"},   {"15", "EROT"}, {"1", "UBB"},
        {"16", "UBB"},     {"03", "UBB"},
    };
    for (const auto& [bus, origin] : buses)
    {
        // Kept in a named variable because the row below holds only its c_str() pointer, which has
        // to stay valid while the program runs.
        const std::string text =
            std::string("I2C bus ") + bus + " at slave address 0x40";
        expectOrigins({{"ResourceErrorsDetected", text.c_str(), "", origin}});
    }
    // The number must be followed by more text: "I2C bus 6" at the very end gives UBB, not OAM_1.
    // With two buses the first decides, so 7 before 6 gives OAM_2. Lower case is not recognised as
    // a bus at all and prints nothing.
    expectOrigins({
        {"ResourceErrorsDetected", "failed on I2C bus", "", "UBB"},
        {"ResourceErrorsDetected", "I2C bus 6", "", "UBB"},
        {"ResourceErrorsDetected", "x I2C bus 7 y I2C bus 6 z", "", "OAM_2"},
        {"ResourceErrorsDetected", "i2c bus 6 at", "", ""},
    });
}

// "OAM_3", five characters long, gives OAM_0 whatever the message id. In the fallback on the
// sensor name the index is not copied either: "RETIMER_5_TEMP" gives RETIMER_0. At least one
// character must follow "RETIMER_", and "OAM_3-TEMP" shows that a start of "OAM_" is not enough.
TEST_F(ChassisOrigins, ShortOamArgumentAndTheSensorNameFallback)
{
    expectOrigins({
        {"ResourceStatusChangedCriticalOEM", "OAM_3", "", "OAM_0"},
        {"ResourceErrorsDetected", "OAM_3", "", "OAM_0"},
        {"NotAMessageOfTheTable", "OAM_3", "", "OAM_0"},
        // Six characters: the row runs, then the fallback.
        {"ResourceStatusChangedCriticalOEM", "OAM_3_", "", "OAM_0"},
        {"ResourceErrorsDetectedOEM", "OAM_3_", "", "OAM_0"},
        {"NotAMessageOfTheTable", "RETIMER_5_TEMP", "", "RETIMER_0"},
        {"NotAMessageOfTheTable", "RETIMER_", "", ""},
        {"NotAMessageOfTheTable", "RETIMER_X", "", "RETIMER_0"},
        {"NotAMessageOfTheTable", "OAM 3 TEMP", "", ""},
        {"NotAMessageOfTheTable", "OAM_3-TEMP", "", ""},
        {"NotAMessageOfTheTable", "UBB_FPGA_TEMP", "", "UBB_FPGA"},
        {"NotAMessageOfTheTable", "UBBX", "", "UBB"},
        {"NotAMessageOfTheTable", "IBC_TEMP", "", "UBB"},
        {"NotAMessageOfTheTable", "GPU_2_TEMP", "", "OAM_0"},
        {"NotAMessageOfTheTable", "ubb_temp", "", ""},
        {"NotAMessageOfTheTable", "", "", ""},
        {"ResourceSelfTestFailed", "x secure boot failure", "", ""},
        {"ResourceSelfTestFailed", "OAM_7_TEMP", "", "OAM_0"},
    });
}

// The index is the character at offset 4 for OAM_ and offset 8 for RETIMER_, counted from the
// start of the argument, not from where the name was found. "module power good OAM_" has 'l' at
// offset 4 and gives OAM_l; "IBC_HSC_STATUS_OAM_1" gives OAM_H. The suite's map lists these
// letters for that reason.
TEST_F(ChassisOrigins, IndexCopiesTakeAFixedPlace)
{
    expectOrigins({
        {"ResourceRetryFailOEM", "module power good OAM_", "", "OAM_l"},
        {"ResourceStatusChangedCriticalOEM", "OAM_", "", "OAM_0"},
        {"ResourceStatusChangedCriticalOEM", "RETIMER_VR_STATUS", "",
         "RETIMER_V"},
        {"ResourceStatusChangedCriticalOEM", "IBC_HSC_STATUS_OAM_1", "",
         "OAM_H"},
    });
}

TEST(OriginMapLookup, FourArgumentsExitOneWithoutOutput)
{
    // With the map gone, an attempt to open it would show as error text. Empty output below
    // therefore proves that the argument count is checked first.
    removeMap();
    const auto r = originmap({"TransferFailed", "a", "b", "c"});
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.output, "");
    // A sixth argument is ignored. The missing map is reported but is not a failure: answer still
    // expects status 0, and the empty identifier prints as a blank line.
    EXPECT_EQ(answer({"TransferFailed", "a", "b", "c", "d", "extra"}),
              openError + "\n");
}

// The missing map again serves as a probe: the first call stays silent because it has no origin
// and stops before the lookup. The second gets its origin from the id alone, so it does try to
// open the file.
TEST(OriginMapLookup, EmptyOriginPrintsNothingAndReadsNoMap)
{
    removeMap();
    EXPECT_EQ(answer({"NotAMessageOfTheTable", "no origin", "", "", ""}), "");
    EXPECT_EQ(answer({"TransferFailed", "", "", "", ""}), openError + "\n");
}

TEST(OriginMapLookup, RegistriesAsObjectOrArrayAndTheLastListWins)
{
    // Two registries that answer the same id with different text, so the output names the list
    // that survived.
    const json one = {{"TransferFailed", {{{"trov", "first"}}}}};
    const json two = {{"TransferFailed", {{{"trov", "second"}}}}};
    // A later list replaces an earlier one whole; they are not merged. In the first case "a" is
    // read before "b" although written after it, so "first" wins. Arrays and groups go in document
    // order. The last case shows that groups of a wrong shape are skipped without clearing what
    // was already read.
    const std::pair<json, std::string> cases[] = {
        // Members of an object are read in byte order of their names.
        {mapOfRegistries({{"b", one}, {"a", two}}), "first\n"},
        {mapOfRegistries(json::array({one, two})), "second\n"},
        {mapOfRegistries(json::array({two, one})), "first\n"},
        {{{"EventMatchRules",
           json::array({groupOf({{"x", two}}), groupOf({{"x", one}})})}},
         "first\n"},
        {{{"EventMatchRules", json::array({groupOf({{"x", two}}),
                                           7,
                                           json::object(),
                                           {{"MessageRegistries", 3}}})}},
         "second\n"},
    };
    for (const auto& [map, expected] : cases)
    {
        writeMap(map.dump());
        EXPECT_EQ(answer({"TransferFailed", "", "", "", ""}), expected)
            << map.dump();
    }
}

TEST(OriginMapLookup, EntriesAndTheirPatterns)
{
    // The entries listed for TransferFailed, the arguments to send and the identifier to expect.
    struct Case
    {
        json entries;
        std::vector<std::string> args = {}; // Arg1 .. Arg4
        // Null stands for "lone", the answer of the first case. An empty string is a real
        // expectation: a blank line.
        const char* trov = nullptr;
    };
    // Without pattern lists this entry accepts anything. As a second entry it also turns off the
    // lone-entry rule, so the patterns before it really are tested.
    const json anyTrov = {{"trov", "fallback"}};
    // "hit" means the Arg1 patterns accepted the argument; "fallback" means they refused it and
    // the search went on.
    const auto withArg1 = [&](const json& patterns) {
        return json::array({{{"trov", "hit"}, {"Arg1", patterns}}, anyTrov});
    };
    const Case cases[] = {
        // A lone entry answers without testing.
        {json::array(
            {{{"trov", "lone"}, {"origin", {"/redfish/v1/Chassis/EROT"}}}})},
        {json::array(), {}, ""},
        {withArg1({".*_TEMP_.*"}), {"OAM_3_TEMP_HBM"}, "hit"},
        {withArg1({".*_TEMP_.*"}), {"OAM_3_POWER"}, "fallback"},
        {withArg1({".*"}), {""}, "hit"},
        {withArg1({""}), {""}, "hit"},
        {withArg1({""}), {"x"}, "fallback"},
        {withArg1(json::array()), {"x"}, "hit"},
        {withArg1({"I2C bus .* at slave address 0x.*"}),
         {"I2C bus 6 at slave address 0x40"},
         "hit"},
        {withArg1({"I2C bus .* at slave address 0x.*"}),
         {"I2C bus at slave address 0x"},
         "hit"},
        {withArg1({"I2C bus .* at slave address 0x.*"}),
         {"x I2C bus 6 at slave address 0x40"},
         "fallback"},
        {withArg1({"OAM_.*"}), {"OAM_"}, "hit"},
        {withArg1({"OAM_.*"}), {"OAM_7"}, "hit"},
        {withArg1({"OAM_.*"}), {"oam_7"}, "fallback"},
        {withArg1({".*_STATUS"}), {"IBC_HSC_STATUS"}, "hit"},
        {withArg1({"OAM_.*_TEMP_.*"}), {"OAM_3_TEMP_HBM"}, "fallback"},
        {withArg1({"OAM_.*_TEMP_.*"}), {"OAM_3_TEMP_.*"}, "hit"},
        {withArg1({"AB.*BA"}), {"ABA"}, "fallback"},
        {withArg1({"AB.*BA"}), {"ABBA"}, "hit"},
        {withArg1({"A.B"}), {"AxB"}, "fallback"},
        {withArg1({"A.B"}), {"A.B"}, "hit"},
        {withArg1({"A*"}), {"AAA"}, "fallback"},
        {withArg1({"x", "A?"}), {"A?"}, "hit"},
        {json::array({{{"trov", "hit"}, {"Arg3", {""}}}, anyTrov}),
         {"a", "b", "", "d"},
         "hit"},
        {json::array({{{"trov", "hit"}, {"Arg3", {""}}}, anyTrov}),
         {"a", "b", "c", "d"},
         "fallback"},
        {json::array({{{"trov", "hit"}, {"Arg3", json::array()}}, anyTrov}),
         {"a", "b", "c", "d"},
         "hit"},
        {json::array(
             {{{"trov", "hit"}, {"Arg4", {"d"}}, {"Arg2", {"b"}}}, anyTrov}),
         {"a", "b", "c", "d"},
         "hit"},
        {json::array({{{"trov", "hit"}, {"origin", {".*/UBB"}}}, anyTrov}),
         {},
         "hit"},
        {json::array({{{"trov", "hit"}, {"origin", {".*/OAM_0"}}}, anyTrov}),
         {},
         "fallback"},
        {json::array({{{"origin", {".*"}}}, anyTrov}), {}, ""},
        {json::array({{{"trov", "a"}, {"Arg1", {"x"}}},
                      {{"trov", "b"}, {"Arg1", {"y"}}}}),
         {"z"},
         ""},
    };
    for (const auto& c : cases)
    {
        writeMap(mapOf({{"TransferFailed", c.entries}}).dump());
        auto args = c.args;
        // Fills the missing arguments with empty strings. This has to come before the id is
        // inserted: done after, it would cut the list to the id and three arguments, and the
        // program would exit with 1.
        args.resize(4);
        args.insert(args.begin(), "TransferFailed");
        const std::string trov = c.trov ? c.trov : "lone";
        EXPECT_EQ(answer(args), trov + "\n") << c.entries.dump();
    }
}

// A map that is broken as a whole gives a blank line and status 0; a broken part costs only
// itself, and a usable entry after it still answers.
TEST(OriginMapLookup, MapsThatCannotBeUsedAnswerEmptyWithoutACrash)
{
    const json good = {{"trov", "good"}};
    // The maps are held as text because several are not valid JSON. The empty one also takes
    // another path in loadTrovMap: a file of size 0 is read in blocks instead of mapped. Among the
    // patterns, a bare string for "Arg1" spoils its entry, but in {1, ".*"} only the number is
    // lost and ".*" still matches, hence "bad". With {1} alone nothing can match and "good"
    // answers.
    const std::pair<std::string, std::string> cases[] = {
        {"", "\n"},
        {"not json", "\n"},
        {R"({"EventMatchRules": [)", "\n"},
        {"[]", "\n"},
        {R"({"EventMatchRules": {}})", "\n"},
        {R"({"Rules": []})", "\n"},
        // Ill-formed entries keep their place and never qualify; a lone
        // one still answers at once, with an empty identifier.
        {mapOf({{"TransferFailed", json::array({5})}}).dump(), "\n"},
        {mapOf({{"TransferFailed", json::array({5, good})}}).dump(), "good\n"},
        {mapOf({{"TransferFailed", json::array({{{"trov", 1}}, good})}}).dump(),
         "good\n"},
        {mapOf({{"TransferFailed",
                 json::array({{{"trov", "bad"}, {"Arg1", ".*"}}, good})}})
             .dump(),
         "good\n"},
        {mapOf({{"TransferFailed",
                 json::array({{{"trov", "bad"}, {"Arg1", {1, ".*"}}}, good})}})
             .dump(),
         "bad\n"},
        {mapOf({{"TransferFailed",
                 json::array({{{"trov", "bad"}, {"Arg1", {1}}}, good})}})
             .dump(),
         "good\n"},
        {mapOf({{"TransferFailed", "not a list"}}).dump(), "\n"},
        {mapOfRegistries(
             json::array({7, {{"TransferFailed", json::array({good})}}}))
             .dump(),
         "good\n"},
    };
    for (const auto& [text, expected] : cases)
    {
        writeMap(text);
        EXPECT_EQ(answer({"TransferFailed", "", "", "", ""}), expected) << text;
    }
}

} // namespace
