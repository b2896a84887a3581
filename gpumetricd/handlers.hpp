#pragma once

// The metric handlers that metricTable holds, one per metric id.

namespace gpumetricd
{

void refreshCpuTemp(int oam);              // 0
void refreshEnergyAccumulator(int oam);    // 1
void refreshMaxBoardPower(int oam);        // 2
void refreshCurrentCardPower(int oam);     // 3
void refreshSelectedCardPower(int oam);    // 4
void refreshMemBandwidth(int oam);         // 5
void refreshEccUnCorrectedErrCnt(int oam); // 6
void refreshMemClkFclk(int oam);           // 7
void refreshMaxMemClkFclk(int oam);        // 8
void refreshGfxFrequencyRange(int oam);    // 9
void refreshMaxcTDP(int oam);              // 10
void refreshGfxClkFreqLimits(int oam);     // 11
void refreshDfPstate(int oam);             // 12
void refreshTDP(int oam);                  // 13
template <int Link>
void refreshAggregateBw(int oam); // 14..20, links G1..G7
template <int Link>
void refreshReadBw(int oam); // 21..27
template <int Link>
void refreshWriteBw(int oam);             // 28..34
void refreshMaxSpeedGbps(int oam);        // 35
void refreshBriselLinkWidth(int oam);     // 36
void refreshCurrentSpeedGbps(int oam);    // 37
void refreshHbmCapacity(int oam);         // 38
void refreshHbmManufacturer(int oam);     // 39
void refreshHbmPartNumber(int oam);       // 40
void refreshL0ToRecoveryCount(int oam);   // 41
void refreshNakReceivedCount(int oam);    // 42
void refreshNakSentCount(int oam);        // 43
void refreshReplayCount(int oam);         // 44
void refreshReplayRolloverCount(int oam); // 45
void refreshVendorId(int oam);            // 46
void refreshDeviceId(int oam);            // 47
void refreshOamUuid(int oam);             // 48
void refreshPrimaryPCIeBusNum(int oam);   // 49
void refreshSecondaryPCIeBusNum(int oam); // 50
void refreshSubPCIeBusNum(int oam);       // 51
void refreshPCIeDeviceNum(int oam);       // 52
void refreshPCIeType(int oam);            // 53
void refreshPCIeLinkWidth(int oam);       // 54
void refreshMaxPCIeLanes(int oam);        // 55
void refreshPsn(int oam);                 // 56
void refreshIoAggregateP0(int oam);       // 57
void refreshGpuThrottleState(int oam);    // 58
void refreshNone(int oam);                // 59
void refreshJevIdle(int oam);             // 60

// The gate of most handlers: the OAM is present and its host driver up.
bool presentWithHostDriver(int oam);
// Bit n of the presence mask.
bool present(int oam);

// The accelerator model of the baseboard from its FRU product name (0 when
// none is found; a found one is kept for the life of the process).
int getModelFromFru();

} // namespace gpumetricd
