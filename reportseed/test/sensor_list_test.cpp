// The sensor list of the configuration files and the names it gives each
// sensor, without a board.

#include "report_metrics.hpp"
#include "sensor_config.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace
{

using namespace reportseed;

// One configuration file of a test, in a folder of its own.
class ConfigFile
{
  public:
    // Writes the text to a new folder of its own. The path is valid for the lifetime of the
    // object, because the destructor removes the folder.
    explicit ConfigFile(const std::string& text)
    {
        // Has to be a writable array: mkdtemp() replaces the six X characters in place and returns
        // a pointer into it, which folder_ then copies.
        char dir[] = "/tmp/reportseed-config.XXXXXX";
        folder_ = ::mkdtemp(dir);
        path_ = folder_ + "/config.json";
        std::ofstream(path_) << text;
    }
    ~ConfigFile()
    {
        std::filesystem::remove_all(folder_);
    }
    const std::string& path() const
    {
        return path_;
    }

  private:
    std::string folder_;
    std::string path_;
};

struct Built
{
    std::vector<SensorEntry> list;
    std::string output;
};

// Runs buildSensorList() on one text and returns the sensors along with what was logged to
// standard output. The temporary file lives until the function returns, so it is there while the
// list is built.
Built build(const std::string& text, ConfigType type)
{
    ConfigFile file(text);
    Built b;
    ::testing::internal::CaptureStdout();
    buildSensorList(b.list, file.path(), type);
    // Ends the capture as well as returning the text. GoogleTest allows one capture at a time, so
    // the two calls must stay paired.
    b.output = ::testing::internal::GetCapturedStdout();
    return b;
}

// Keeps order and duplicates, so comparing the result checks the sequence too.
std::vector<std::string> names(const std::vector<SensorEntry>& list)
{
    std::vector<std::string> out;
    for (const auto& s : list)
    {
        out.push_back(s.name);
    }
    return out;
}

// The names one OAM key expands to, OAM_0_ to OAM_7_ before the rest, in ascending order.
std::vector<std::string> eightOams(const std::string& rest)
{
    std::vector<std::string> out;
    for (int i = 0; i < 8; ++i)
    {
        out.push_back("OAM_" + std::to_string(i) + "_" + rest);
    }
    return out;
}

// A key of the OAM file becomes eight sensors. The text lists TEMP first, yet CURRENT comes out
// first. Both keys belong to the rail 085_HBM_VR, which gets one set of status sensors, not two.
TEST(OamFile, KeysInByteOrderThenTheRailStatusSensors)
{
    const auto b = build(R"({"085_HBM_VR_TEMP": {"Subdir": "temperature/"},
                             "085_HBM_VR_CURRENT": {"Subdir": "current/"}})",
                         ConfigType::OAM);
    std::vector<std::string> expected = eightOams("085_HBM_VR_CURRENT");
    for (const auto& part : {"085_HBM_VR_TEMP", "085_HBM_VR_STATUS"})
    {
        const auto more = eightOams(part);
        expected.insert(expected.end(), more.begin(), more.end());
    }
    EXPECT_EQ(names(b.list), expected);
    EXPECT_EQ(b.list[0].objectPath,
              "/xyz/openbmc_project/sensors/current/OAM_0_085_HBM_VR_CURRENT");
    // Three groups of eight make 24 entries: 0 to 7 current, 8 to 15 temperature, 16 to 23 status.
    // Index 23 is thus the status sensor of OAM_7.
    EXPECT_EQ(b.list[23], (SensorEntry{"OAM_7_085_HBM_VR_STATUS",
                                       "/xyz/openbmc_project/sensors/status/"
                                       "OAM_7_085_HBM_VR_STATUS",
                                       ConfigType::OAM,
                                       "/redfish/v1/Chassis/OAM_7/Sensors/"
                                       "OAM_7_085_HBM_VR_STATUS/Reading"}));
    // A well-formed file logs nothing.
    EXPECT_EQ(b.output, "");
}

