#pragma once

// The OAM VR round: once per pass over the OAMs, each powered and booted
// OAM's rails have their status registers read and published on VRMon, and
// their temperature, current and voltage stored in the reading store.  The
// OAM drives its VR bus (bus 2 behind the multiplexer) itself, so every
// access lies between an acquire and a release of that OAM's bus.

#include "i2c_device.hpp"
#include "vr/vr_info.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace sensorwatchd
{

// While 0 the OAM VR round does nothing (a DAC dump is running).
extern std::atomic<uint8_t> vrPollingEnabled;
// Held through one OAM's round and through a whole DAC dump: the OAMs' VR
// buses share one multiplexer, so a dump must not move it under a round.
extern std::mutex vrMuxUse;

constexpr uint16_t vrMuxAddress = 0x70;
constexpr uint16_t oamPowerFlagsAddress = 0x56;
constexpr uint8_t oamPowerFlagsRegister = 0x61;

// One OAM's round: status of every listed rail, then the sensor readings.
void pollOamVrs(int* status, I2cDevice& vrDevice, I2cDevice& boardDevice,
                uint8_t oam);

// Selects OAM oam's channel; result takes the write's result (0 or
// negative); a failure is reported with the OAM as mux channel.  Returns 0.
int selectVrMuxChannel(int* status, I2cDevice& vrDevice, uint8_t oam,
                       int* result);

// Older boards (VR hardware designs 7 and 14) may have the IBC at 0x10 or
// 0x1F instead of its listed address: tested once per OAM, and the address
// that answers (else the last tried) replaces the listed one.  False only
// when the IBC is not listed or answered nowhere.
bool testVrI2cAddresses(int* status, I2cDevice& vrDevice, uint8_t oam);
// The same with the design given (the public one asks bootwright).
bool testVrI2cAddressesOfDesign(int* status, I2cDevice& vrDevice, uint8_t oam,
                                long design);
// Forgets the tested marks (tests).
void resetVrAddressTests();

// Whether the rail answers a temperature read at its listed address.
bool probeVrAddress(int* status, I2cDevice& vrDevice, uint8_t oam,
                    const std::string& rail, uint8_t address);

// Reads and publishes one rail's status with the bus held (acquired by the
// caller); gives the bus back.  2 when the status word was read, else -1.
int readVrRailStatus(int* status, I2cDevice& vrDevice, I2cDevice& boardDevice,
                     uint8_t oam, uint8_t command, const VrInfo& rail);

// The rail's register, its page written first on paged models; the bytes
// read, 0 when the page could not be set.
int GetVRStatusRead(int* status, I2cDevice& vrDevice, uint8_t command,
                    uint8_t* buffer, unsigned length, const VrInfo& rail);

// The temperature, current and voltage of the 18 rails into the reading
// store, or a marker for the whole OAM (-129 mux or power flags failed,
// -128 rails or base power off).  Returns 0.
int pollOamVrSensors(int* status, I2cDevice& vrDevice, I2cDevice& boardDevice,
                     uint8_t oam, const int* muxResult);
void setOamVrReadings(int32_t value, unsigned oam);

} // namespace sensorwatchd
