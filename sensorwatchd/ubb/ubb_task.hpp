#pragma once

// The UBB polling thread: the EMC1438 board temperatures, the UBB's VR
// rails and hot-swap controllers, their power-good events, the
// consolidated temperatures and the inband pushes to OAM 0.

#include <cstdint>
#include <string>

namespace sensorwatchd
{

class I2cDevice;

void* UBB_Task(void* unused);

// One board temperature: the first reading of up to three without the
// invalid bit (re-read while above 79); previous when every reading was
// marked invalid, -129.0 when none could be read.
double readEmc1438Temp(int* status, I2cDevice* device, uint16_t address,
                       uint8_t reg, double previous);

// The STATUS_WORD with bit 11 as power good for every model; a fall of it
// with base power on is a critical event.  -1.0 when unreadable.
double readHscStatus(int* status, const std::string& rail, I2cDevice* device,
                     double previous);

// Asks the FRU device service to rescan until the product is known (up to
// five times) and sets the warmest die's fixed warning limit from it.
void rescanFruDevice();

} // namespace sensorwatchd