TEST(OamFile, RailNamesFromTheTempCurrentAndVoltageKeys)
{
    // A rail is what stands before a final _TEMP, _CURRENT or _VOLTAGE, if that is not empty.
    // Several keys of a rail give one name. The result is sorted by rail, not by key: AB_TEMP
    // sorts before A_TEMP, because B comes before the underscore, but the rails come out as A, AB.
    // The values are plain numbers, as only the keys matter here.
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {R"({"A_TEMP": 1, "AB_TEMP": 1})", {"A", "AB"}},
        {R"({"_TEMP": 1, "X_VOLT": 1, "CURRENT": 1, "VOLTAGE": 1})", {}},
        {R"({"R_VOLTAGE": 1, "R_CURRENT": 1, "R_TEMP": 1})", {"R"}},
        {R"({"B_CURRENT": 1, "A_VOLTAGE": 1, "TEMP_X": 1})", {"A", "B"}},
        {"[]", {}},
    };
    for (const auto& [text, rails] : cases)
    {
        EXPECT_EQ(getStatusRailNames(nlohmann::json::parse(text)), rails)
            << text;
    }
}

// Feeds the same keys to three file types. Names whose OAM or GPU index is 8 or 9 are dropped from
// each, while index 0, index 7 and names without an index stay.
TEST(BoardFiles, OamIndexFilterOfUbbCommonAndRetimerKeys)
{
    const std::pair<ConfigType, std::vector<std::string>> keptOf[] = {
        {ConfigType::UBB,
         {"GPU_WARMEST_MEMORY_TEMP", "IBC_TEMP", "UBB_TEMP_OAM0",
          "UBB_TEMP_OAM7_X"}},
        {ConfigType::COMMON,
         {"GPU_WARMEST_MEMORY_TEMP", "IBC_TEMP", "UBB_TEMP_OAM0",
          "UBB_TEMP_OAM7_X"}},
        {ConfigType::RETIMER,
         {"GPU_WARMEST_MEMORY_TEMP", "IBC_TEMP", "RETIMER_007_TEMP",
          "RETIMER_4_5_0V9_VR_TEMP", "RETIMER_MAX_TEMP", "UBB_TEMP_OAM0",
          "UBB_TEMP_OAM7_X"}},
    };
    // The long digit runs probe the retimer filter. Leading zeros make no difference: 007 stays,
    // and the zero-padded 12 goes just as the plain 12 does. The row of nines is too large for a
    // 64-bit integer and must be dropped without an error.
    const std::string text = R"({
        "UBB_TEMP_OAM8": {"Subdir": "temperature/"},
        "UBB_TEMP_OAM9_X": {"Subdir": "temperature/"},
        "UBB_TEMP_OAM0": {"Subdir": "temperature/"},
        "UBB_TEMP_OAM7_X": {"Subdir": "temperature/"},
        "IBC_TEMP": {"Subdir": "temperature/"},
        "GPU_WARMEST_MEMORY_TEMP": {"Subdir": "temperature/"},
        "GPU_8_TEMP": {"Subdir": "temperature/"},
        "RETIMER_12_TEMP": {"Subdir": "temperature/"},
        "RETIMER_000000000000000000000012_TEMP": {"Subdir": "temperature/"},
        "RETIMER_99999999999999999999999999_TEMP": {"Subdir": "temperature/"},
        "RETIMER_007_TEMP": {"Subdir": "temperature/"},
        "RETIMER_MAX_TEMP": {"Subdir": "temperature/"},
        "RETIMER_4_5_0V9_VR_TEMP": {"Subdir": "temperature/"}})";
    for (const auto& [type, kept] : keptOf)
    {
        auto expected = kept;
        if (type != ConfigType::RETIMER)
        {
            // Only the retimer file drops long digit runs.
            expected = {"GPU_WARMEST_MEMORY_TEMP",
                        "IBC_TEMP",
                        "RETIMER_000000000000000000000012_TEMP",
                        "RETIMER_007_TEMP",
                        "RETIMER_12_TEMP",
                        "RETIMER_4_5_0V9_VR_TEMP",
                        "RETIMER_99999999999999999999999999_TEMP",
                        "RETIMER_MAX_TEMP",
                        "UBB_TEMP_OAM0",
                        "UBB_TEMP_OAM7_X"};
        }
        const auto b = build(text, type);
        // The keys are written unsorted, so this also checks that the list comes out in byte
        // order.
        EXPECT_EQ(names(b.list), expected) << static_cast<int>(type);
        for (const auto& s : b.list)
        {
            // The type is that of the file, not something read from the name: IBC_TEMP in the
            // retimer file is a RETIMER entry.
            EXPECT_EQ(s.type, type);
        }
    }
}

