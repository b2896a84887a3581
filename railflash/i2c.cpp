/*
 * Does single I2C transfers on a bus device node, each call standing alone. A RawDevice opens the
 * node, selects the slave address and closes the node when the call ends, so no descriptor or
 * address selection is kept between calls. A call stops at its first failing step. Buffers go
 * through plain write and read, while the register and single-byte forms use the SMBus helpers.
 */
#include "i2c.hpp"

#include "log.hpp"
#include "time.hpp"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <unistd.h>

extern "C"
{
#include <i2c/smbus.h>
}

#include <chrono>
#include <iomanip>
#include <string>

namespace rf
{

namespace
{

// The bus opened with the address selected; closed when it goes.
class RawDevice
{
  public:
    // A constructor cannot return a failure, so callers must test ok() before they use get().
    RawDevice(uint8_t bus, uint16_t address)
    {
        std::string path = "/dev/i2c-" + std::to_string(bus);
        fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0)
        {
            line(lvlErr) << "Error: failed to write VR device";
            return;
        }
        if (ioctl(fd, I2C_SLAVE, static_cast<unsigned long>(address)) < 0)
        {
            line(lvlErr) << "Error: Failed setting i2c dev addr";
            close(fd);
            // With fd back at -1, ok() reports the failure and the destructor does not close the
            // descriptor a second time.
            fd = -1;
            return;
        }
        common::time::sleepFor(std::chrono::milliseconds(10));
    }
    ~RawDevice()
    {
        if (fd >= 0)
        {
            close(fd);
        }
    }
    // A copy would close the same descriptor twice.
    RawDevice(const RawDevice&) = delete;
    RawDevice& operator=(const RawDevice&) = delete;

    bool ok() const
    {
        return fd >= 0;
    }
    int get() const
    {
        return fd;
    }

  private:
    int fd = -1;
};

// A short write counts as a failure: 2 of 3 bytes taken gives false, as does the -1 of a failed
// write.
bool writeAll(int fd, const uint8_t* data, unsigned length)
{
    return write(fd, data, length) == static_cast<ssize_t>(length);
}

} // namespace

int I2CWrite(uint8_t bus, uint16_t address, const uint8_t* data,
             unsigned length)
{
    RawDevice dev(bus, address);
    if (!dev.ok())
    {
        return -1;
    }
    if (!writeAll(dev.get(), data, length))
    {
        line(lvlErr) << "Error: Write - Failed to write to the i2c Bus";
        return -1;
    }
    return 0;
}

int I2CWrite(uint8_t bus, uint16_t address, uint8_t reg, uint8_t value)
{
    RawDevice dev(bus, address);
    if (!dev.ok())
    {
        return -1;
    }
    if (i2c_smbus_write_byte_data(dev.get(), reg, value) < 0)
    {
        line(lvlErr) << "Error: Failed to write address 0x" << std::hex
                     << std::setw(2) << std::setfill('0') << unsigned{reg}
                     << " byte data 0x" << std::setw(2) << unsigned{value};
        return -1;
    }
    return 0;
}

int I2CWrite(uint8_t bus, uint16_t address, uint8_t value)
{
    RawDevice dev(bus, address);
    if (!dev.ok())
    {
        return -1;
    }
    if (i2c_smbus_write_byte(dev.get(), value) < 0)
    {
        line(lvlErr) << "Error: failed to write byte";
        return -1;
    }
    return 0;
}

// The register byte and the read are two separate transfers on one descriptor, not one combined
// transfer. buffer needs room for length bytes, and a short read is a failure.
int I2CRead(uint8_t bus, uint16_t address, uint8_t reg, uint8_t* buffer,
            unsigned length)
{
    RawDevice dev(bus, address);
    if (!dev.ok())
    {
        return -1;
    }
    if (!writeAll(dev.get(), &reg, 1))
    {
        line(lvlErr) << "Error: Read - Failed to write to the i2c bus";
        return -1;
    }
    if (read(dev.get(), buffer, length) != static_cast<ssize_t>(length))
    {
        line(lvlErr) << "Error: Failed to read from the bus";
        return -1;
    }
    return 0;
}

} // namespace rf
