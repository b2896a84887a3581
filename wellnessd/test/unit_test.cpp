// The pure rules of wellnessd: its path tables, the texts it parses and the
// verdicts it derives from them.

#include "identify-OAM-service.hpp"
#include "parsing.hpp"
#include "state.hpp"
#include "testing/settings_access_cases.hpp"
#include "vnic.hpp"

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

namespace
{

using namespace wellnessd;

// Ends in a slash, so the tables below hold paths relative to it.
const std::string root = "/xyz/openbmc_project/sensors/";

TEST(PathTables, VrStatusObjectsOfEachOam)
{
    // The order is part of the check: entry i here is compared with path i of every OAM.
    const char* const rails[] = {"04_HBM_B_VR",    "04_HBM_D_VR",
                                 "085_HBM_VR",     "085_USR_VR",
                                 "11_E32_VR",      "11_HBM_B_VR",
                                 "11_HBM_D_VR",    "GPUIO_A_VR",
                                 "GPUIO_C_VR",     "IBC",
                                 "IBC_2",          "VDD18_VR",
                                 "VDDCR_SOC_A_VR", "VDDCR_SOC_C_VR",
                                 "VDDCR_VDD0_VR",  "VDDCR_VDD1_VR",
                                 "VDDCR_VDD2_VR",  "VDDCR_VDD3_VR"};
    for (unsigned n = 0; n < oamCount; ++n)
    {
        const auto paths = statusPathsOf(n);
        // Fatal on a mismatch, because the loop indexes rails by i and a longer list would read
        // past its 18 entries.
        ASSERT_EQ(18U, paths.size());
        for (size_t i = 0; i < paths.size(); ++i)
        {
            EXPECT_EQ(root + "status/OAM_" + std::to_string(n) + "_" +
                          rails[i] + "_STATUS",
                      paths[i]);
        }
        // The shared state must hold the same list under the same OAM index, in the same order.
        EXPECT_EQ(paths, state().oamHealth[n].statusPaths);
    }
}

TEST(PathTables, SensorObjectsOfOam5)
{
    // OAM 5: pair 4_5, quad 4_5_6_7; the list as written out.
    const std::vector<std::string> expected = {
        "voltage/OAM_4_5_6_7_3V3_VR_VOLTAGE",
        "status/OAM_4_5_6_7_3V3_VR_STATUS",
        "status/OAM_4_5_HSC_STATUS",
        "voltage/OAM_4_5_HSC_VOLTAGE",
        "current/OAM_4_5_HSC_CURRENT",
        "temperature/OAM_4_5_HSC_TEMP",
        "temperature/OAM_4_5_6_7_3V3_VR_TEMP",
        "current/OAM_4_5_6_7_3V3_VR_CURRENT",
        "power/GPU_TOTAL_POWER",
        "power/GPU_5_POWER",
        "voltage/OAM_5_VDDCR_VDD2_VR_VOLTAGE",
        "voltage/OAM_5_085_HBM_VR_VOLTAGE",
        "voltage/OAM_5_04_HBM_D_VR_VOLTAGE",
        "voltage/OAM_5_VDDCR_SOC_A_VR_VOLTAGE",
        "voltage/OAM_5_VDDCR_SOC_C_VR_VOLTAGE",
        "voltage/OAM_5_GPUIO_C_VR_VOLTAGE",
        "voltage/OAM_5_11_HBM_B_VR_VOLTAGE",
        "voltage/OAM_5_VDDCR_VDD0_VR_VOLTAGE",
        "voltage/OAM_5_VDDCR_VDD1_VR_VOLTAGE",
        "voltage/OAM_5_04_HBM_B_VR_VOLTAGE",
        "voltage/OAM_5_085_USR_VR_VOLTAGE",
        "voltage/OAM_5_11_HBM_D_VR_VOLTAGE",
        "voltage/OAM_5_IBC_VOLTAGE",
        "voltage/OAM_5_IBC_2_VOLTAGE",
        "voltage/OAM_5_GPUIO_A_VR_VOLTAGE",
        "voltage/OAM_5_VDD18_VR_VOLTAGE",
        "voltage/OAM_5_11_E32_VR_VOLTAGE",
        "temperature/GPU_WARMEST_HSC_TEMP",
        "temperature/OAM_5_085_USR_VR_TEMP",
        "temperature/OAM_5_VDD18_VR_TEMP",
        "temperature/OAM_5_11_HBM_D_VR_TEMP",
        "temperature/OAM_5_VDDCR_VDD3_VR_TEMP",
        "temperature/OAM_5_085_HBM_VR_TEMP",
        "temperature/OAM_5_11_HBM_B_VR_TEMP",
        "temperature/OAM_5_VDDCR_VDD2_VR_TEMP",
        "temperature/OAM_5_IBC_TEMP",
        "temperature/OAM_5_IBC_2_TEMP",
        "temperature/OAM_5_VDDCR_VDD0_VR_TEMP",
        "temperature/OAM_5_VDDCR_SOC_A_VR_TEMP",
        "temperature/OAM_5_VDDCR_SOC_C_VR_TEMP",
        "temperature/OAM_5_GPUIO_A_VR_TEMP",
        "temperature/GPU_WARMEST_DIE_TEMP",
        "temperature/OAM_5_04_HBM_D_VR_TEMP",
        "temperature/GPU_WARMEST_MEMORY_TEMP",
        "temperature/OAM_5_GPUIO_C_VR_TEMP",
        "temperature/OAM_5_11_E32_VR_TEMP",
        "temperature/GPU_5_DIE_TEMP",
        "temperature/OAM_5_04_HBM_B_VR_TEMP",
        "temperature/OAM_5_VDDCR_VDD1_VR_TEMP",
        "temperature/GPU_5_MEMORY_TEMP",
        "current/OAM_5_085_HBM_VR_CURRENT",
        "current/OAM_5_VDDCR_VDD3_VR_CURRENT",
        "current/OAM_5_04_HBM_B_VR_CURRENT",
        "current/OAM_5_GPUIO_A_VR_CURRENT",
        "current/OAM_5_11_HBM_B_VR_CURRENT",
        "current/OAM_5_VDD18_VR_CURRENT",
        "current/OAM_5_04_HBM_D_VR_CURRENT",
        "current/OAM_5_VDDCR_VDD2_VR_CURRENT",
        "current/OAM_5_11_E32_VR_CURRENT",
        "current/OAM_5_085_USR_VR_CURRENT",
        "current/OAM_5_VDDCR_VDD0_VR_CURRENT",
        "current/OAM_5_11_HBM_D_VR_CURRENT",
        "current/OAM_5_IBC_CURRENT",
        "current/OAM_5_IBC_2_CURRENT",
        "current/OAM_5_GPUIO_C_VR_CURRENT",
        "current/OAM_5_VDDCR_SOC_A_VR_CURRENT",
        "current/OAM_5_VDDCR_SOC_C_VR_CURRENT",
        "current/OAM_5_VDDCR_VDD1_VR_CURRENT",
    };
    // Guards the list written out above against a dropped or doubled line, apart from what
    // sensorPathsOf returns.
    ASSERT_EQ(68U, expected.size());
    const auto paths = sensorPathsOf(5);
    // Both lists are indexed together below, so unequal lengths end the test here.
    ASSERT_EQ(expected.size(), paths.size());
    for (size_t i = 0; i < paths.size(); ++i)
    {
        EXPECT_EQ(root + expected[i], paths[i]) << "entry " << i;
    }
}

TEST(PathTables, SharedSensorsFollowPairAndQuad)
{
    // The pair is the even OAM at or below the number and the one after it; the quad is 0 to 3 or
    // 4 to 7. OAM 7 thus reads the sensors of 6_7 and 4_5_6_7, and OAMs 2 and 3 share both.
    const struct
    {
        unsigned oam;
        const char* pair;
        const char* quad;
    } cases[] = {{0, "0_1", "0_1_2_3"}, {1, "0_1", "0_1_2_3"},
                 {2, "2_3", "0_1_2_3"}, {3, "2_3", "0_1_2_3"},
                 {4, "4_5", "4_5_6_7"}, {7, "6_7", "4_5_6_7"}};
    for (const auto& c : cases)
    {
        const auto paths = sensorPathsOf(c.oam);
        ASSERT_EQ(68U, paths.size());
        // Entries 0 and 2 are the quad's voltage and the pair's status, at the positions they have
        // in the list for OAM 5.
        EXPECT_EQ(root + "voltage/OAM_" + c.quad + "_3V3_VR_VOLTAGE", paths[0]);
        EXPECT_EQ(root + "status/OAM_" + c.pair + "_HSC_STATUS", paths[2]);
        // A set drops duplicates, so equal sizes mean that no path is listed twice.
        EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()).size(),
                  paths.size())
            << "OAM " << c.oam << " lists a path twice";
        EXPECT_EQ(paths, state().oamHealth[c.oam].sensorPaths);
    }
}

