/*
 * Reads back, verifies and programs the UBB FPGA's flash, which the SMC reaches only while the
 * select line is high. A read takes the SPI path lock, selects the side, binds the driver, dumps
 * the flash to a file and then gives the flash back, also on its failure paths. Verification runs
 * that read for both sides, hashes the active dump and leaves the verdict to the strategy.
 * Programming after an update is a separate path that runs a script on the staged images under the
 * same lock.
 */
#include "secureboot/ubb_fpga_device.hpp"

#include "imagestore/image_hash.hpp"
#include "imagestore/image_store.hpp"
#include "imagestore/version_texts.hpp"
#include "platform/utils.hpp"
#include "power/power_log.hpp"
#include "secureboot/ubb_spi_path.hpp"

#include <cstdio>
#include <filesystem>

namespace
{

constexpr const char* componentText = "UBB_FPGA";

// Gives the flash back to the UBB FPGA: the driver unbound, the select
// line at 0.
bool GiveFlashBack(bool unbind)
{
    // Callers pass false when the driver was never bound or has just been unbound. When it is
    // needed, the unbind comes first, so the driver lets go before the select line moves the flash
    // away from it.
    if (unbind)
    {
        UnbindSpiController();
    }
    if (!SetGPIOOutput(spiSelectLine, 0))
    {
        POWER_CONSOLE(ERR) << "Fail to Set SMC_UBB_FPGA_SPI_SEL to low.";
        return false;
    }
    return true;
}

bool SelectPartition(uint8_t side)
{
    // Any nonzero side means partition B.
    const bool partitionB = side != 0;
    POWER_CONSOLE(INFO) << "ReadUBBFPGA Flashing partition "
                        << (partitionB ? "B" : "A");
    if (SetGPIOOutput(flashSideLine, partitionB ? 1 : 0))
    {
        return true;
    }
    POWER_CONSOLE(ERR) << "Fail to Set SMC_UBB_FLASH_AB_SEL to "
                       << (partitionB ? "high." : "low.");
    return false;
}

// One staged image programmed into its partition; false stops the caller.
bool ProgramPartition(const std::string& path, const char* partition,
                      const std::string& version)
{
    POWER_CONSOLE(INFO) << "*** The UBB Image is in " << imageStoreRoot << "/"
                        << partition << ", starts programming it. ***";
    int status = 0;
    {
        // The lock covers only the script run, and keeps ReadUBBFPGA from switching the select
        // lines or the driver while the flash is being written.
        std::lock_guard pathGuard(spiPathLock());
        status =
            RunForWaitStatus({ubbFpgaBurnScript, path, partition, version});
    }
    // The status is in wait format, so a script that exits with 1 is logged as 256.
    if (status != 0)
    {
        POWER_CONSOLE(CRIT)
            << "ubb-fpga update failed with return code: " << status;
        return false;
    }
    POWER_PERSISTENT(INFO, "Update.1.0.1.UpdateSuccessful",
                     std::string(componentText) + "," + path)
        << "ubb-fpga update successfully.";
    std::error_code ec;
    // The staged file goes only after success, so a failed image stays in place for the next
    // post-update run. An error in removing it is ignored.
    std::filesystem::remove(path, ec);
    return true;
}

} // namespace

