// vr_config.json reading and the IBC probe, with VR_CONFIG_DIR set on the
// service that runs in this program and the OAM IBCs on the simulated bus 2.

#include "bootwright.hpp"
#include "platform/utils.hpp"
#include "service_under_test.hpp"
#include "vr/vr_inventory.hpp"
#include "vr/vr_runs.hpp"

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace
{

using namespace service_under_test;
using ::testing::HasSubstr;
using ::testing::Not;

// The two fields of a config entry that these tests compare; the defaulted comparison needs both
// to be equal.
struct Vr
{
    unsigned address;
    std::string name;
    bool operator==(const Vr&) const = default;
};

// Lets gtest print a failed list comparison readably, for example IBC@0x58. The stream is put back
// to decimal because hex would otherwise stick for later numbers.
std::ostream& operator<<(std::ostream& os, const Vr& v)
{
    return os << v.name << "@0x" << std::hex << v.address << std::dec;
}

std::vector<Vr> brief(const std::vector<VRConfigEntry>& list)
{
    std::vector<Vr> out;
    for (const auto& e : list)
    {
        out.push_back({e.slaveAddress, e.name});
    }
    return out;
}

// Puts text as the board's vr_config.json (nothing for an empty text).
void boardFile(bool oam, int index, const std::string& dir,
               const std::string& text)
{
    // The whole folder goes, so neither an old file nor a folder of the same name left by another
    // test can be read by mistake.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    if (!text.empty())
    {
        std::ofstream(dir + "/vr_config.json") << text;
    }
    // The listing finds its file through this property, so the folder has to be published on the
    // board's interface before list is called.
    setProperty(vrInfoPath, VRInfoInterfaceName(oam, index), "VR_CONFIG_DIR",
                dir);
}

struct Listing
{
    bool result;
    std::vector<Vr> list;
    std::string out;
};

// Captures stdout around the one call, so out holds just what that call printed. The result is
// taken before the capture ends, and nothing may return in between or the capture would stay open.
Listing list(bool oam, int index)
{
    std::vector<VRConfigEntry> entries;
    ::testing::internal::CaptureStdout();
    const bool result = GetVRAddressList(oam, index, entries);
    return {result, brief(entries), ::testing::internal::GetCapturedStdout()};
}

struct FileCase
{
    const char* what;
    const char* json;
    bool result;
    std::vector<Vr> list;
    // An empty line is a strict demand: the call must print nothing at all, even when it returns
    // false.
    const char* line; // expected in the output; "" for no error line
};

class UbbFile : public ::testing::TestWithParam<FileCase>
{};

TEST_P(UbbFile, GivesTheRecordsItCanUse)
{
    const FileCase& c = GetParam();
    boardFile(false, -1, "/tmp/vr-ubb", c.json);
    const Listing l = list(false, -1);
    EXPECT_EQ(l.result, c.result);
    EXPECT_EQ(l.list, c.list);
    if (*c.line != 0)
    {
        EXPECT_THAT(l.out, HasSubstr(c.line));
    }
    else
    {
        EXPECT_EQ(l.out, "");
    }
}

// Builds one JSON record by joining adjacent literals, so the arguments must be string literals
// and not variables.
#define RECORD(addr, model, name)                                              \
    "{\"SlaveAddress\": \"" addr "\", \"Model\": \"" model                     \
    "\", \"Name\": \"" name "\"}"

// The result is true as soon as one record is usable; bad records are dropped singly and the
// others keep their file order. Of two records with one address the first wins, so 0x40 stays "A"
// and "C" is lost. Addresses are hexadecimal with or without 0x and cut to eight bits: "1A2"
// becomes 0xA2. The last case has 19 hex digits where 64 bits hold 16, so it is refused and not
// cut.
INSTANTIATE_TEST_SUITE_P(
    Cases, UbbFile,
    ::testing::Values(
        FileCase{"duplicates",
                 "{\"VRConfigs\": [" RECORD("0x40", "XDPE", "A") "," RECORD(
                     "41", "XDPE", "B") "," RECORD("0x40", "XDPE", "C") "]}",
                 true,
                 {{0x40, "A"}, {0x41, "B"}},
                 ""},
        FileCase{"low eight bits",
                 "{\"VRConfigs\": [" RECORD("1A2", "TDA", "X") "]}",
                 true,
                 {{0xA2, "X"}},
                 ""},
        FileCase{"UBB IBC is not probed",
                 "{\"VRConfigs\": [" RECORD("0x58", "DELTA", "IBC") "]}",
                 true,
                 {{0x58, "IBC"}},
                 ""},
        FileCase{
            "records without a key",
            "{\"VRConfigs\": [{\"SlaveAddress\": \"0x40\", \"Model\": \"M\"},"
            " 7, " RECORD("0x42", "M", "Z") "]}",
            true,
            {{0x42, "Z"}},
            ""},
        FileCase{
            "all lack Name",
            "{\"VRConfigs\": [{\"SlaveAddress\": \"0x40\", \"Model\": \"M\"}]}",
            false,
            {},
            ""},
        FileCase{"no VRConfigs", "{\"ConfigVersion\": \"1\"}", false, {}, ""},
        FileCase{"no file",
                 "",
                 false,
                 {},
                 "No vr_config.json file found in VR config folder \n"},
        FileCase{"not JSON",
                 "{\"VRConfigs\": [",
                 false,
                 {},
                 "Invalid /tmp/vr-ubb/vr_config.json: "},
        FileCase{"not an object", "[1, 2]", false, {}, "not a JSON object"},
        FileCase{"VRConfigs not an array",
                 "{\"VRConfigs\": 3}",
                 false,
                 {},
                 "\"VRConfigs\" is not an array"},
        FileCase{"non-string value",
                 "{\"VRConfigs\": [{\"SlaveAddress\": 64, \"Model\": \"M\", "
                 "\"Name\": \"N\"}, " RECORD("0x41", "M", "Ok") "]}",
                 true,
                 {{0x41, "Ok"}},
                 "\"SlaveAddress\" is not a string"},
        FileCase{"no hex digits",
                 "{\"VRConfigs\": [" RECORD("zz", "M", "N") "]}",
                 false,
                 {},
                 "is not a hexadecimal address"},
        FileCase{"a prefix alone",
                 "{\"VRConfigs\": [" RECORD("0x", "M", "N") "," RECORD(
                     "0xZZ", "M", "O") "," RECORD("0x4a", "M", "P") "]}",
                 true,
                 {{0x4a, "P"}},
                 "\"SlaveAddress\" 0x is not a hexadecimal address"},
        FileCase{
            "beyond unsigned long",
            "{\"VRConfigs\": [" RECORD("123456789abcdef0123", "M", "N") "]}",
            false,
            {},
            "is not a hexadecimal address"}),
    [](const auto& info) {
        // gtest accepts just letters, digits and underscores in parameter names, so "not JSON"
        // becomes not_JSON. Descriptions must therefore stay distinct after the replacement.
        std::string name = info.param.what;
        for (char& ch : name)
        {
            // The cast matters because isalnum is undefined for a negative char.
            ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        }
        return name;
    });

// Two records, so the probe tests can see that the IBC's address alone may change and that VDD
// beside it is left as it was.
const char* ibcFile = "{\"VRConfigs\": [" RECORD(
    "0x58", "DELTA", "IBC") "," RECORD("0x40", "XDPE", "VDD") "]}";

// "OAM 0 of an old bill of materials: its IBC answers at 0x10 only", with
// the OAM mux enabled and set to OAM 0's channel.
class OldBomOam : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_EQ(run({"ubbsim-ctl", "reg", "set", "3", "0x56", "0x10", "0x02"})
                      .exitCode,
                  0);
        // Writing 0x01 to the mux selects channel 0. It has to follow the register write above,
        // which enables the mux.
        int status = 0;
        ASSERT_TRUE(BusSmbusWriteByte(&status, 2, 0x70, 0x01, false));
    }
};

