#pragma once

// Decoding of PMBus words, the GPIO read and the I2C failure report shared
// by the polling tasks.

#include <cstdint>
#include <string>

struct I2CLogData;

namespace sensorwatchd
{

class I2cDevice;

int32_t signExtend(uint32_t value, uint8_t width);
// LINEAR11 of the two bytes, low byte first.
double decodeLinear11(const uint8_t bytes[2]);
// Reads a 2-byte PMBus register with PEC; -129.0 when the read fails.
double readLinear11(int* status, I2cDevice* device, uint16_t address,
                    uint8_t command, uint8_t buffer[2]);

void fillI2CLogData(int status, I2CLogData* record, const std::string& message,
                    uint8_t bus, uint16_t slaveAddress, uint8_t registerOffset,
                    uint32_t writeLength, uint8_t* writeBuffer,
                    uint32_t readLength, uint8_t* readBuffer,
                    uint8_t muxChannel);
// The whole report of a failed read: the journal entry through the logging
// library at warning, marked with the boot-time marker.
void reportI2cReadFailure(int status, const std::string& message, int bus,
                          uint16_t address, uint8_t reg, uint32_t length,
                          uint8_t* buffer, uint8_t muxChannel = 0);

// 0 or 1, -1 on any failure.
int GetGPIOValue(unsigned offset);

} // namespace sensorwatchd