TEST(EventLogIndex, TextToId)
{
    // Leading white space and a sign are accepted, and reading stops at the first character that
    // is not a digit. The number is clamped to the signed 32-bit range and then taken as unsigned:
    // -3 becomes 4294967296 - 3 = 4294967293, and 99999999999 becomes 2147483647. Text without
    // digits gives 0, which a caller cannot tell from a real 0.
    const struct
    {
        const char* text;
        uint32_t id;
    } cases[] = {
        {"12\n", 12},
        {"  -3", 4294967293U},
        {"abc", 0},
        {"99999999999", 2147483647U},
        {"-99999999999", 2147483648U},
        {"", 0},
        {"+7x", 7},
        {"\t 42 13", 42},
        {"-", 0},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.id, parseEventLogIndex(c.text)) << '"' << c.text << '"';
    }
}

TEST(I2cgetLine, WholeLineHex)
{
    // The 0x prefix is optional and both letter cases count, but the whole line must be hex: one
    // trailing blank is enough to refuse it. A refused line gives an empty optional, which stays
    // distinct from a value of 0. Nine digits after the prefix are refused, not cut short.
    const struct
    {
        const char* line;
        std::optional<unsigned long> value;
    } cases[] = {
        {"0x3f", 0x3f}, {"0xFF", 0xff},   {"3f", 0x3f},
        {"0x", {}},     {"", {}},         {"0x3g", {}},
        {"0x3f ", {}},  {"Error: x", {}}, {"0x123456789", {}},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.value, parseHexLine(c.line)) << '"' << c.line << '"';
    }
}