bool ReadUBBFPGA(ImageProcessStrategy& strategy, uint8_t side, uint32_t size)
{
    // Held until the function returns, hand-back included. The mutex is not recursive, so a caller
    // must not already hold it.
    std::lock_guard pathGuard(spiPathLock());
    if (!SetGPIOOutput(spiSelectLine, 1))
    {
        POWER_CONSOLE(ERR) << "Fail to Set SMC_UBB_FPGA_SPI_SEL to high.";
        return false;
    }
    if (!SelectPartition(side))
    {
        GiveFlashBack(false);
        return false;
    }
    // A controller that is still bound is released first, so the bind below attaches the driver
    // anew after the partition switch. The bind's result is not used; an empty device name further
    // down ends the read.
    if (SpiControllerBound())
    {
        UnbindSpiController();
    }
    BindSpiController();

    const std::string& output = side == strategy.activeSide
                                    ? strategy.activeDumpPath
                                    : strategy.inactiveDumpPath;
    POWER_CONSOLE(INFO) << "Load UBB-FPGA image from device to [" << output
                        << "]";
    const std::string device = FindUbbFlashDevice();
    if (device.empty())
    {
        // Nothing was read: hashing the output file would hash an earlier
        // read-back.
        POWER_CONSOLE(INFO) << "Failed to find the device to load UBB-FPGA "
                               "image";
        GiveFlashBack(true);
        return false;
    }
    POWER_CONSOLE(INFO) << "Load UBB-FPGA image from /dev/" << device;
    if (!DumpFlash("/dev/" + device, output, size))
    {
        POWER_CONSOLE(ERR) << "UBB FPGA image dump failed";
        // Unbound here rather than in GiveFlashBack so that a failure can be logged; the call
        // below therefore passes false and only drops the select line.
        if (!UnbindSpiController())
        {
            POWER_CONSOLE(ERR) << "SPI unbind failed";
        }
        GiveFlashBack(false);
        return false;
    }
    // The read counts as failed if the select line cannot be returned to 0, even though the dump
    // itself is complete.
    return GiveFlashBack(true);
}

bool VerifyUBBFPGAImage(ImageProcessStrategy& strategy)
{
    // The size from the active header is used for both sides, so the inactive dump has the active
    // image's length whatever that side holds.
    const uint32_t vs = strategy.activeAhdr.verifiablePayloadSize;
    std::printf("ReadUBBFPGAAHDR, vs = %u \n", vs);
    std::printf("UBB-FPGA active verifiable payload size %u\n", vs);
    std::fflush(stdout);
    if (!ReadUBBFPGA(strategy, strategy.activeSide, vs))
    {
        std::puts("Failed to read active UBB-FPGA image");
        return false;
    }
    if (!ReadUBBFPGA(strategy, strategy.activeSide == 0 ? 1 : 0, vs))
    {
        std::puts("Failed to read inactive UBB-FPGA image");
        return false;
    }
    // Only the active dump is hashed here; the inactive one is just left in its file.
    if (!CalculateHash(strategy.activeDumpPath, vs, strategy.activeHash))
    {
        std::puts("Failed to calculate active UBB-FPGA image hash");
        return false;
    }
    const std::string origin = std::string(componentText) + ",ERoT";
    POWER_PERSISTENT(INFO, "Update.1.0.1.VerifyingAtComponent", origin)
        << "ERoT Starts verifying the UBB-FPGA image.";
    if (strategy.Verify())
    {
        return true;
    }
    POWER_PERSISTENT(CRIT, "Update.1.0.1.VerificationFailed", origin)
        << "Verify UBB-FPGA image failed!!!";
    return false;
}

bool PostUpdateUBBFPGA()
{
    POWER_CONSOLE(INFO) << "*** Do Post Update UBB FPGA ***";
    const std::string root = imageStoreRoot;
    const std::string sideA = root + "/A/ubb-fpga.bin";
    const std::string sideB = root + "/B/ubb-fpga.bin";
    std::error_code ec;
    const bool hasA = std::filesystem::exists(sideA, ec);
    const bool hasB = std::filesystem::exists(sideB, ec);
    if (!hasA && !hasB)
    {
        // With nothing staged there is nothing to do, which counts as success. A lookup error also
        // reads as no file, because the error code overload then returns false.
        return true;
    }
    const std::string version = versionTexts().read(componentText);
    // A failure on A stops the update before B is touched, and leaves both staged files where they
    // are.
    if (hasA && !ProgramPartition(sideA, "A", version))
    {
        return false;
    }
    // B is looked up again instead of relying on hasB, because programming A takes time and the
    // file may have come or gone meanwhile.
    if (!std::filesystem::exists(sideB, ec))
    {
        return true;
    }
    return ProgramPartition(sideB, "B", version);
}
