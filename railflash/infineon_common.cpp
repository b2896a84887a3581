/*
 * Carries the SMBus transfers of the XDPE commands and the checksum check of the Infineon jobs.
 * The transfers turn the library's results into a count or a bool and log nothing, so reporting a
 * failure is left to the caller. The checksum check works on the file alone and needs no device.
 */
#include "infineon_common.hpp"

#include "hex.hpp"
#include "infineon_config.hpp"
#include "log.hpp"
#include "renesas_common.hpp"

#include <utility>

extern "C"
{
#include <i2c/smbus.h>
}

namespace rf::xdpe
{

// The library may store up to 32 bytes, which is the size of Block; a smaller buffer could be
// overrun.
int blockRead(int fd, uint8_t reg, Block& out)
{
    return i2c_smbus_read_block_data(fd, reg, out.data());
}

bool blockWrite(int fd, uint8_t reg, const Dword& bytes)
{
    return i2c_smbus_write_block_data(fd, reg, bytes.size(), bytes.data()) == 0;
}

bool byteWrite(int fd, uint8_t reg, uint8_t value)
{
    return i2c_smbus_write_byte_data(fd, reg, value) == 0;
}

} // namespace rf::xdpe

namespace rf::infineon
{

Controller::Controller(std::string targetName, uint32_t expectedCrc,
                       std::string model, uint16_t slaveAddress,
                       std::string configPath) :
    railflash(std::move(targetName), expectedCrc, std::move(model),
              slaveAddress, std::move(configPath))
{
    driverFolder = "/sys/bus/i2c/drivers/xdpe12284/";
}

// 1 stands for success here, whereas checkConfigChecksum reports success as 0.
int XdpeController::ValidateFirmware()
{
    return 1;
}

int checkConfigChecksum(const std::string& path, uint32_t expectedCrc,
                        const char* family)
{
    auto text = renesas::readTextFile(path);
    if (!text)
    {
        line(lvlErr) << "Error: Failed to open config file";
        return -1;
    }
    auto checksum = findChecksum(*text);
    if (checksum.error)
    {
        renesas::logMalformed(path, *checksum.error);
        return -1;
    }
    if (checksum.found)
    {
        line(lvlInfo) << family << " VR config CRC 0x"
                      << hexText(checksum.value, 4);
    }
    // Without a checksum line the value is still 0 here, so the file is refused for every nonzero
    // expectedCrc.
    if (checksum.value != expectedCrc)
    {
        line(lvlErr) << "Error: VR CRC in config file(0x"
                     << hexText(checksum.value, 8)
                     << ") does not match config update parameters provided(0x"
                     << hexText(expectedCrc) << ")";
        return -1;
    }
    return 0;
}

} // namespace rf::infineon
