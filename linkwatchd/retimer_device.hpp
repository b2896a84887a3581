#pragma once

// The per-retimer records of the vendor library, their set-up, the read
// functions behind the temperature and link sensors, the I2C events of
// failed library calls and the reset of a hung bus controller.

#include <aries_api.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <string>

struct I2CLogData;

namespace phosphor::retimer
{

// Retimer n's records; used by the read functions once it is set up.
extern std::array<AriesDeviceType*, 8> retimerDevices;
extern std::array<AriesLinkType, 8> retimerLinks;
extern std::array<bool, 8> linkStateChecked;

// The version strings of the RetimerSDK object: empty until set-up; each
// read and write under versionLock.
struct RetimerVersions
{
    std::array<std::string, 8> sdk;
    std::array<std::string, 8> fw;
};
RetimerVersions retimerVersions();

// 0, or the library's failure code (the attempt's connection closed and
// records freed).
int setupRetimerDevice(int n);

// NaN: no value.  readRetimerTemperature(8) is the hottest retimer of a
// full cycle.
double readRetimerTemperature(int n);
double readRetimerLinkState(int n);

// The failure kind the library's code stands for, the bus, address and
// message; an unknown code leaves the record as it is.
void fillRetimerI2CLog(int code, I2CLogData& record, const std::string& text,
                       uint8_t bus, uint16_t slaveAddress, int readLength,
                       const uint8_t* readBuffer, uint8_t muxChannel);

// The sysfs control file of the bus's I2C controller.
std::string i2cControllerPath(int bus);
void resetI2CController(int bus);

} // namespace phosphor::retimer
