// bootwright's start-up through its UBB regulator step, on the simulated
// board with the board environment's read-only VR bundles and the real
// railflash: matching CRCs let the boot go on, a differing one is
// programmed and the boot parks for an AC cycle.

#include "board_test.hpp"
#include "control_client.hpp"
#include "erot_endpoint.hpp"
#include "standby_board.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace
{

namespace fs = std::filesystem;
using standby_board::consoleTextsOf;
using standby_board::inOrder;
using testing_board::Daemon;

const std::string ubbVr = "4 0x5a";
const std::string ubbFolder = "/var/lib/images/A/vr-bundle/UBBVRx1";
constexpr const char* acCycle =
    "One or more UBB VR's got updated , please AC cycle the system";

std::string crcOfUbbVr()
{
    return ubbsim::control("reg get " + ubbVr + " 0x94");
}

// Waits on the real clock: the boot talks to the eROT first.
bool outputHas(const Daemon& daemon, const std::string& text)
{
    return standby_board::waitFor(
        [&] { return daemon.output().find(text) != std::string::npos; },
        std::chrono::seconds(120));
}

// A cold board whose UBB regulator holds CRC 0, as the bundles of the
// read-only image expect; VR updates switched on.
class UbbVrStep : public ::testing::Test
{
  protected:
    erot_endpoint::Busdock busdock;

    void SetUp() override
    {
        standby_board::coldBoard();
        standby_board::setLine("GPU_BASE_PWR_EN", 0);
        ubbsim::control("reg set " + ubbVr + " 0x94 0");
        fs::remove_all("/var/lib/images");
        fs::create_directories("/var/lib/bootwright");
        std::ofstream("/var/lib/bootwright/enable_railflash") << "1\n";
    }

    std::unique_ptr<Daemon> start()
    {
        return standby_board::startOwner(
            {testing_board::buildPath("bootwright/bootwright")},
            "xyz.openbmc_project.Bootwright");
    }
};

TEST_F(UbbVrStep, MatchingCrcsLetTheBootGoOnWithoutProgramming)
{
    auto bootwright = start();
    ASSERT_TRUE(outputHas(*bootwright, "FPGA rail is on"))
        << bootwright->output();
    EXPECT_TRUE(inOrder(
        consoleTextsOf(bootwright->output()),
        {"*** Scan FRU UBB VR Update process ***",
         "Sucessfully scan FRU device.", "*** Run UBB VR Update process ***",
         "VR config path: " + ubbFolder,
         "*** UBB  All VR CRCs match, no VRs were programmed***",
         "*** End UBB VR Update process ***", "FPGA rail is on"}));
    EXPECT_THAT(bootwright->output(),
                ::testing::Not(::testing::HasSubstr(acCycle)));
    EXPECT_EQ(crcOfUbbVr(), "0x00");
    // Restored from the read-only image on the way.
    EXPECT_TRUE(fs::exists(ubbFolder + "/vr_config.json"));
}

TEST_F(UbbVrStep, ADifferingCrcIsProgrammedAndTheBootWaitsForAnAcCycle)
{
    // The store's bundle wants what gen3.hex programs.
    fs::create_directories(ubbFolder);
    fs::copy_file("/run/initramfs/ro" + ubbFolder + "/gen3.hex",
                  ubbFolder + "/gen3.hex");
    std::ifstream original("/run/initramfs/ro" + ubbFolder + "/vr_config.json");
    std::string config(std::istreambuf_iterator<char>(original), {});
    config.replace(config.find("0x00000000"), 10, "0x55B673ED");
    std::ofstream(ubbFolder + "/vr_config.json") << config;

    auto bootwright = start();
    ASSERT_TRUE(outputHas(*bootwright, acCycle)) << bootwright->output();
    EXPECT_EQ(crcOfUbbVr(), "0x55b673ed");
    const auto parked = testing_board::journal(
        {"REDFISH_NV_MESSAGE_ID=Update.1.0.1.UpdateSuccessful",
         "REDFISH_MESSAGE_ARGS=UBB VR got updated, please AC cycle the system "
         ",No other operation is permitted",
         "PRIORITY=2"});
    EXPECT_EQ(parked.size(), 1U);
    // The boot goes no further (a real second is minutes of the boot's
    // scaled time), and the service keeps answering.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(bootwright->output().find("FPGA rail is on"), std::string::npos);
    EXPECT_TRUE(bootwright->running());
    // The boot critical section stays taken: the park posts nothing.
    EXPECT_EQ(standby_board::bootSemaphoreValue(), 0);
    EXPECT_EQ(testing_board::busctl(
                  {"get-property", "xyz.openbmc_project.Bootwright",
                   "/xyz/openbmc_project/Bootwright",
                   "xyz.openbmc_project.Bootwright.SecureImageInfo.VR",
                   "UBBVRVersion"})
                  .output,
              "s \"01.1.0\"\n");
}

} // namespace
