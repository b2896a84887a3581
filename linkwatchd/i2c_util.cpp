/*
 * Performs single SMBus block transfers through Linux i2c-dev and samples GPIO lines through
 * libgpiod. Each call opens its bus or chip and closes it again before returning, so no handle is
 * kept between calls. The checked transfer only tests its arguments and then hands over to the
 * plain one. The power check builds on the GPIO read and clears the shared basePowerEnabled flag
 * when the line is low.
 */
#include "i2c_util.hpp"

#include "monitor_state.hpp"
#include "time.hpp"

#include <fcntl.h>
#include <gpiod.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <unistd.h>

extern "C"
{
#include <i2c/smbus.h>
}

#include <cerrno>
#include <iostream>
#include <mutex>
#include <string>

namespace phosphor::retimer
{

namespace
{
// Held for a whole GetGPIOValue call, retries included, so on a busy line other callers can wait
// for 100 ms or more (10,000 waits of 10 µs).
std::mutex gpioLock;
} // namespace

bool i2cUtil::WriteReadBytes(int bus, int slaveAddress, uint8_t registerOffset,
                             int writeLength, const uint8_t* writeBuffer,
                             uint8_t readLength, uint8_t* readBuffer)
{
    if (bus > 15 || slaveAddress > 127)
    {
        std::cerr << "Parameter over range when call the function - "
                     "WriteReadBytes.\n";
        return false;
    }
    const std::string path = "/dev/i2c-" + std::to_string(bus);
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
    {
        std::cerr << "Failed to open the I2C bus\n";
        return false;
    }
    // Tells "nothing to do" from success: if neither part has both a length and a buffer, the call
    // returns false without any transfer having failed.
    bool asked = false;
    bool ok = true;
    // Binds the address to this descriptor; both SMBus calls below rely on it.
    if (ioctl(fd, I2C_SLAVE, slaveAddress) < 0)
    {
        std::cerr << "Failed to acquire bus access and/or talk to slave\n";
        ok = false;
    }
    if (ok && writeLength > 0 && writeBuffer != nullptr)
    {
        asked = true;
        if (i2c_smbus_write_i2c_block_data(fd, registerOffset,
                                           static_cast<uint8_t>(writeLength),
                                           writeBuffer) != 0)
        {
            std::cerr << "I2C write function failed.\n";
            ok = false;
        }
    }
    // Skipped after a failed write, since ok is then false. The read returns its byte count where
    // the write returns 0, hence the different comparisons.
    if (ok && readLength > 0 && readBuffer != nullptr)
    {
        asked = true;
        if (i2c_smbus_read_i2c_block_data(fd, registerOffset, readLength,
                                          readBuffer) != readLength)
        {
            std::cerr << "I2C read function failed.\n";
            ok = false;
        }
    }
    close(fd);
    return ok && asked;
}

bool i2cUtil::WriteReadBytesChecked(int bus, int slaveAddress,
                                    uint8_t registerOffset, int writeLength,
                                    const uint8_t* writeBuffer,
                                    uint8_t readLength, uint8_t* readBuffer)
{
    // A length of 4 with a null buffer is refused here. Zero and null for both parts passes this
    // test, but WriteReadBytes then returns false because nothing was asked for.
    if ((writeLength == 0) != (writeBuffer == nullptr) ||
        (readLength == 0) != (readBuffer == nullptr))
    {
        std::cerr << "Call the function - WriteReadBytes improperly.\n";
        return false;
    }
    return WriteReadBytes(bus, slaveAddress, registerOffset, writeLength,
                          writeBuffer, readLength, readBuffer);
}

int GetGPIOValue(int lineOffset)
{
    std::lock_guard guard(gpioLock);
    gpiod_chip* chip = gpiod_chip_open_by_name("gpiochip0");
    if (chip == nullptr)
    {
        std::cout << "GetGPIOValue: Can't open gpiochip0" << std::endl;
        return -1;
    }
    gpiod_line* line =
        gpiod_chip_get_line(chip, static_cast<unsigned>(lineOffset));
    if (line == nullptr)
    {
        std::cout << "GetGPIOValue: Can't get line" << std::endl;
        gpiod_chip_close(chip);
        return -1;
    }
    int rc = -1;
    for (int attempt = 0; attempt < 10000; ++attempt)
    {
        rc = gpiod_line_request_input(line, "GPU_BASE_PWR_EN");
        // Only EBUSY is worth another try; success and other errors end the loop at once.
        if (rc == 0 || errno != EBUSY)
        {
            break;
        }
        common::time::sleepFor(std::chrono::microseconds(10));
    }
    int value = -1;
    if (rc != 0)
    {
        std::cout << "GetGPIOValue: Can't request line, ret=" << rc
                  << std::endl;
    }
    else
    {
        value = gpiod_line_get_value(line);
        value = value < 0 ? -1 : value;
        gpiod_line_release(line);
    }
    gpiod_chip_close(chip);
    return value;
}

bool checkGpuBasePowerEnabled()
{
    // Reads of 1 or -1 just move on to the next sample, so -1, 1, 0 still clears the flag on the
    // third. The flag is not set again here when the line is high.
    for (int i = 0; i < 3; ++i)
    {
        if (GetGPIOValue(basePowerEnableLine) == 0)
        {
            basePowerEnabled = false;
            return false;
        }
    }
    return true;
}

} // namespace phosphor::retimer
