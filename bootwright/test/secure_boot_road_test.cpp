// The secure boot end to end on the whole board, as `./ubb sim` brings it
// up (serve-board, then sim-view --until-ready): the cold start's main road,
// a second cold start after the SMC restarted, a warm start, recoveries
// from side B and a failover to side B.  The cases run in order on the one
// board: each starts where the last one left it.

#include "board_test.hpp"
#include "control_client.hpp"
#include "process.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace
{

using namespace std::chrono_literals;
using testing_board::eventually;

const std::string bootwrightName = "xyz.openbmc_project.Bootwright";
const std::string bootwrightPath = "/xyz/openbmc_project/Bootwright";

std::string work()
{
    const char* w = std::getenv("UBB_ENV_WORK");
    return w != nullptr ? w : "/tmp";
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string bootwrightLog()
{
    return readFile(work() + "/bootwright.log");
}

int smcStarts()
{
    const std::string text = readFile(work() + "/smc-starts");
    return text.empty() ? 0 : std::stoi(text);
}

nlohmann::json erotState()
{
    return nlohmann::json::parse(ubbsim::control("erot state"));
}

unsigned persistByte(const nlohmann::json& state, size_t n)
{
    return static_cast<unsigned>(std::stoul(
        state.at("persist").get<std::string>().substr(2 * n, 2), nullptr, 16));
}

std::string property(const std::string& interface, const std::string& name)
{
    return testing_board::busctl(
               {"get-property", bootwrightName, bootwrightPath,
                "xyz.openbmc_project.Bootwright." + interface, name})
        .output;
}

std::string secureBootStatus()
{
    return property("SecureBoot_Status", "Status");
}

std::string vrFruScan()
{
    return property("SecureImageInfo.VR", "VRFruScanComplete");
}

// The texts of text's lines, in order, each found after the one before.
::testing::AssertionResult inOrder(const std::string& text,
                                   const std::vector<std::string>& parts)
{
    size_t at = 0;
    for (const auto& part : parts)
    {
        const size_t found = text.find(part, at);
        if (found == std::string::npos)
        {
            return ::testing::AssertionFailure()
                   << "\"" << part << "\" missing (in order)";
        }
        at = found + part.size();
    }
    return ::testing::AssertionSuccess();
}

size_t eventsWithArgs(const std::string& id, const std::string& args)
{
    size_t n = 0;
    for (const auto& e :
         testing_board::journal({"REDFISH_MESSAGE_ID=OpenBMC.0.2.0." + id}))
    {
        n += e.value("REDFISH_MESSAGE_ARGS", "") == args;
    }
    return n;
}

size_t events(const std::string& id)
{
    return testing_board::journal({"REDFISH_MESSAGE_ID=OpenBMC.0.2.0." + id})
        .size();
}

// Restarts the SMC of its own, as a power-on of the SMC alone would, and
// waits until the board environment has started its daemons `starts`
// times more (by default: twice when the finished mark makes the first
// start reset the SMC, else once); returns what bootwright wrote
// meanwhile.  `meanwhile` runs at every look at the count.
std::string restartSmc(
    int starts = 0, const std::function<void()>& meanwhile = [] {})
{
    if (starts == 0)
    {
        starts = (persistByte(erotState(), 0) & 0x04) != 0 ? 2 : 1;
    }
    const size_t from = bootwrightLog().size();
    const int before = smcStarts();
    ubbsim::control("erot smc-reset now");
    EXPECT_TRUE(eventually(
        [&] {
            meanwhile();
            return smcStarts() >= before + starts;
        },
        600s, 20ms))
        << "SMC starts: " << smcStarts() << ", before " << before;
    return bootwrightLog().substr(from);
}

// Every file of both sides of the image store, by path.
std::map<std::string, std::string> imageStore()
{
    std::map<std::string, std::string> files;
    for (const char* side : {"/var/lib/images/A", "/var/lib/images/B"})
    {
        for (const auto& entry : std::filesystem::directory_iterator(side))
        {
            if (entry.is_regular_file())
            {
                files[entry.path()] = readFile(entry.path());
            }
        }
    }
    return files;
}

void flipByte(const std::string& path, long at)
{
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(at);
    const char byte = static_cast<char>(file.get() ^ 0x01);
    file.seekp(at);
    file.put(byte);
}

class BoardBroughtUp : public ::testing::Test
{};

TEST_F(BoardBroughtUp, ColdStartRunsTheWholeSecureBoot)
{
    const std::string log = bootwrightLog();
    EXPECT_TRUE(inOrder(log, {"=== Start Secure Boot ===",
                              "SIGNAL_BOOT_SUCCESS_SUCCESS_DEFER_ARB",
                              "=== end of Secure Boot ==="}));
    EXPECT_TRUE(inOrder(log, {"*** Run UBB VR Update process ***",
                              "All VR CRCs match, no VRs were programmed"}));
    EXPECT_EQ(secureBootStatus(), "s \"Success\"\n");
    EXPECT_EQ(vrFruScan(), "s \"1\"\n");
    EXPECT_TRUE(eventually([] { return events("AutoFWCopySuccess") == 1; }, 60s,
                           200ms));
    EXPECT_TRUE(
        eventually([] { return events("BootSuccess") == 1; }, 60s, 200ms));

    const nlohmann::json state = erotState();
    EXPECT_EQ(persistByte(state, 0) & 0x0C, 0x0CU) << state.at("persist");
    EXPECT_EQ(persistByte(state, 10) & 0x0F, 0U) << state.at("persist");
    EXPECT_EQ(state.at("boot_successes"), 1);
    EXPECT_TRUE(state.at("reset_requests").empty());
    // The devices held the store's images: nothing was programmed.
    EXPECT_EQ(log.find("gatearray-burn"), std::string::npos);
}

TEST_F(BoardBroughtUp, SecondColdStartResetsTheSmcAndBootsAgain)
{
    const std::string log = restartSmc(2);
    EXPECT_TRUE(inOrder(
        log, {"Secure boot has finished. The host power is OFF. Do SMC Reset!!",
              "=== Start Secure Boot ===", "=== end of Secure Boot ===",
              "Skip firmware copy - already completed"}));
    const nlohmann::json state = erotState();
    EXPECT_EQ(state.at("reasons_set"), nlohmann::json({3}));
    EXPECT_EQ(state.at("reset_requests"), nlohmann::json({1}));
    EXPECT_EQ(persistByte(state, 0) & 0x0C, 0x0CU) << state.at("persist");
    EXPECT_EQ(state.at("boot_successes"), 2);
    EXPECT_EQ(secureBootStatus(), "s \"Success\"\n");
}

TEST_F(BoardBroughtUp, WarmStartSkipsTheSecureBoot)
{
    const std::string verifies = ubbsim::control("erot count 0x02");
    ubbsim::control("resetword 0x1000");
    const std::string log = restartSmc(1);
    ubbsim::control("resetword 0");
    EXPECT_TRUE(inOrder(log, {"Warm reset detected", "Skip Secure Boot"}));
    EXPECT_EQ(log.find("=== Start Secure Boot ==="), std::string::npos);
    EXPECT_EQ(ubbsim::control("erot count 0x02"), verifies);
    EXPECT_EQ(secureBootStatus(), "s \"Success\"\n");
    EXPECT_EQ(vrFruScan(), "s \"1\"\n");
}

// A fresh board's record: no copy made yet, no boot finished, no failover
// under way.
void freshPersistRecord()
{
    ubbsim::control(
        "erot state set persist \"00000000000000000000000000000000\"");
}

// Every file of the store as before, except A's `repaired` ones, which now
// equal B's.
void expectSideABroughtInLine(const std::map<std::string, std::string>& before,
                              const std::vector<std::string>& repaired)
{
    const auto after = imageStore();
    ASSERT_EQ(after.size(), before.size());
    for (const auto& [path, content] : before)
    {
        const std::string name = std::filesystem::path(path).filename();
        const bool onA = path.starts_with("/var/lib/images/A/");
        if (onA && std::ranges::find(repaired, name) != repaired.end())
        {
            EXPECT_TRUE(after.at(path) ==
                        before.at("/var/lib/images/B/" + name))
                << path << " differs from B's";
        }
        else
        {
            EXPECT_TRUE(after.at(path) == content) << path << " changed";
        }
    }
}

struct SpoiltActiveImages
{
    std::vector<std::string> components; // as the recovery event names them
    std::vector<std::string> files;      // of side A
    std::string status;
};

TEST_F(BoardBroughtUp, SpoiltActiveImagesAreRecoveredFromSideBWithNothingLost)
{
    const SpoiltActiveImages cases[] = {
        {{"RM"}, {"rm.bin"}, "SingleDeviceAutorecovery"},
        {{"RM", "IFWI"}, {"rm.bin", "ifwi.bin"}, "MultipleDeviceAutorecovery"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.status);
        freshPersistRecord();
        const auto before = imageStore();
        std::map<std::string, size_t> recoveries;
        for (const auto& component : c.components)
        {
            recoveries[component] =
                eventsWithArgs("AutomaticRecoveryTriggered", component);
        }
        for (const auto& file : c.files)
        {
            flipByte("/var/lib/images/A/" + file, 100);
        }

        const std::string log = restartSmc();
        for (const auto& [component, earlier] : recoveries)
        {
            EXPECT_EQ(eventsWithArgs("AutomaticRecoveryTriggered", component),
                      earlier + 1)
                << component;
        }
        EXPECT_TRUE(inOrder(
            log, {"=== Start Secure Boot ===", "=== end of Secure Boot ==="}));
        EXPECT_EQ(secureBootStatus(), "s \"" + c.status + "\"\n");
        // The copy has brought side A in line with B, and nothing else moved.
        expectSideABroughtInLine(before, c.files);

        const std::string next = restartSmc();
        EXPECT_EQ(next.find("enters auto recovery mode"), std::string::npos);
        EXPECT_EQ(secureBootStatus(), "s \"Success\"\n");
    }
}

// IFWI's bit among the failover marks of persist byte 10.
constexpr unsigned ifwiFailoverBit = 0x08;

// Side B's IFWI image of another version than the manifest names: the same
// bytes, a header of version 0x01000501.
void backupIfwiOfAnotherVersion()
{
    const std::string out = "/run/ifwi-of-another-version";
    const auto run = common::process::run(
        {testing_board::buildPath("sim/imagegen/ubb-imagegen"), "--out", out,
         "--flash-image", out + "/ubb-fpga.flash", "--set",
         "ifwi.version=0x01000501"});
    ASSERT_TRUE(run.ok()) << run.output;
    for (const char* file : {"ifwi.bin", "ifwi.ahdr"})
    {
        std::filesystem::copy_file(
            out + "/" + file, std::string("/var/lib/images/B/") + file,
            std::filesystem::copy_options::overwrite_existing);
    }
    std::filesystem::remove_all(out);
}

// Last: the board is left running from side B.
TEST_F(BoardBroughtUp, SpoiltIfwiWithABackupOfAnotherVersionFailsOverToSideB)
{
    freshPersistRecord();
    ubbsim::control("erot state set bkc {\"1280\":16778496}"); // 0x01000500
    backupIfwiOfAnotherVersion();
    const auto before = imageStore();
    flipByte("/var/lib/images/A/ifwi.bin", 100);
    const size_t resets = erotState().at("reset_requests").size();

    // The flip's reset restarts the SMC once more.  IFWI's failover mark is
    // set from the flip until the start on side B has booted the IFWI.
    bool marked = false;
    const std::string log = restartSmc(2, [&] {
        marked =
            marked || (persistByte(erotState(), 10) & ifwiFailoverBit) != 0;
    });

    EXPECT_TRUE(inOrder(
        log, {"=== Start Secure Boot ===", "IFWI BKC VERSION = 0x01000500",
              "Versions of failed image and backup copy are NOT the same",
              "IFWI failover flip entry to reset persisting boot logs.",
              "*** Select Active Flash Command, Component: 1 ***",
              "=== Start Secure Boot ===",
              "Calculate hash for FW image: [/var/lib/images/B/ifwi.bin]",
              "=== end of Secure Boot ==="}));
    EXPECT_EQ(log.find("failover mark not kept"), std::string::npos);
    EXPECT_TRUE(marked) << "IFWI's failover mark never seen set";
    const nlohmann::json state = erotState();
    EXPECT_EQ(state.at("reset_requests").size(), resets + 1);
    EXPECT_EQ(state.at("reset_requests").back(), 1);
    EXPECT_EQ(state.at("in_use"), 1);
    EXPECT_EQ(state.at("configured"), 1);
    EXPECT_EQ(persistByte(state, 10) & 0x0F, 0U) << state.at("persist");
    EXPECT_EQ(secureBootStatus(), "s \"Success\"\n");
    // Side B is the active set now: the copy wrote its IFWI over A's.
    expectSideABroughtInLine(before, {"ifwi.bin", "ifwi.ahdr"});
}

} // namespace
