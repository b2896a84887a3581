#include "vr/oam_vr_round.hpp"

#include "hardware_utils.hpp"

namespace sensorwatchd
{

std::atomic<uint8_t> vrPollingEnabled{1};

int selectVrMuxChannel(int* status, I2cDevice& vrDevice, uint8_t oam,
                       int* result)
{
    const auto channel = static_cast<uint8_t>(1U << oam);
    *result =
        vrDevice.WriteDevice(status, vrMuxAddress, channel, nullptr, 0, false);
    if (*status != 0)
    {
        reportI2cReadFailure(*status,
                             "Vorel Monitor: VR power sensor polling starting "
                             "Fail.",
                             vrDevice.GetBus(), vrMuxAddress, channel, 0,
                             nullptr, oam);
    }
    return 0;
}

} // namespace sensorwatchd
