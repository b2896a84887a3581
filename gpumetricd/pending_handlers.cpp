// Handlers whose readings are not built yet: the PCIe device information
// (49-55) and the throttle state (58).  Whatever their gate says, each
// leaves the not-available value in its cells, without a library call.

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
void refreshGpuThrottleState(int oam)
{
    notAvailable<58>(oam);
}

} // namespace gpumetricd
