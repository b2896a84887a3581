// Handlers whose readings are not built yet: whatever their gate says, each
// leaves the not-available value in its cells, without a library call.
// The full handlers replace this file.

#include "handlers.hpp"
#include "metric_table.hpp"

namespace gpumetricd
{

namespace
{

template <int Metric>
void notAvailable(int oam)
{
    writeNotAvailable(Metric, oam);
}

} // namespace

void refreshCpuTemp(int oam)
{
    writeNotAvailable(0, oam);
    metricTable[0].setFlag[oam] = 0;
}

void refreshEnergyAccumulator(int oam)
{
    writeNotAvailable(1, oam);
    oamPowerRecords[oam].valid = false;
    metricTable[1].setFlag[oam] = 0;
}

void refreshMemBandwidth(int oam)
{
    notAvailable<5>(oam);
}
void refreshEccUnCorrectedErrCnt(int oam)
{
    notAvailable<6>(oam);
}
void refreshMemClkFclk(int oam)
{
    notAvailable<7>(oam);
}
void refreshMaxMemClkFclk(int oam)
{
    notAvailable<8>(oam);
}
void refreshGfxFrequencyRange(int oam)
{
    notAvailable<9>(oam);
}
void refreshMaxcTDP(int oam)
{
    notAvailable<10>(oam);
}
void refreshGfxClkFreqLimits(int oam)
{
    notAvailable<11>(oam);
}
void refreshDfPstate(int oam)
{
    notAvailable<12>(oam);
}
void refreshTDP(int oam)
{
    notAvailable<13>(oam);
}

template <int Link>
void refreshAggregateBw(int oam)
{
    notAvailable<13 + Link>(oam);
}
template <int Link>
void refreshReadBw(int oam)
{
    notAvailable<20 + Link>(oam);
}
template <int Link>
void refreshWriteBw(int oam)
{
    notAvailable<27 + Link>(oam);
}
template void refreshAggregateBw<1>(int);
template void refreshAggregateBw<2>(int);
template void refreshAggregateBw<3>(int);
template void refreshAggregateBw<4>(int);
template void refreshAggregateBw<5>(int);
template void refreshAggregateBw<6>(int);
template void refreshAggregateBw<7>(int);
template void refreshReadBw<1>(int);
template void refreshReadBw<2>(int);
template void refreshReadBw<3>(int);
template void refreshReadBw<4>(int);
template void refreshReadBw<5>(int);
template void refreshReadBw<6>(int);
template void refreshReadBw<7>(int);
template void refreshWriteBw<1>(int);
template void refreshWriteBw<2>(int);
template void refreshWriteBw<3>(int);
template void refreshWriteBw<4>(int);
template void refreshWriteBw<5>(int);
template void refreshWriteBw<6>(int);
template void refreshWriteBw<7>(int);

void refreshMaxSpeedGbps(int oam)
{
    notAvailable<35>(oam);
}
void refreshBriselLinkWidth(int oam)
{
    notAvailable<36>(oam);
}
void refreshCurrentSpeedGbps(int oam)
{
    notAvailable<37>(oam);
}
void refreshHbmCapacity(int oam)
{
    notAvailable<38>(oam);
}
void refreshHbmManufacturer(int oam)
{
    notAvailable<39>(oam);
}
void refreshHbmPartNumber(int oam)
{
    notAvailable<40>(oam);
}
void refreshL0ToRecoveryCount(int oam)
{
    notAvailable<41>(oam);
}
void refreshNakReceivedCount(int oam)
{
    notAvailable<42>(oam);
}
void refreshNakSentCount(int oam)
{
    notAvailable<43>(oam);
}
void refreshReplayCount(int oam)
{
    notAvailable<44>(oam);
}
void refreshReplayRolloverCount(int oam)
{
    notAvailable<45>(oam);
}
void refreshVendorId(int oam)
{
    notAvailable<46>(oam);
}
void refreshDeviceId(int oam)
{
    notAvailable<47>(oam);
}
void refreshOamUuid(int oam)
{
    notAvailable<48>(oam);
}
void refreshPrimaryPCIeBusNum(int oam)
{
    notAvailable<49>(oam);
}
void refreshSecondaryPCIeBusNum(int oam)
{
    notAvailable<50>(oam);
}
void refreshSubPCIeBusNum(int oam)
{
    notAvailable<51>(oam);
}
void refreshPCIeDeviceNum(int oam)
{
    notAvailable<52>(oam);
}
void refreshPCIeType(int oam)
{
    notAvailable<53>(oam);
}
void refreshPCIeLinkWidth(int oam)
{
    notAvailable<54>(oam);
}
void refreshMaxPCIeLanes(int oam)
{
    notAvailable<55>(oam);
}
void refreshPsn(int oam)
{
    notAvailable<56>(oam);
}
void refreshIoAggregateP0(int oam)
{
    notAvailable<57>(oam);
}
void refreshGpuThrottleState(int oam)
{
    notAvailable<58>(oam);
}
void refreshJevIdle(int oam)
{
    notAvailable<60>(oam);
}

} // namespace gpumetricd
