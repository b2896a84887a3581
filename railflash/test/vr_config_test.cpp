// vr_config.json as a run visits its records.

#include "vr_config.hpp"

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace
{

using Kind = rf::RecordRead::Kind;

// Declared early because full, just below, calls both during static initialisation. They build
// their data from literals inside the functions, so they depend on no other static object being
// ready.
std::map<std::string, std::string> fields();
std::string recordOf(const std::map<std::string, std::string>& members);
const std::string full = recordOf(fields());

// Parses a file with one record in "Update" mode and hands back what the reader made of it. The
// expectations here do not stop a test, so an empty list falls back to a default RecordRead, whose
// kind is invalid, instead of indexing an empty vector.
rf::RecordRead only(const std::string& record)
{
    auto config =
        rf::parseVrConfig(R"({"VRConfigs": [)" + record + "]}", "Update");
    // This is the error of the whole file. A refused record reports through its own error and
    // still leaves this one empty.
    EXPECT_TRUE(config.error.empty());
    EXPECT_EQ(config.records.size(), 1U);
    return config.records.empty() ? rf::RecordRead{} : config.records[0];
}

TEST(VrConfigRecord, FullRecordIsRead)
{
    auto read = only(full);
    // ASSERT ends the test here on a refusal, since the fields checked below would then hold just
    // their defaults.
    ASSERT_EQ(read.kind, Kind::handle);
    // fields() has no "UpdateEnabled", and a record without that key does not count into the VR
    // index.
    EXPECT_FALSE(read.counted);
    EXPECT_EQ(read.record.slaveAddress, 0x60);
    EXPECT_EQ(read.record.model, "RAA229620");
    EXPECT_EQ(read.record.expectedCrc, 0xDEADBEEFU);
    EXPECT_EQ(read.record.configFile, "vr1.hex");
    EXPECT_EQ(read.record.processor, "OAM");
    EXPECT_EQ(read.record.name, "VDD_CORE");
    EXPECT_FALSE(read.record.updateTypeDefaulted);
}

// One row of the table below. The error is compared as a whole string, so a change of wording in
// the reader must be repeated here. The name becomes part of the test name and has to be unique
// and made of letters and digits.
struct RecordCase
{
    const char* name;
    std::string record;
    Kind kind;
    std::string error;
};

class VrConfigRecords : public ::testing::TestWithParam<RecordCase>
{};

// The values are raw JSON, so text carries its own quotes. That lets a case put a number or a
// boolean where the reader wants a string.
std::map<std::string, std::string> fields()
{
    return {{"SlaveAddress", "\"0x60\""}, {"Model", "\"RAA229620\""},
            {"CRC", "\"0xDEADBEEF\""},    {"ConfigFile", "\"vr1.hex\""},
            {"Processor", "\"OAM\""},     {"Name", "\"VDD_CORE\""},
            {"UpdateType", "\"CONFIG\""}};
}

// A record as JSON text from member names and JSON values.
std::string recordOf(const std::map<std::string, std::string>& members)
{
    std::string text = "{";
    for (const auto& [key, value] : members)
    {
        // The text starts as "{" with size 1, so the first member gets no comma and each later one
        // does. The map sorts its keys, giving {"CRC": "0xDEADBEEF", "ConfigFile": "vr1.hex", and
        // so on; the reader looks members up by key, so this order does not matter.
        text += (text.size() > 1 ? ", \"" : "\"") + key + "\": " + value;
    }
    return text + "}";
}

// Works on a fresh copy from fields(). A misspelt key would erase nothing and yield the full
// record, so the case would then fail on its kind.
std::string without(const std::string& key)
{
    auto members = fields();
    members.erase(key);
    return recordOf(members);
}

// Replaces the member or adds it when fields() lacks it, as with "UpdateEnabled". The json
// argument is pasted unquoted, so a string needs its quotes inside.
std::string with(const std::string& key, const std::string& json)
{
    auto members = fields();
    members[key] = json;
    return recordOf(members);
}

TEST_P(VrConfigRecords, EndTheRunWithTheirLine)
{
    const RecordCase& c = GetParam();
    auto read = only(c.record);
    EXPECT_EQ(read.kind, c.kind);
    EXPECT_EQ(read.error, c.error);
}

// Each row changes one thing, so the error shows which check fired. A bare 42 shares the line of a
// missing address. The CRC 0x100000000 is one above the largest 32-bit value. The "Disabled" row
// holds no other key, which proves that the skip is decided before required members are looked
// for.
INSTANTIATE_TEST_SUITE_P(
    Records, VrConfigRecords,
    ::testing::Values(
        RecordCase{"NotAnObject", "42", Kind::invalid,
                   "Json file doesnt have Slave Address.Updateaborted."},
        RecordCase{"NoSlaveAddress", without("SlaveAddress"), Kind::invalid,
                   "Json file doesnt have Slave Address.Updateaborted."},
        RecordCase{"NoModel", without("Model"), Kind::invalid,
                   "Json file doesnt have Model Number.Updateaborted."},
        RecordCase{"NoCrc", without("CRC"), Kind::invalid,
                   "Json file doesnt have CRC value.Updateaborted."},
        RecordCase{"NoConfigFile", without("ConfigFile"), Kind::invalid,
                   "Json file doesnt have ConfigFile details.Updateaborted."},
        RecordCase{"NoProcessor", without("Processor"), Kind::invalid,
                   "Processor type doesn't match. Please enter UBB or OAM in "
                   "the config file"},
        RecordCase{"NoName", without("Name"), Kind::invalid,
                   "Json file doesnt have Name.Updateaborted"},
        RecordCase{"AddressNotText", with("SlaveAddress", "96"), Kind::invalid,
                   "Json file has an invalid SlaveAddress value.Update "
                   "aborted."},
        RecordCase{"AddressNotHex", with("SlaveAddress", "\"zz\""),
                   Kind::invalid,
                   "Json file has an invalid SlaveAddress value.Update "
                   "aborted."},
        RecordCase{"CrcOver32Bits", with("CRC", "\"0x100000000\""),
                   Kind::invalid,
                   "Json file has an invalid CRC value.Update aborted."},
        RecordCase{"ConfigFileLeavesFolder",
                   with("ConfigFile", "\"../../etc/shadow\""), Kind::invalid,
                   "ConfigFile '../../etc/shadow' is not a file name inside "
                   "the VR config folder.Update aborted."},
        RecordCase{"ConfigFileInSubfolder", with("ConfigFile", "\"a/b.hex\""),
                   Kind::invalid,
                   "ConfigFile 'a/b.hex' is not a file name inside the VR "
                   "config folder.Update aborted."},
        RecordCase{"Disabled", R"({"UpdateEnabled": "false"})", Kind::skip, ""},
        RecordCase{"EnabledNotText", with("UpdateEnabled", "true"),
                   Kind::invalid,
                   "Json file has an invalid UpdateEnabled value.Update "
                   "aborted."}),
    [](const auto& info) { return std::string(info.param.name); });

// An address without digits or outside the 7-bit device range would send
// traffic to the general call or a reserved address.
TEST(VrConfigRecord, SlaveAddressMustBeADeviceAddress)
{
    // An expected -1 means refusal. 0x03 and 0x77 are the accepted ends, with 0x02 and 0x78 just
    // outside them. "60" shows that the prefix is optional and the digits are still hex. "0x10060"
    // would turn into 0x60 if it were cut to 16 bits before the range check.
    const std::pair<const char*, int> cases[] = {
        {"0x03", 0x03}, {"0x77", 0x77}, {"60", 0x60},    {"0x", -1},
        {"0xZZ", -1},   {"", -1},       {"0x02", -1},    {"0x00", -1},
        {"0x78", -1},   {"0x7F", -1},   {"0x10060", -1},
    };
    for (const auto& [text, address] : cases)
    {
        auto read = only(with("SlaveAddress", "\"" + std::string(text) + "\""));
        if (address < 0)
        {
            // The text is streamed into each expectation because all inputs share one test, and a
            // failure would otherwise not say which one caused it.
            EXPECT_EQ(read.kind, Kind::invalid) << text;
            EXPECT_EQ(read.error, "Json file has an invalid SlaveAddress "
                                  "value.Update aborted.")
                << text;
        }
        else
        {
            EXPECT_EQ(read.kind, Kind::handle) << text;
            EXPECT_EQ(read.record.slaveAddress, address) << text;
        }
    }
}

// The default must survive a refusal, because the run logs it before the error of a later key.
TEST(VrConfigRecord, AbsentTypeDefaultsAndIsKeptWithALaterError)
{
    auto noType = only(without("UpdateType"));
    EXPECT_TRUE(noType.record.updateTypeDefaulted);
    EXPECT_EQ(noType.record.updateType, "CONFIG");
    // Both keys are read after "UpdateType", so the reader already knows that the type is absent
    // when it refuses the record.
    for (const char* later : {"Processor", "Name"})
    {
        auto members = fields();
        members.erase("UpdateType");
        members.erase(later);
        auto read = only(recordOf(members));
        EXPECT_EQ(read.kind, Kind::invalid) << later;
        EXPECT_TRUE(read.record.updateTypeDefaulted) << later;
    }
    // A key before "UpdateType" fails first: no default line.
    auto members = fields();
    members.erase("UpdateType");
    members.erase("Model");
    EXPECT_FALSE(only(recordOf(members)).record.updateTypeDefaulted);
}

// Each refusal names the reader's own line, not one shared line.
TEST(VrConfigRecord, ErrorsCarryTheirOwnSourceLine)
{
    auto noModel = only(without("Model"));
    auto noName = only(without("Name"));
    // The place must lie in the reader. The name of this test file does not contain
    // "vr_config.cpp", so a place taken here would fail the check.
    EXPECT_NE(std::string(noModel.errorAt.file).find("vr_config.cpp"),
              std::string::npos);
    EXPECT_NE(noModel.errorAt.line, 0u);
    // Two different missing keys are refused by two different calls, so equal lines would mean
    // that the place was taken inside a shared helper.
    EXPECT_NE(noModel.errorAt.line, noName.errorAt.line);
}

// Just the text "false" disables a record. Any other string, even "yes", lets it go on and counts
// it, while an absent key lets it go on uncounted.
TEST(VrConfigRecord, UpdateEnabledOtherThanFalseCounts)
{
    EXPECT_TRUE(only(with("UpdateEnabled", "\"true\"")).counted);
    EXPECT_TRUE(only(with("UpdateEnabled", "\"yes\"")).counted);
    EXPECT_FALSE(only(full).counted);
}

TEST(VrConfigFile, UnusableFilesAreErrors)
{
    // Three layers fail in turn: text that does not parse, a root that is no object, and a
    // "VRConfigs" that is no array.
    EXPECT_FALSE(rf::parseVrConfig("{", "Update").error.empty());
    EXPECT_FALSE(rf::parseVrConfig("[]", "Update").error.empty());
    EXPECT_FALSE(
        rf::parseVrConfig(R"({"VRConfigs": {}})", "Update").error.empty());
    // A missing "VRConfigs" is not an error; it gives a run without records.
    auto none = rf::parseVrConfig(R"({"ConfigVersion": "1"})", "Update");
    EXPECT_TRUE(none.error.empty());
    EXPECT_TRUE(none.records.empty());
}

TEST(VrConfigFile, RecordsStopAtTheFirstBadOne)
{
    // The good record after the empty one must not show up: three go in, two come out, and the
    // refused one is the last. The other mode word shows that the error text takes it from the
    // caller.
    auto config = rf::parseVrConfig(std::string(R"({"VRConfigs": [)") + full +
                                        ", {}, " + full + "]}",
                                    "Read remaining write cycles");
    ASSERT_EQ(config.records.size(), 2U);
    EXPECT_EQ(config.records[0].kind, Kind::handle);
    EXPECT_EQ(config.records[1].kind, Kind::invalid);
    EXPECT_EQ(config.records[1].error,
              "Json file doesnt have Slave Address.Read remaining write "
              "cyclesaborted.");
}

} // namespace
