/*
 * Wraps one /dev/i2c-N node behind open, address, block read and close calls, with the descriptor
 * owned by the object and closed at the latest by its destructor.
 */
#include "i2cdev.hpp"

#include "console_log.hpp"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <unistd.h>

// Gives libi2c's functions C linkage, without which the link would fail.
extern "C"
{
#include <i2c/smbus.h>
}

#include <cerrno>
#include <string>

namespace wellnessd
{

I2cDevice::~I2cDevice()
{
    CloseDevice();
}

bool I2cDevice::OpenDevice()
{
    // A repeated open would otherwise leak the earlier descriptor.
    CloseDevice();
    const std::string path = "/dev/i2c-" + std::to_string(bus_);
    fd_ = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0)
    {
        WELLNESS_LOG(3) << "Failed to open the I2C" << bus_ << " bus.";
        return false;
    }
    return true;
}

bool I2cDevice::SetSlaveAddress(uint8_t address)
{
    if (fd_ < 0 || ioctl(fd_, I2C_SLAVE, static_cast<long>(address)) < 0)
    {
        WELLNESS_LOG(3) << "Failed to acquire bus access and/or talk to slave"
                        << static_cast<unsigned>(address);
        return false;
    }
    return true;
}

int I2cDevice::ReadBlock(uint8_t address, uint8_t reg, uint8_t* buffer,
                         uint8_t length)
{
    if (fd_ < 0)
    {
        return -EBADF;
    }
    SetSlaveAddress(address);
    const int rc = i2c_smbus_read_i2c_block_data(fd_, reg, length, buffer);
    // A success can still be fewer bytes than asked for, so callers compare the count.
    return rc < 0 ? -errno : rc;
}

void I2cDevice::CloseDevice()
{
    if (fd_ >= 0)
    {
        close(fd_);
        // Keeps a later close from hitting a reused descriptor number.
        fd_ = -1;
    }
}

} // namespace wellnessd