// Separates two kinds of damage. A member of the wrong shape is skipped and its neighbours stay; a
// text that is not valid JSON, or not an object, gives no sensors at all.
TEST(BoardFiles, ShapesTheFormatDoesNotAllowAreSkippedAlone)
{
    struct Case
    {
        const char* text;
        std::vector<std::string> kept;
        // Parts of the expected output. An empty list means that nothing may be logged.
        std::vector<std::string> lines;
    };
    // An empty array passes silently like an empty object, while an array with content is
    // reported. The last two texts show that a trailing comma and a comment after the object both
    // count as parse errors.
    const Case cases[] = {
        {"{}", {}, {}},
        {"[]", {}, {}},
        {R"([{"A_TEMP": {"Subdir": "temperature/"}}])",
         {},
         {"[ERROR \"sensor_config.cpp\":", " holds no JSON object. Skipped."}},
        {"42", {}, {" holds no JSON object. Skipped."}},
        {R"({"A_TEMP": "temperature/", "B_TEMP": {"Subdir": "temperature/"}})",
         {"B_TEMP"},
         {"Sensor A_TEMP of ", " has no string Subdir. Skipped."}},
        {R"({"A_TEMP": {"Subdir": 3}, "B_TEMP": {"Subdir": "temperature/"},
             "C_TEMP": {}})",
         {"B_TEMP"},
         {"Sensor A_TEMP of ", "Sensor C_TEMP of "}},
        {R"({"A_TEMP": {"Subdir": "temperature"},
             "B_TEMP": {"Subdir": "power/"}})",
         {"B_TEMP"},
         {"Invalid subdir temperature. Cannot get dbus object path."}},
        {R"({"A_TEMP": {"Subdir": "temperature/"},})",
         {},
         {"config readings JSON parser failure. FILENAME = "}},
        {R"({"A_TEMP": {"Subdir": "temperature/"}} /* note */)",
         {},
         {"config readings JSON parser failure. FILENAME = "}},
    };
    for (const auto& c : cases)
    {
        const auto b = build(c.text, ConfigType::UBB);
        EXPECT_EQ(names(b.list), c.kept) << c.text;
        for (const auto& line : c.lines)
        {
            EXPECT_NE(b.output.find(line), std::string::npos) << c.text << "\n"
                                                              << b.output;
        }
        if (c.lines.empty())
        {
            EXPECT_EQ(b.output, "") << c.text;
        }
    }
}

// A file that cannot be found is logged and leaves the list as it was; the call returns normally,
// so the other files can still be read.
TEST(BoardFiles, MissingFileContributesNothing)
{
    std::vector<SensorEntry> list;
    ::testing::internal::CaptureStdout();
    buildSensorList(list, "/nonexistent/config.json", ConfigType::COMMON);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(list.empty());
    EXPECT_NE(out.find("[ERROR "), std::string::npos);
    EXPECT_NE(out.find("] config JSON file not found.\n"), std::string::npos);
}