// The file says 0x58, which does not answer (status 0), while 0x10 does (status 1), so the entry
// comes back as 0x10 and VDD stays at 0x40.
TEST_F(OldBomOam, ProbeMovesTheIbcOnceAndLaterCallsKeepIt)
{
    boardFile(true, 0, "/tmp/vr-oam0", ibcFile);
    setProperty(vrInfoPath, VRInfoInterfaceName(true, 0), "HW_DESIGN", "7");
    Listing first = list(true, 0);
    EXPECT_TRUE(first.result);
    EXPECT_EQ(first.list, (std::vector<Vr>{{0x10, "IBC"}, {0x40, "VDD"}}));
    EXPECT_THAT(first.out, HasSubstr("Testing different I2C address for 0x58 "
                                     "for OAM 0"));
    EXPECT_THAT(first.out,
                HasSubstr("I2C address 0x58 for OAM_0_IBC is not responsive"));
    EXPECT_THAT(first.out, HasSubstr("Assuming its a old BOM, modifying VR "
                                     "address to 0x10"));
    EXPECT_THAT(first.out, HasSubstr("Alternate I2C address 0x10 for OAM_0_IBC "
                                     "is responsive"));
    EXPECT_THAT(first.out, HasSubstr("Testing I2C address 0x58 for OAM_0_IBC. "
                                     "Status 0"));
    EXPECT_THAT(first.out, HasSubstr("Testing I2C address 0x10 for OAM_0_IBC. "
                                     "Status 1"));

    // Nothing is set up again in between: the same list without any "Testing" text shows that the
    // first probe's outcome is kept and the bus is not probed twice.
    Listing again = list(true, 0);
    EXPECT_EQ(again.list, first.list);
    EXPECT_THAT(again.out, Not(HasSubstr("Testing")));
}

