#pragma once

// The standby power steps: sequence 1 (start-up or found powered), the
// UBB FPGA configuration and sequence 2, sequence 3 (presence files, DACs,
// FPGA ready) and the standby power-off.

#include <cstdint>
#include <string>
#include <vector>

struct PowerContext;

// Sequence 1.
bool Stby_Pwr_on_Sqnc_1(PowerContext& context);
bool StartUp(PowerContext& context);
bool CheckResetPowerGood(PowerContext& context);
uint32_t ReadResetReason();

// Sequence 2.
bool Stby_Pwr_on_Sqnc_2_PreRetimer(PowerContext& context, uint8_t side);
bool ConfigureUBBFPGA(PowerContext& context, uint8_t side);
bool Stby_Pwr_on_Sqnc_2(PowerContext& context);
bool EnableOAMRail(PowerContext& context);
bool CheckMixedOAM();
bool DetectMissingOAM();
// Runs the power-manager recovery script and reports its marker files.
void RunRMRecoveryScript();

// Sequence 3.
bool Stby_Pwr_on_Sqnc_3(PowerContext& context);
bool WriteOAMPresenceFiles();
bool CheckDacConfig();

// Standby power-off, from the stage that lastPowerFaultEvent names.
enum class StandbyOffStep : char
{
    fpgaReady = 'G',
    oamRails = 'O',
    retimerNewRails = 'N',
    retimerRails = 'R',
    fpgaRails = 'F',
    hmcReady = 'H',
};
std::vector<StandbyOffStep> StandbyPowerOffSteps(uint32_t lastPowerFaultEvent);
bool StandbyPowerOff(PowerContext& context);