TEST(SensorNames, RedfishUriChassis)
{
    // A GPU maps to the OAM of the same number, and a GPU or RETIMER name without a number falls
    // back to 0. UBB_FPGA is a chassis only when more text follows it. OAM_TEMP has no number and
    // gives an empty chassis, so its URI has two slashes in a row. In X12_OAM_3 the start of the
    // name decides, not the OAM further on.
    const std::pair<const char*, const char*> cases[] = {
        {"OAM_0_085_HBM_VR_TEMP", "OAM_0"},
        {"GPU_2_MEMORY_TEMP", "OAM_2"},
        {"GPU_WARMEST_MEMORY_TEMP", "OAM_0"},
        {"RETIMER_4_5_0V9_VR_TEMP", "RETIMER_4"},
        {"RETIMER_MAX_TEMP", "RETIMER_0"},
        {"IBC_TEMP", "UBB"},
        {"OAM_TEMP", ""},
        {"UBB_FPGA_TEMP", "UBB_FPGA"},
        {"UBB_FPGA", "UBB"},
        {"X12_OAM_3", "X12"},
    };
    for (const auto& [name, chassis] : cases)
    {
        EXPECT_EQ(getRedfishUri(name), std::string("/redfish/v1/Chassis/") +
                                           chassis + "/Sensors/" + name +
                                           "/Reading");
    }
    // The prefix is the text before the first underscore, and empty if there is none.
    EXPECT_EQ(getNamePrefix("085_HBM_VR"), "085");
    EXPECT_EQ(getNamePrefix("HBM"), "");
    // Takes the first run of digits as text and ignores later ones.
    EXPECT_EQ(getFirstNumber("A12B3"), "12");
    EXPECT_EQ(getFirstNumber("AB"), "");
}

TEST(SensorNames, IndexesAndTheOamList)
{
    // Indexes are read from one place in the name and end at the first part that is not a lone
    // digit: 0V9 and 04 do not count, and in GPU_8_TEMP_3 the 3 comes too late. A name may have
    // two indexes or none.
    const std::pair<const char*, std::vector<int>> cases[] = {
        {"RETIMER_4_5_0V9_VR_TEMP", {4, 5}},
        {"OAM_0_04_HBM_B_VR_TEMP", {0}},
        {"GPU_8_9_TEMP", {8, 9}},
        {"GPU_8_TEMP_3", {8}},
        {"UBB_TEMP_OAM9_1_X", {9}},
        {"UBB_TEMP_OAM", {}},
        {"IBC_TEMP_1_", {}},
    };
    for (const auto& [name, indexes] : cases)
    {
        EXPECT_EQ(getSensorIndexes(name), indexes) << name;
    }
    // One index from 0 to 7 is enough: 8 and 9 are both outside, but in GPU_9_1_TEMP the 1 lets
    // the name through.
    EXPECT_FALSE(isInOamList("GPU_8_9_TEMP"));
    EXPECT_TRUE(isInOamList("GPU_9_1_TEMP"));
    EXPECT_TRUE(isInOamList("RETIMER_12_TEMP"));
}

TEST(SensorNames, ObjectPathOfEachKind)
{
    // For a known kind the path is the fixed prefix, the kind with its slash, and the name.
    for (const std::string kind : {"temperature/", "power/", "current/",
                                   "voltage/", "status/", "utilization/"})
    {
        EXPECT_EQ(buildSensorPath("X", kind),
                  "/xyz/openbmc_project/sensors/" + kind + "X");
    }
    // The kind has to match exactly, with its case and a single closing slash. The empty path
    // marks a sensor that has to be skipped.
    for (const std::string kind : {"", "temperature", "Power/", "status//"})
    {
        EXPECT_EQ(buildSensorPath("X", kind), "") << kind;
    }
}