TEST(LogAlert, RaisedWhileClearIdIsBelowNewest)
{
    // The alert is raised only when clear is strictly below newest, so equal ids leave it off.
    // With a signed comparison 0x80000000 would be negative and the fifth row would miss its
    // alert. Wrap-around gets no special treatment: a clear id of 0xFFFFFFFF is simply above 1.
    const struct
    {
        uint32_t clear;
        uint32_t newest;
        bool raised;
    } cases[] = {
        {0, 5, true},
        {5, 5, false},
        {7, 6, false},
        {0, 0, false},
        {0x7FFFFFFF, 0x80000000, true}, // compared unsigned
        {0xFFFFFFFE, 0xFFFFFFFF, true},
        {0xFFFFFFFF, 1, false},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.raised, logAlertFor(c.clear, c.newest))
            << c.clear << " vs " << c.newest;
    }
}

TEST(SecureBootStatus, GateAndOverride)
{
    // Gate and health are derived from the same text but independently. Both autorecovery texts
    // give the same gate as Success, yet health 3. ManualRecovery shares gate -1 with Unknown and
    // the empty text, and only its health of 4 sets it apart. BootFail and Halt have gate values
    // of their own while their health stays 0.
    const struct
    {
        const char* text;
        int gate;
        uint32_t health;
    } cases[] = {
        {"Success", 1, 0},
        {"SingleDeviceAutorecovery", 1, 3},
        {"MultipleDeviceAutorecovery", 1, 3},
        {"InProgress", 0, 0},
        {"ManualRecovery", -1, 4},
        {"Unknown", -1, 0},
        {"BootFail", 3, 0},
        {"Halt", 2, 0},
        {"", -1, 0},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.gate, secureBootStatusFromText(c.text)) << c.text;
        EXPECT_EQ(c.health, secureBootHealthFor(c.text)) << c.text;
    }
}

