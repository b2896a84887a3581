#pragma once

// The bodies of the PCIe link and throttle monitor threads.

namespace gpumetricd
{

void* pcieLinkMonitorThread(void*);
void* throttleMonitorThread(void*);

} // namespace gpumetricd
