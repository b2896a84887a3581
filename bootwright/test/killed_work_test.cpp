// bootwright killed with SIGKILL on the whole board, as `./ubb sim` brings
// it up (serve-board, then sim-view --until-ready), and started again by its
// unit on the SMC that kept running: what the killed run left behind is
// neither trusted nor in the way.  The cases run in order on the one board.

#include "board_test.hpp"
#include "control_client.hpp"
#include "imagestore/image_store.hpp"

#include <signal.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_board::eventually;

std::string work()
{
    const char* w = std::getenv("UBB_ENV_WORK");
    return w != nullptr ? w : "/tmp";
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void writeFile(const std::string& path, const std::string& bytes)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string bootwrightLog()
{
    return readFile(work() + "/bootwright.log");
}

std::string bootwrightPid()
{
    std::string pid = readFile(work() + "/bootwright.pid");
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' '))
    {
        pid.pop_back();
    }
    return pid;
}

constexpr const char* leftSection = "*** Leave Boot Critical Section. ***";

// SIGKILL to bootwright; its unit starts it again.  Returns what the new run
// wrote until its copy left the boot critical section.
std::string killAndRestartBootwright()
{
    const std::string old = bootwrightPid();
    EXPECT_FALSE(old.empty());
    const size_t from = bootwrightLog().size();
    EXPECT_EQ(::kill(std::stoi(old), SIGKILL), 0);
    EXPECT_TRUE(eventually(
        [&] {
            const std::string now = bootwrightPid();
            return !now.empty() && now != old;
        },
        180s))
        << "bootwright not started again";
    EXPECT_TRUE(eventually(
        [&] {
            return bootwrightLog().substr(from).find(leftSection) !=
                   std::string::npos;
        },
        600s, 50ms))
        << bootwrightLog().substr(from);
    return bootwrightLog().substr(from);
}

std::string persist()
{
    return nlohmann::json::parse(ubbsim::control("erot state"))
        .at("persist")
        .get<std::string>();
}

constexpr unsigned copyCompleted = 0x08; // of persist byte 0

unsigned persistByte0()
{
    return static_cast<unsigned>(
        std::stoul(persist().substr(0, 2), nullptr, 16));
}

void clearCopyMark()
{
    std::string record = persist();
    const unsigned byte0 = persistByte0() & ~copyCompleted;
    const char digits[] = "0123456789abcdef";
    record[0] = digits[byte0 >> 4];
    record[1] = digits[byte0 & 0xF];
    ubbsim::control("erot state set persist \"" + record + "\"");
    ASSERT_EQ(persistByte0() & copyCompleted, 0U);
}

std::string flash(const std::string& name, size_t length)
{
    const std::string path = "/run/killed-work-" + name;
    ubbsim::control("spi save " + name + " " + path + " " +
                    std::to_string(length));
    return readFile(path);
}

class KilledBootwright : public ::testing::Test
{};

// After the boot's copy partition B is overwritten and the copy mark
// cleared; the read-backs the earlier run left in the scratch area still
// show B equal to A.  The restarted run either brings B in line with A or
// leaves the copy unmarked.
TEST_F(KilledBootwright, RestartedCopyComparesTheFlashNotOldReadBacks)
{
    AHDR header{};
    std::ifstream(std::string(imageStoreRoot) + "/A/ubb-fpga.ahdr",
                  std::ios::binary)
        .read(reinterpret_cast<char*>(&header), sizeof header);
    const size_t size = header.verifiablePayloadSize;
    ASSERT_GT(size, 0U);
    const std::string partitionA = flash("fpga-a", size);
    ASSERT_EQ(partitionA.size(), size);
    const auto readBack = [](const char* side) {
        return readFile(std::string(scratchRoot) + "/" + side +
                        "/ubb-fpga.bin");
    };
    ASSERT_FALSE(readBack("A").empty()) << "no read-back of the boot";
    ASSERT_TRUE(readBack("A") == readBack("B"))
        << "the boot's read-backs show the partitions equal";

    std::string other(size, '\0');
    std::mt19937 random(20261217);
    for (char& byte : other)
    {
        byte = static_cast<char>(random());
    }
    writeFile("/run/killed-work-random", other);
    ubbsim::control("spi load fpga-b /run/killed-work-random");
    ASSERT_NE(flash("fpga-b", size), partitionA);
    clearCopyMark();

    const std::string log = killAndRestartBootwright();
    EXPECT_NE(log.find("bootwright restarted on a running SMC"),
              std::string::npos)
        << log;
    if ((persistByte0() & copyCompleted) != 0)
    {
        EXPECT_TRUE(flash("fpga-b", size) == partitionA)
            << "copy marked complete while partition B differs from A\n"
            << log;
    }
    else
    {
        ADD_FAILURE() << "the copy failed\n" << log;
    }
}

// What a run killed mid-write leaves: an image-sized temporary in the
// store, the temporaries of its markers and a VR bundle folder half copied
// under a temporary name (its revision folder not yet in place).  The next
// start removes them and restores the bundle whole.
TEST_F(KilledBootwright, LeftoversOfAKilledRunAreGoneAfterTheRestart)
{
    const std::string before = bootwrightLog();
    const std::string configText = "VR config path: ";
    const size_t at = before.rfind(configText);
    ASSERT_NE(at, std::string::npos) << before;
    const std::string bundle = before.substr(
        at + configText.size(), before.find('\n', at) - at - configText.size());
    ASSERT_TRUE(bundle.starts_with("/var/lib/images/")) << bundle;
    const std::string pristine = "/run/initramfs/ro" + bundle;
    ASSERT_TRUE(fs::is_directory(pristine)) << pristine;

    const std::string halfCopied = bundle + ".tmp2718281828";
    const std::vector<std::string> leftovers = {
        "/var/lib/images/B/rm.bin.tmp3141592653",
        "/var/lib/images/A/ifwi.ahdr.tmp27",
        "/var/lib/bootwright/boot_time.tmp1618",
        "/var/lib/bootwright/retimer_images/enable_manual_retimer_update.tmp9",
        "/run/bootwright/start-up-done.tmp4",
        halfCopied,
    };
    writeFile(leftovers[0], std::string(8 << 20, 'r'));
    for (size_t n = 1; n + 1 < leftovers.size(); ++n)
    {
        writeFile(leftovers[n], "half");
    }
    fs::copy(pristine, halfCopied, fs::copy_options::recursive);
    for (const auto& entry : fs::recursive_directory_iterator(halfCopied))
    {
        if (entry.is_regular_file())
        {
            fs::resize_file(entry.path(), fs::file_size(entry.path()) / 2);
        }
    }
    fs::remove_all(bundle);

    const std::string log = killAndRestartBootwright();
    for (const auto& path : leftovers)
    {
        EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
    }
    ASSERT_TRUE(fs::is_directory(bundle)) << log;
    size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(pristine))
    {
        if (entry.is_regular_file())
        {
            const std::string copy =
                bundle + "/" + fs::relative(entry.path(), pristine).string();
            EXPECT_TRUE(readFile(copy) == readFile(entry.path())) << copy;
            ++files;
        }
    }
    EXPECT_GT(files, 0U);
    EXPECT_EQ(log.find("*** Failed UBB VR Update"), std::string::npos) << log;
}

} // namespace
