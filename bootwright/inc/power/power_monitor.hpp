#pragma once

// The power-monitor thread: power-good checks of every rail group while
// the board is powered, their error handling, and the FPGAs' SGPIO faults.

#include <cstdint>
#include <vector>

struct PowerContext;

struct PowerGoodCheckEntry
{
    uint32_t eventNumber;
    uint8_t powerGoodMask;
    uint8_t powerGoodRegister;
    uint16_t address;
    uint32_t bus;
};

using PowerGoodCheckList = std::vector<PowerGoodCheckEntry>;

PowerGoodCheckList FpgaRailsPowerGood();
PowerGoodCheckList RetimerNewRailsPowerGood();
PowerGoodCheckList RetimerRailsPowerGood();
PowerGoodCheckList OamRailsPowerGood();
PowerGoodCheckList HotswapModulePowerGood();

// What one check list found.  unreadable: a power-good register could not
// be read at all, which is a fault of the monitoring, not of the power.
enum class PowerGoodOutcome
{
    passed,
    lost,
    unreadable,
};

PowerGoodOutcome CheckPowerGood(PowerContext& context,
                                const PowerGoodCheckList& list);
// True when every entry passed (also for an empty list).
bool PWRMON_PwrGd_Chk(PowerContext& context, const PowerGoodCheckList& list);
void PWRMON_errorHandle(PowerContext& context);

// One monitor cycle after its sleep.
void PowerMonitorCycle(PowerContext& context);
[[noreturn]] void PowerMonitor(PowerContext& context);
