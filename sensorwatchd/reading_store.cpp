/*
 * Defines the one shared reading store and the process-wide flags with their start values.
 */
#include "reading_store.hpp"

namespace sensorwatchd
{

ReadingStore readingStore;
std::atomic<int32_t> base_pwr_status{0};
std::atomic<uint8_t> basePowerSettling{1};
std::atomic<uint8_t> all_oams_booted{0};
std::atomic<int32_t> gpuDriverLoaded{0};
PerOam<double> IBC_VR_CURRENT_multipler{1.0};

} // namespace sensorwatchd
