#pragma once

// Base power of the OAMs: the power-on sequence with its IO expander and
// error-injection set-up, the power-off sequence with the powered-state
// wait, and the power steps around a VR update.

#include "bootwright.hpp"

#include <array>
#include <cstdint>
#include <string>

// The I2C bus of each OAM's own devices, by OAM number.
inline constexpr std::array<int, oamCount> OamI2cBuses{5, 6,  7,  8,
                                                       9, 10, 11, 0};

// Step codes left in lastPowerFaultEvent by a failed base power-on.
inline constexpr uint32_t baseSetupFailed = 16;

// Non-zero when base power is up; 0 with the failing step's code in
// lastPowerFaultEvent.
int Base_Pwr_on_Sqnc(PowerContext& context);
bool ConfigureIOExpander(PowerContext& context, const uint8_t& presentMask);
int SetOAMErrorInjection(PowerContext& context, bool enable);

// Takes base power down from the stage lastPowerFaultEvent names; for a
// powered board first waits for the host's or the monitor's request.
int Base_Pwr_off_Sqnc(PowerContext& context);

// Runs the regulator fault-dump script into its output file.
void RunRegulatorFaultDump();

int PowerOnForRailFlash(PowerContext& context);
int DisableUBBHotswapsForVR(PowerContext& context);

// Reads the host's base power enable line.  A line that keeps failing is
// reported persistently once, later on the console only, and its recovery
// in one line.
class HostEnableLine
{
  public:
    explicit HostEnableLine(std::string failureText) :
        failureText(std::move(failureText))
    {}

    bool read(int& value);

  private:
    std::string failureText;
    bool failing = false;
    bool reported = false;
};
