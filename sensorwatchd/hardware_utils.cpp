/*
 * Low-level helpers that turn register bytes into numbers, record I2C failures and sample a GPIO
 * line. A LINEAR11 read fetches two bytes and splits them into two signed fields by sign
 * extension. A failed read gives a marker value and leaves a status, which the reporting function
 * can turn into a log record.
 */
#include "hardware_utils.hpp"

#include "i2c_device.hpp"
#include "zalvolib.hpp"

#include <gpiod.h>

#include <cerrno>
#include <cmath>
#include <iostream>

#include "time.hpp"

namespace sensorwatchd
{

int32_t signExtend(uint32_t value, uint8_t width)
{
    // Shifting a 32-bit value by 32 is undefined, so full width is returned as it is. Below that,
    // width must be at least 1.
    if (width >= 32)
    {
        return static_cast<int32_t>(value);
    }
    const uint32_t mask = (1U << width) - 1;
    uint32_t kept = value & mask;
    // The field's top bit is its sign. For width 5, 0x1E has bit 4 set, so the upper bits are
    // filled and the result is -2.
    if (kept & (1U << (width - 1)))
    {
        kept |= ~mask;
    }
    return static_cast<int32_t>(kept);
}

double decodeLinear11(const uint8_t bytes[2])
{
    // The low byte comes first. Bytes 0x64, 0xF0 form 0xF064: the upper five bits give exponent
    // -2, the lower eleven mantissa 100, so the value is 25.0.
    const uint32_t word = bytes[0] | static_cast<uint32_t>(bytes[1]) << 8;
    const int32_t exponent = signExtend(word >> 11, 5);
    const int32_t mantissa = signExtend(word & 0x7FF, 11);
    return mantissa * std::pow(2.0, exponent);
}

double readLinear11(int* status, I2cDevice* device, uint16_t address,
                    uint8_t command, uint8_t buffer[2])
{
    const int rc = device->ReadDevice(status, address, command, buffer, 2, true);
    // Both tests are needed before decoding, as a short read would leave part of the buffer
    // unfilled.
    if (*status != 0 || rc != 2)
    {
        return -129.0;
    }
    return decodeLinear11(buffer);
}

void fillI2CLogData(int status, I2CLogData* record, const std::string& message,
                    uint8_t bus, uint16_t slaveAddress, uint8_t registerOffset,
                    uint32_t writeLength, uint8_t* writeBuffer,
                    uint32_t readLength, uint8_t* readBuffer,
                    uint8_t muxChannel)
{
    switch (status)
    {
        case i2cOpenFailed:
        case i2cAddressFailed:
            record->openFailed = true;
            break;
        case i2cWriteFailed:
            record->writeFailed = true;
            break;
        case i2cShortRead:
            record->readFailed = true;
            break;
        case i2cImplausible:
            record->unexpectedData = true;
            break;
        default:
            // Any other status, success included, leaves the record untouched.
            return;
    }
    record->bus = bus;
    record->slaveAddress = slaveAddress;
    record->registerOffset = registerOffset;
    record->writeLength = writeLength;
    record->writeBuffer = writeBuffer;
    record->readLength = readLength;
    record->readBuffer = readBuffer;
    record->message = message;
    record->muxChannel = muxChannel;
}

void reportI2cReadFailure(int status, const std::string& message, int bus,
                          uint16_t address, uint8_t reg, uint32_t length,
                          uint8_t* buffer, uint8_t muxChannel)
{
    const bool bootFinished = GetBootTimeFinish();
    I2CLogData record;
    fillI2CLogData(status, &record, message, static_cast<uint8_t>(bus), address,
                   reg, 0, nullptr, length, buffer, muxChannel);
    ZALVOLIB_AddI2CLog(phosphor::logging::level::WARNING, &record,
                       bootFinished);
}

int GetGPIOValue(unsigned offset)
{
    gpiod_chip* chip = gpiod_chip_open_by_name("gpiochip0");
    if (chip == nullptr)
    {
        std::cout << "GetGPIOValue: Can't open gpiochip0" << std::endl;
        return -1;
    }
    gpiod_line* line = gpiod_chip_get_line(chip, offset);
    if (line == nullptr)
    {
        std::cout << "GetGPIOValue: Can't get line" << std::endl;
        gpiod_chip_close(chip);
        return -1;
    }
    // A line held by another consumer is tried again for up to 100 ms.
    int rc = -1;
    // The steady clock keeps the limit right when the system time is changed.
    const auto giveUp = common::time::steadyNow() + std::chrono::milliseconds(100);
    for (int attempt = 0;
         attempt < 10000 && common::time::steadyNow() < giveUp; ++attempt)
    {
        rc = gpiod_line_request_input(line, "GPU_BASE_PWR_EN");
        // Only a busy line is worth waiting for; any other error ends the loop at once.
        if (rc == 0 || errno != EBUSY)
        {
            break;
        }
        // Replaces the plain failure code, so the message below shows that the line was still
        // busy.
        rc = -EBUSY;
        common::time::sleepFor(std::chrono::microseconds(10));
    }
    if (rc != 0)
    {
        std::cout << "GetGPIOValue: Can't request line, ret=" << rc
                  << std::endl;
        gpiod_line_release(line);
        gpiod_chip_close(chip);
        return -1;
    }
    // Read while the line is still requested; the release and close must follow.
    const int value = gpiod_line_get_value(line);
    gpiod_line_release(line);
    gpiod_chip_close(chip);
    return value < 0 ? -1 : value;
}

} // namespace sensorwatchd
