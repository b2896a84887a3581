// A fresh simulated board as the board environment brings it up: every
// device bootwright checks holds the image of the generated store, so the
// UBB FPGA, IFWI, retimer and power-manager checks pass with nothing
// programmed.

#include "board_test.hpp"
#include "erot_endpoint.hpp"
#include "imagestore/image_store.hpp"
#include "secureboot/ifwi_device.hpp"
#include "secureboot/retimer_device.hpp"
#include "secureboot/rm_device.hpp"
#include "secureboot/ubb_fpga_device.hpp"
#include "standby_board.hpp"

#include <semaphore.h>

#include <gtest/gtest.h>

namespace
{

using standby_board::consoleTexts;
using standby_board::ctl;

TEST(FreshBoard, EveryCheckedDeviceHoldsTheStoreImage)
{
    erot_endpoint::Busdock busdock;
    ASSERT_TRUE(busdock.serving());
    auto fusewarden = standby_board::startOwner(
        {testing_board::buildPath("fusewarden/fusewarden")},
        "xyz.openbmc_project.rm");
    sem_t section{};
    sem_init(&section, 0, 0);
    auto fpga = CreateImageProcessStrategy({&section, true}, 0, 0x400);
    auto ifwi = CreateImageProcessStrategy({&section, true}, 0, 0x500);
    auto retimer = CreateImageProcessStrategy({&section, true}, 0, 0x600);
    bool fpgaOk = false;
    bool ifwiOk = false;
    bool retimerOk = false;
    bool rmOk = false;
    consoleTexts([&] {
        ASSERT_TRUE(PrepareScratchArea());
        ASSERT_TRUE(fpga->FetchAHDR());
        ASSERT_TRUE(ifwi->FetchAHDR());
        ASSERT_TRUE(retimer->FetchAHDR());
        fpgaOk = VerifyUBBFPGAImage(*fpga);
        ifwiOk = CheckAndUpdateIFWI(*ifwi, 0, false);
        retimerOk = CheckRetimerDeviceImages(*retimer, 0, "Retimer");
        rmOk = CheckRMHash(std::string(imageStoreRoot) + "/A/rm.bin");
    });
    EXPECT_TRUE(fpgaOk);
    EXPECT_TRUE(ifwiOk);
    EXPECT_TRUE(retimerOk);
    EXPECT_TRUE(rmOk);
    EXPECT_EQ(ctl("script runs oamfw-burn.sh"), "0");
    EXPECT_EQ(ctl("script runs gatearray-burn.sh"), "0");
    EXPECT_EQ(ctl("script runs lanechip-burn-signed.sh"), "0");
}

} // namespace