TEST(ConfigFiles, FolderAndNameJoinedAsText)
{
    // The folder is put in front as plain text. An empty one gives a path in the root directory,
    // and a closing slash is kept, so "/d/" leads to two slashes.
    EXPECT_EQ(configFilePath(ConfigType::OAM, ""), "/oam_vorel_config.json");
    EXPECT_EQ(configFilePath(ConfigType::UBB, ""),
              "/ubb_vorel_config_QZ750.json");
    EXPECT_EQ(configFilePath(ConfigType::OAM, "/d/"),
              "/d//oam_vorel_config.json");
    // The common and the retimer file have fixed paths, so the folder has no effect.
    EXPECT_EQ(configFilePath(ConfigType::COMMON, "/d"),
              "/var/lib/bootwright/common_vorel_config.json");
    EXPECT_EQ(configFilePath(ConfigType::RETIMER, "/d"),
              "/etc/retimerMon/retimer_config.json");
    // A value outside the four types gives an empty path.
    EXPECT_EQ(configFilePath(static_cast<ConfigType>(4), "/d"), "");
}

// The path and the URI are made up and differ from each other, so a mix-up of the two fields would
// show in the comparison.
SensorEntry sensor(const std::string& name, ConfigType type)
{
    return {name, "/p/" + name, type, "/u/" + name};
}

// Selection goes by sensor name and file type. The entries include near misses, which show where a
// rule ends.
TEST(ReportMetrics, EachReportTakesItsSensors)
{
    using T = ConfigType;
    // The numbers at the end are the indexes used in the cases below. UBB_Temp tests upper and
    // lower case, the two HOTTEMPS test duplicates, and GPU_MEMORY and MEMORY_GPU differ in file
    // type and word order.
    const std::vector<SensorEntry> list{
        sensor("GPU_0_MEMORY_TEMP", T::COMMON), // 0
        sensor("GPU_0_TEMP", T::COMMON),        // 1
        sensor("IBC_TEMP", T::UBB),             // 2
        sensor("OAM_1_VR_TEMP", T::OAM),        // 3
        sensor("OAM_1_VR_STATUS", T::OAM),      // 4
        sensor("OAM_1_VR_POWER", T::OAM),       // 5
        sensor("UBB_POWER", T::UBB),            // 6
        sensor("UBB_Temp", T::UBB),             // 7
        sensor("UBB_INLET", T::COMMON),         // 8
        sensor("RETIMER_1_TEMP", T::RETIMER),   // 9
        sensor("IBC_STATUS", T::RETIMER),       // 10
        sensor("GPU_MEMORY", T::OAM),           // 11
        sensor("HOTTEMPS", T::UBB),             // 12
        sensor("HOTTEMPS", T::UBB),             // 13
        sensor("MEMORY_GPU", T::COMMON),        // 14
    };
    // MEMORY_GPU from the common file is a memory sensor, GPU_MEMORY from the OAM file is not.
    // IBC_TEMP and IBC_STATUS go to two reports. UBB_Temp fails on its case, and OAM_1_VR_POWER
    // goes to "All" alone. Both HOTTEMPS are kept. An id with other case or a trailing space
    // selects nothing.
    const std::pair<std::string, std::vector<size_t>> cases[] = {
        {"OAM_MemoryMetrics_0", {0, 14}},
        {"OAM_ProcessorMetrics_0", {1, 2, 3, 4, 10}},
        {"PlatformSensorsMetrics_0", {2, 6, 8, 9, 10, 12, 13}},
        {"All", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
        {"all", {}},
        {"OAM_MemoryMetrics_0 ", {}},
    };
    for (const auto& [id, taken] : cases)
    {
        std::vector<ReportMetric> expected;
        for (const size_t i : taken)
        {
            // The expected metrics follow the order of the list, with the two text fields the same
            // for every sensor.
            expected.push_back({list[i].objectPath, "SINGLE",
                                "Platform_Sensor_reading", list[i].redfishUri});
        }
        EXPECT_EQ(selectReportMetrics(id, list), expected) << id;
        // Without sensors each id, "All" included, gives an empty selection.
        EXPECT_TRUE(selectReportMetrics(id, {}).empty());
    }
}

} // namespace
