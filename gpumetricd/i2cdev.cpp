#include "i2cdev.hpp"

#include "log.hpp"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>

namespace gpumetricd
{

void I2cBusHandle::openBus()
{
    const std::string path = "/dev/i2c-" + std::to_string(bus);
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
    {
        I2CDEV_LOG(3) << "Failed to open the I2C" << bus << " bus.";
    }
}

bool I2cBusHandle::setSlaveAddress(uint8_t address)
{
    if (::ioctl(fd, I2C_SLAVE, static_cast<unsigned long>(address)) < 0)
    {
        I2CDEV_LOG(3) << "Failed to acquire bus access and/or talk to slave"
                      << static_cast<unsigned>(address) << ".";
        return false;
    }
    return true;
}

int I2cBusHandle::readRegister(uint8_t address, uint8_t reg, uint8_t* buffer,
                               size_t length)
{
    // Without the address a transfer would go to whatever the descriptor
    // last pointed at (address 0, the general call, on a fresh one).
    if (!setSlaveAddress(address))
    {
        return 0;
    }
    if (::write(fd, &reg, 1) != 1)
    {
        return 0;
    }
    return static_cast<int>(::read(fd, buffer, length));
}

void I2cBusHandle::closeBus()
{
    if (fd >= 0)
    {
        ::close(fd);
    }
    fd = -1;
}

} // namespace gpumetricd
