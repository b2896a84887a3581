#pragma once

// The OAM VR round's shared pieces: the pause flag of the DAC dump and the
// selection of an OAM's channel on the bus-2 VR multiplexer.

#include "i2c_device.hpp"

#include <atomic>
#include <cstdint>

namespace sensorwatchd
{

// While 0 the OAM VR round does nothing (a DAC dump is running).
extern std::atomic<uint8_t> vrPollingEnabled;

constexpr uint16_t vrMuxAddress = 0x70;

// Selects OAM oam's channel; result takes the write's result (0 or
// negative); a failure is reported with the OAM as mux channel.  Returns 0.
int selectVrMuxChannel(int* status, I2cDevice& vrDevice, uint8_t oam,
                       int* result);

} // namespace sensorwatchd