// With HW_DESIGN 3 the address 0x58 is returned as the file has it, although just 0x10 would
// answer on this bus. The empty output confirms that no probe ran. A separate OAM index and folder
// keep the outcome apart from the other probe tests.
TEST_F(OldBomOam, OtherDesignsAreNotProbed)
{
    boardFile(true, 1, "/tmp/vr-oam1", ibcFile);
    setProperty(vrInfoPath, VRInfoInterfaceName(true, 1), "HW_DESIGN", "3");
    Listing l = list(true, 1);
    EXPECT_EQ(l.list, (std::vector<Vr>{{0x58, "IBC"}, {0x40, "VDD"}}));
    EXPECT_EQ(l.out, "");
}

TEST_F(OldBomOam, AnIbcThatAnswersNowhereKeepsTheFileAddress)
{
    // OAM 2 is behind channel 0 here too, where nothing answers at 0x1F; the
    // IBC of the old BOM is held silent.
    boardFile(true, 2, "/tmp/vr-oam2", ibcFile);
    setProperty(vrInfoPath, VRInfoInterfaceName(true, 2), "HW_DESIGN", "14");
    // With 0x10 refusing too, the probe has to go through its whole chain, 0x58, then 0x10, then
    // 0x1F, before giving up and returning 0x58.
    ASSERT_EQ(run({"ubbsim-ctl", "fault", "2", "0x10", "nack"}).exitCode, 0);
    Listing l = list(true, 2);
    // Cleared before the checks, so the device answers again for later tests whatever they find.
    run({"ubbsim-ctl", "fault", "2", "0x10", "clear"});
    EXPECT_TRUE(l.result);
    EXPECT_EQ(l.list, (std::vector<Vr>{{0x58, "IBC"}, {0x40, "VDD"}}));
    EXPECT_THAT(l.out,
                HasSubstr("Modifying VR address to second alternate 0x1f"));
    EXPECT_THAT(l.out, HasSubstr("I2C address test failed for OAM_2_IBC"));
    // The search is case-sensitive: the capitalised text must be absent, while the lower-case
    // "second alternate" of the line checked above is expected.
    EXPECT_EQ(l.out.find("Second alternate"), std::string::npos);
}

// A folder where the file should be is skipped with a line, like bad JSON.
TEST(VrAddressList, AFolderNamedVrConfigJsonIsSkipped)
{
    // The empty text leaves the folder without a file, which frees the name for the directory
    // created next.
    boardFile(false, -1, "/tmp/vr-ubb", "");
    std::filesystem::create_directory("/tmp/vr-ubb/vr_config.json");
    const Listing l = list(false, -1);
    EXPECT_FALSE(l.result);
    EXPECT_THAT(l.out, HasSubstr("Invalid /tmp/vr-ubb/vr_config.json: not a "
                                 "regular file"));
    // The version reader meets the same directory and hands back the fallback passed in, "7",
    // without failing.
    EXPECT_EQ(ReadConfigVersion("/tmp/vr-ubb", "7"), "7");
}

// Valid indexes run from 0 to 7, so 8 is the first one outside. No board file is prepared, as the
// index alone must cause the refusal.
TEST(VrAddressList, AnOamIndexOutOfRangeIsRefused)
{
    Listing l = list(true, 8);
    EXPECT_FALSE(l.result);
    EXPECT_THAT(l.out, HasSubstr("no OAM 8"));
}

} // namespace
