/*
 * Builds the device and sysfs paths, sends packets and registers or deletes the slave device.
 * Sending goes through one ioctl on the open I2C device, while the slave device is managed by
 * writing text commands to sysfs control files. Failures come back as errno values, except from
 * openLogged(), which gives -1, and remove(), which only logs. SlaveDevice remembers what it
 * registered or adopted so that remove() can name the same bus and address.
 */
#include "i2c_io.hpp"

#include "log.hpp"
#include "time.hpp"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace busdock
{

namespace
{

constexpr const char* sysfsDevices = "/sys/bus/i2c/devices";
// Register base of bus N's controller is 0x1E78A080 + 0x80 * N.
constexpr unsigned controllerBaseInPages = 0x3CF141;

// Text beyond 159 characters is cut off.
std::string format(const char* fmt, auto... args)
{
    char buffer[160];
    std::snprintf(buffer, sizeof(buffer), fmt, args...);
    return buffer;
}

// Writes text to a sysfs control file in one write; 0 or an errno value.
int writeControl(const std::string& path, const std::string& text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
    {
        return errno;
    }
    // Sysfs handles each write as a complete command, so a short write is not continued but
    // reported as EIO. An error from close() counts only if the write itself succeeded.
    const ssize_t n = write(fd, text.data(), text.size());
    int err = n == static_cast<ssize_t>(text.size()) ? 0 : n < 0 ? errno : EIO;
    if (close(fd) != 0 && err == 0)
    {
        err = errno;
    }
    return err;
}

} // namespace

std::string i2cDevicePath(int bus)
{
    return format("/dev/i2c-%d", bus);
}

// Bus 15 with address 0x57 gives 0x1000 + 0x57, so the directory is 15-1057.
std::string slaveQueuePath(int bus, uint8_t ownAddress)
{
    return format("%s/%d-%04x/%s", sysfsDevices, bus, ownSlaveFlag + ownAddress,
                  slaveDeviceName);
}

std::string controllerResetPath(int bus)
{
    // Multiplying by 128 turns pages of 0x80 bytes into the register address: bus 2 gives 0x3CF143
    // * 0x80, so the name starts with 1e78a180.
    return format("/sys/devices/platform/ahb/ahb:apb/ahb:apb:bus@1e78a000/"
                  "%08x.i2c-bus/i2cctrl",
                  (static_cast<unsigned>(bus) + controllerBaseInPages) * 128);
}

int openLogged(const std::string& path, int flags, const char* opening)
{
    logLine("%s %s", opening, path.c_str());
    int fd = open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0)
    {
        // Saved first, because logging may change errno.
        const int err = errno;
        logLine("Failed to open %s (errno %d: %s)", path.c_str(), err,
                std::strerror(err));
    }
    return fd;
}

int writeI2cPacket(int fd, uint8_t address, std::span<const uint8_t> bytes)
{
    i2c_msg message{};
    message.addr = address;
    message.flags = 0;
    message.len = static_cast<uint16_t>(bytes.size());
    // The cast only satisfies the struct's type: with flags 0 this is a write, so the kernel reads
    // the buffer and does not change it.
    message.buf = const_cast<uint8_t*>(bytes.data());
    i2c_rdwr_ioctl_data transfer{&message, 1};
    const int r = ioctl(fd, I2C_RDWR, &transfer);
    // I2C_RDWR returns the number of messages transferred, so 1 is success. Any other non-negative
    // result has no errno and becomes EIO.
    if (r == 1)
    {
        return 0;
    }
    return r < 0 ? errno : EIO;
}

int SlaveDevice::create(int bus, uint8_t ownAddress)
{
    const auto path = format("%s/i2c-%d/new_device", sysfsDevices, bus);
    logLine("Open %s", path.c_str());
    logLine("New I2C device %s 0x10%02x", slaveDeviceName, ownAddress);
    const int err = writeControl(
        path, format("%s 0x10%02x\n", slaveDeviceName, ownAddress));
    if (err != 0)
    {
        logLine("Failed to create I2C device %s 0x10%02x through %s (error "
                "%d: %s)",
                slaveDeviceName, ownAddress, path.c_str(), err,
                std::strerror(err));
        // created_ stays unset on this path, so remove() leaves a device that belongs to someone
        // else alone. createSlave() relies on getting EBUSY unchanged.
        return err;
    }
    adopt(bus, ownAddress);
    common::time::sleepFor(std::chrono::microseconds(1));
    return 0;
}

void SlaveDevice::adopt(int bus, uint8_t ownAddress)
{
    bus_ = bus;
    address_ = ownAddress;
    created_ = true;
}

void SlaveDevice::remove()
{
    if (!created_)
    {
        return;
    }
    // Cleared before the attempt, so a second call does nothing even if the deletion fails.
    created_ = false;
    const auto path = format("%s/i2c-%d/delete_device", sysfsDevices, bus_);
    logLine("Delete I2C device %s 0x10%02x", slaveDeviceName, address_);
    const int err = writeControl(path, format("0x10%02x\n", address_));
    if (err != 0)
    {
        logLine("Failed to delete I2C device 0x10%02x through %s (error %d: "
                "%s)",
                address_, path.c_str(), err, std::strerror(err));
    }
}

} // namespace busdock
