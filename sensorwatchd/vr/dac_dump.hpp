#pragma once

// The DAC register dump of the VR status service: five bytes of each OAM's
// DAC (bus 2 behind its mux channel, 0x60) into /tmp/dacReg.txt, with the
// OAM VR round paused meanwhile.

#include <cstdint>
#include <string>

namespace sensorwatchd
{

// True when the file was written to its end or holds the driver note.
bool dumpAllDacRegisters();

// One SMBus I2C-block read on a one-shot open; 1 unless the open, the
// address or the read failed.
int readDacBlock(const std::string& device, uint16_t address, uint8_t command,
                 uint8_t length, uint8_t* buffer);

} // namespace sensorwatchd
