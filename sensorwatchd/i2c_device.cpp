/*
 * Opens one bus's device node and runs register reads and writes through it, setting the target
 * address before every transfer because the address is state of the descriptor. OpenDevice has to
 * succeed first: with fd_ at -1, setAddress fails and nothing is sent. When PEC is asked for,
 * reads and writes go to their _PEC variants, whose checksum covers the address and command bytes
 * as well as the data. Nothing here locks, so an object belongs to one thread at a time.
 */
#include "i2c_device.hpp"

#include "crc.hpp"
#include "logging.hpp"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <unistd.h>

extern "C" {
#include <i2c/smbus.h>
}

#include <cstdio>
#include <cstring>
#include <iomanip>
#include <vector>

namespace sensorwatchd
{

namespace
{
constexpr int attempts = 3;
// Turning PEC on or off only fails on a bad descriptor; stop trying then.
constexpr int pecSwitchAttempts = 3;
} // namespace

uint8_t smbusPec(const uint8_t* data, unsigned length, uint8_t crc)
{
    return common::crc::smbusPec({data, length}, crc);
}

I2cDevice::I2cDevice(int bus) : bus_(bus) {}

// A failed open leaves fd_ at -1. Close before opening again, since the new descriptor overwrites
// the one in fd_.
void I2cDevice::OpenDevice(int* status)
{
    char path[32];
    std::snprintf(path, sizeof path, "/dev/i2c-%d", bus_);
    for (int i = 0; i < attempts; ++i)
    {
        fd_ = ::open(path, O_RDWR | O_CLOEXEC);
        if (fd_ >= 0)
        {
            *status = i2cOk;
            return;
        }
        *status = i2cOpenFailed;
    }
}

void I2cDevice::CloseDevice()
{
    if (fd_ >= 0)
    {
        ::close(fd_);
    }
    fd_ = -1;
}

// Also fails when a kernel driver has claimed the address, as I2C_SLAVE then reports it busy.
bool I2cDevice::setAddress(int* status, uint16_t address)
{
    for (int i = 0; i < attempts; ++i)
    {
        if (fd_ >= 0 && ::ioctl(fd_, I2C_SLAVE, address) >= 0)
        {
            *status = i2cOk;
            return true;
        }
        *status = i2cAddressFailed;
    }
    return false;
}

bool I2cDevice::setPec(int* status, bool on)
{
    for (int i = 0; i < pecSwitchAttempts; ++i)
    {
        if (::ioctl(fd_, I2C_PEC, on ? 1UL : 0UL) >= 0)
        {
            return true;
        }
        *status = i2cPecFailed;
    }
    return false;
}

// On failure the last transfer's result comes back, negative or a different count, so callers
// compare it with length or look at status. One block carries at most 32 bytes.
int I2cDevice::ReadDevice(int* status, uint16_t address, uint8_t command,
                          uint8_t* buffer, unsigned length, bool usePec)
{
    if (!setAddress(status, address))
    {
        return -1;
    }
    if (usePec)
    {
        return ReadDevice_PEC(status, address, command, buffer, length);
    }
    int rc = -1;
    for (int i = 0; i < attempts; ++i)
    {
        rc = i2c_smbus_read_i2c_block_data(fd_, command,
                                           static_cast<uint8_t>(length),
                                           buffer);
        if (rc == static_cast<int>(length))
        {
            *status = i2cOk;
            return rc;
        }
        *status = i2cShortRead;
    }
    return rc;
}

int I2cDevice::ReadDevice_PEC(int* status, uint16_t address, uint8_t command,
                              uint8_t* buffer, unsigned length)
{
    if (!setPec(status, true))
    {
        return -1;
    }
    *status = i2cOk;
    // Room for the data and the three bytes that precede it in the checksum. The PEC is fetched as
    // one more data byte, so length can be at most 31.
    std::vector<uint8_t> scratch(length + 3);
    int rc = -1;
    bool matched = false;
    for (int i = 0; i < attempts && !matched; ++i)
    {
        std::fill(scratch.begin(), scratch.end(), 0);
        rc = i2c_smbus_read_i2c_block_data(
            fd_, command, static_cast<uint8_t>(length + 1), scratch.data());
        if (rc != static_cast<int>(length + 1))
        {
            *status = i2cShortRead;
            continue;
        }
        // Saved before the bytes move: for a 2-byte read the PEC sits in scratch[2], which the
        // read address overwrites. Address 0x12 and command 0xD2 give 0x24 0xD2 0x25, then the two
        // data bytes.
        const uint8_t received = scratch[length];
        std::memmove(scratch.data() + 3, scratch.data(), length);
        scratch[0] = static_cast<uint8_t>(address << 1);
        scratch[1] = command;
        scratch[2] = static_cast<uint8_t>(address << 1 | 1);
        if (smbusPec(scratch.data(), length + 3) == received)
        {
            std::memcpy(buffer, scratch.data() + 3, length);
            *status = i2cOk;
            matched = true;
        }
        else
        {
            *status = i2cPecFailed;
        }
    }
    int offStatus = *status;
    setPec(&offStatus, false);
    // A PEC that never matched is a failure for every caller, whatever the
    // byte count: the buffer holds nothing new.
    if (!matched)
    {
        // After a mismatch rc is still length + 1, and rc - 1 would look like a full read.
        return *status == i2cPecFailed ? -1 : rc - 1;
    }
    // Takes the PEC byte out of the count: 3 bytes received for a 2-byte register return 2.
    return rc - 1;
}

int I2cDevice::WriteDevice(int* status, uint16_t address, uint8_t command,
                           const uint8_t* data, unsigned length, bool usePec)
{
    if (!setAddress(status, address))
    {
        return -1;
    }
    if (usePec)
    {
        return WriteDevice_PEC(status, address, command, data, length);
    }
    int rc = -1;
    for (int i = 1; i <= attempts; ++i)
    {
        rc = i2c_smbus_write_i2c_block_data(
            fd_, command, static_cast<uint8_t>(length), data);
        if (rc >= 0)
        {
            *status = i2cOk;
            return rc;
        }
        *status = i2cWriteFailed;
        Logger(3, __FILE__, __LINE__, true, false, true, "", "", "", "")
            << "I2C bus" << bus_ << " WriteDevice fail" << " ,addr = 0x"
            << std::hex << std::setw(4) << std::setfill('0') << address
            << " ,cmd = 0x" << std::setw(2) << static_cast<unsigned>(command)
            << std::dec << " ,retry = " << i;
    }
    return rc;
}

// Makes a single try, where the plain write makes up to three.
int I2cDevice::WriteDevice_PEC(int* status, uint16_t address, uint8_t command,
                               const uint8_t* data, unsigned length)
{
    if (!setPec(status, true))
    {
        return -1;
    }
    *status = i2cOk;
    std::vector<uint8_t> scratch(length + 3);
    scratch[0] = static_cast<uint8_t>(address << 1);
    scratch[1] = command;
    std::memcpy(scratch.data() + 2, data, length);
    const uint8_t pec = smbusPec(scratch.data(), length + 2);
    // The buffer held write address, command and data for the checksum; now it becomes the
    // payload, data followed by the PEC.
    std::memcpy(scratch.data(), data, length);
    scratch[length] = pec;
    const int rc = i2c_smbus_write_i2c_block_data(
        fd_, command, static_cast<uint8_t>(length + 1), scratch.data());
    int offStatus = i2cOk;
    setPec(&offStatus, false);
    *status = rc < 0 ? i2cWriteFailed : i2cOk;
    return rc;
}

} // namespace sensorwatchd