TEST(LinkSettings, ValidatedIpv4Literals)
{
    const struct
    {
        const char* text;
        const char* peer;
        const char* local;
        bool problem;
    } cases[] = {
        {"vnic_peer_address=10.99.0.1\nvnic_local_address=10.99.0.2\n",
         "10.99.0.1", "10.99.0.2", false},
        {"# comment\n vnic_peer_address = 10.99.0.1 "
         "\nvnic_local_address=10.99.0.2",
         "10.99.0.1", "10.99.0.2", false},
        {"vnic_peer_address=10.99.0.1; reboot\nvnic_local_address=10.99.0.2",
         "", "10.99.0.2", true},
        {"vnic_peer_address=$(reboot)\nvnic_local_address=10.99.0.2", "",
         "10.99.0.2", true},
        {"vnic_peer_address=10.99.0.1\n", "10.99.0.1", "", true},
        {"vnic_peer_address=fe80::1\nvnic_local_address=10.99.0.256", "", "",
         true},
        {"", "", "", true},
    };
    for (const auto& c : cases)
    {
        const auto s = parseLinkSettings(c.text);
        EXPECT_EQ(c.peer, s.peerAddress) << c.text;
        EXPECT_EQ(c.local, s.localAddress) << c.text;
        // Only the presence of a problem text is checked, so its wording may change without
        // breaking this table.
        EXPECT_EQ(c.problem, !s.problem.empty()) << c.text;
    }
}

// The link settings are shared (the installed file is 0644) but must be
// root's: a file that others could have written leaves the link down, as
// a missing one does.
TEST(LinkSettings, FileOfRootOnly)
{
    // A writable array, since mkdtemp replaces the X characters in place; from then on pattern
    // names the new directory.
    char pattern[] = "/tmp/wellnessd-settings.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string path = std::string(pattern) + "/settings";
    for (const auto& c : settings_testing::accessCases)
    {
        // The contents are the same valid pair for every case, so a different outcome comes from
        // the file's access and not from parsing.
        settings_testing::placeSettings(
            path, "vnic_peer_address=10.99.0.1\nvnic_local_address=10.99.0.2\n",
            c);
        // Neither expected result equals "unset", so a load that leaves the state untouched fails.
        // A refused file must clear addresses loaded earlier, not keep them.
        state().vnicPeerAddress = state().vnicLocalAddress = "unset";
        // Only one capture of stdout can be open at a time, so it is closed in the same pass,
        // before any check.
        testing::internal::CaptureStdout();
        LoadLinkSettings(path);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.shared ? "10.99.0.1" : "", state().vnicPeerAddress)
            << c.what;
        EXPECT_EQ(c.shared ? "10.99.0.2" : "", state().vnicLocalAddress)
            << c.what;
        // An accepted file loads silently; a refused one must name its path and the reason for
        // that case.
        if (c.shared)
        {
            EXPECT_EQ("", out) << c.what;
        }
        else
        {
            EXPECT_NE(std::string::npos,
                      out.find("USB network link settings unusable (" + path +
                               " is not taken as root's: "))
                << c.what << ": " << out;
            EXPECT_NE(std::string::npos, out.find(c.reason))
                << c.what << ": " << out;
        }
    }
    // The checks in the loop are non-fatal, so a failed case still reaches this clean-up.
    std::filesystem::remove_all(pattern);
}

TEST(Relocation, SlotsAgainstAirflow)
{
    // Only the two NT models relocate slots, and the direction picks which: front to back gives 0,
    // 3, 4 and 7, back to front the other four. With any other model here, or with NT and no
    // direction, no slot is relocated. Each string needs one character per slot, as the loop below
    // indexes it by slot number.
    const struct
    {
        const char* sku;
        const char* direction;
        const char* relocated; // slot n relocated when character n is '1'
    } cases[] = {
        {"NT", "FrontToBack", "10011001"},
        {"DLC-NT", "FrontToBack", "10011001"},
        {"NT", "BackToFront", "01100110"},
        {"XT", "FrontToBack", "00000000"},
        {"DLC", "BackToFront", "00000000"},
        {"DLC-XT", "FrontToBack", "00000000"},
        {"NT", "", "00000000"},
        {"", "Sideways", "00000000"},
    };
    for (const auto& c : cases)
    {
        for (unsigned n = 0; n < oamCount; ++n)
        {
            EXPECT_EQ(c.relocated[n] == '1',
                      OAMIsRelocate(c.sku, n, c.direction))
                << c.sku << " " << c.direction << " slot " << n;
        }
    }
}

} // namespace
