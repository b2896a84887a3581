/*
 * Carries out register transfers on one Linux I2C adapter through its device node. The constructor
 * reports no error: a failed open leaves fd negative, selectSlave then fails on it, and each
 * transfer returns its own failure value. Reads and writes by offset send a 16-bit address, high
 * byte first, while the SMBus read sends an 8-bit command.
 */
#include "i2c_bus.hpp"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>

// Gives the library's functions C linkage, so that calls from C++ resolve to the C symbols.
extern "C"
{
#include <i2c/smbus.h>
}

#include <cstdio>
#include <cstring>
#include <vector>

namespace fusewarden
{

I2cBus::I2cBus(unsigned bus)
{
    char path[16];
    std::snprintf(path, sizeof(path), "/dev/i2c-%u", bus);
    fd = open(path, O_RDWR | O_CLOEXEC);
}

I2cBus::~I2cBus()
{
    CloseChannel();
}

void I2cBus::CloseChannel()
{
    if (fd >= 0)
    {
        close(fd);
    }
    // Makes a second call harmless, since the destructor closes again after an explicit
    // CloseChannel.
    fd = -1;
}

bool I2cBus::selectSlave(uint16_t slave)
{
    bool selected =
        ioctl(fd, I2C_SLAVE, static_cast<unsigned long>(slave)) >= 0;
    // Packet error checking is switched off because the raw transfers here carry no checksum byte.
    bool pecOff = ioctl(fd, I2C_PEC, 0UL) >= 0;
    return selected && pecOff;
}

bool I2cBus::SetSlaveAddr_(uint16_t addr)
{
    return selectSlave(addr);
}

bool I2cBus::WriteToMemFrom(uint16_t slave, uint16_t offset,
                            const uint8_t* data, unsigned len)
{
    if (!selectSlave(slave))
    {
        return false;
    }
    std::vector<uint8_t> buffer(len + 2U);
    // Offset 0x1234 goes out as 0x12, 0x34, ahead of the data in the same message.
    buffer[0] = static_cast<uint8_t>(offset >> 8);
    buffer[1] = static_cast<uint8_t>(offset & 0xFF);
    if (len > 0)
    {
        std::memcpy(buffer.data() + 2, data, len);
    }
    return write(fd, buffer.data(), buffer.size()) ==
           static_cast<ssize_t>(buffer.size());
}

int I2cBus::ReadFromMem(uint16_t slave, uint16_t offset, uint8_t* data,
                        unsigned len)
{
    if (!selectSlave(slave))
    {
        return 0;
    }
    uint8_t address[2] = {static_cast<uint8_t>(offset >> 8),
                          static_cast<uint8_t>(offset & 0xFF)};
    // The address write and the read are joined by a repeated start, with no stop between them.
    i2c_msg messages[2] = {
        {slave, 0, 2, address},
        {slave, I2C_M_RD, static_cast<uint16_t>(len), data},
    };
    i2c_rdwr_ioctl_data transfer{messages, 2};
    if (ioctl(fd, I2C_RDWR, &transfer) < 0)
    {
        return 0;
    }
    return static_cast<int>(len);
}

int I2cBus::ReadSmbus(uint16_t slave, uint16_t command, uint8_t* data,
                      unsigned len)
{
    if (!selectSlave(slave))
    {
        return 0;
    }
    // Only the low byte of command is sent.
    return i2c_smbus_read_i2c_block_data(fd, static_cast<uint8_t>(command),
                                         static_cast<uint8_t>(len), data);
}

} // namespace fusewarden
