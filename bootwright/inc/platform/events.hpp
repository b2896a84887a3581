#pragma once

// bootwright's fixed-form event records: failed I2C transactions, power-state
// changes and power-good losses, written straight through libzalvolib.

#include "zalvolib.hpp"

#include <cstdint>
#include <string>

// I2C event codes are the I2C status codes of the failed step; 3 (PEC) and
// anything above 6 name no event.
enum I2CEventCode : unsigned
{
    i2cEventOpen = 1,
    i2cEventSlaveAddress = 2,
    i2cEventWrite = 4,
    i2cEventRead = 5,
    i2cEventUnexpectedData = 6,
};

// Records a failed I2C transaction; -1 for an undefined code, otherwise the
// result of ZALVOLIB_AddI2CLog.
int AddI2CEvent(unsigned code, phosphor::logging::level level,
                const std::string& message, bool bootFinished, uint8_t bus,
                uint16_t slaveAddress, uint8_t reg, uint32_t writeCount,
                const uint8_t* writeBuffer, uint32_t readCount,
                const uint8_t* readBuffer);

// Non-volatile then volatile entries for the UBB and the OAMs saying their
// standby or base power is coming on or going off; the last call's result.
int LogPowerStateEvent(bool on, bool standby);

// A critical non-volatile entry for a power signal found down, after a log
// dump request; the result of the entry's library call.
int LogPowerStatusCritical(bool ubb, const std::string& name);

// Asks for a log dump; returns the dump's file path.
std::string TriggerLogDump(const std::string& eventName,
                           const std::string& severity,
                           const std::string& description, double value);

// "0x" and upper-case hexadecimal digits without padding: 26 gives "0x1A".
std::string ToUpperHexString(uint32_t value);
