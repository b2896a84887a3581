/*
 * Puts the simulated UBB SPI path into a known state for a test and reads back what a run left on
 * it. Store sides come from running the image generator, and flash content from a dump under /run
 * that the simulator writes. Everything else goes through simulator control commands.
 */
#include "ubb_spi_board.hpp"

#include "board_test.hpp"
#include "control_client.hpp"
#include "imagestore/image_store.hpp"
#include "process.hpp"
#include "secureboot/ubb_spi_path.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

namespace ubb_spi_board
{

std::string fileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

void generate(const std::string& side, const std::vector<std::string>& options)
{
    const std::string dir = std::string(imageStoreRoot) + "/" + side;
    // Emptied first, so no file of an earlier call stays beside the new ones.
    std::filesystem::remove_all(dir);
    std::vector<std::string> argv{
        testing_board::buildPath("sim/imagegen/ubb-imagegen"), "--out", dir};
    argv.insert(argv.end(), options.begin(), options.end());
    const auto run = common::process::run(argv);
    ASSERT_TRUE(run.ok()) << run.output;
}

std::string flashBytes(const std::string& flash, size_t length)
{
    const std::string path = "/run/flash-" + flash;
    ubbsim::control("spi save " + flash + " " + path + " " +
                    std::to_string(length));
    return fileBytes(path);
}

void idlePath()
{
    ubbsim::control("spi mtd present");
    ubbsim::control("line fault SMC_UBB_FLASH_AB_SEL clear");
    ubbsim::control("fault 3 0x56 clear");
    ubbsim::control("bus 3 present");
    ubbsim::control("reg set 3 0x56 0x63 0");
    if (SpiControllerBound())
    {
        UnbindSpiController();
    }
    // Cleared after the unbind, so whatever the unbind itself adds to the counts does not reach
    // the next test.
    ubbsim::control("spi clear");
    ubbsim::control("script clear");
}

} // namespace ubb_spi_board
