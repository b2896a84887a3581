/*
 * Reads six VR temperatures from another D-Bus service and supplies their maximum. The maximum
 * goes through a PeerRead, whose worker runs maxOfTheSix(), which asks for the sensors one after
 * another. A failed read is NaN throughout, never 0.
 */
#include "vr_temperatures.hpp"

#include "peer_read.hpp"
#include "thread_bus.hpp"

#include <systemd/sd-bus.h>

#include <cmath>
#include <iostream>
#include <limits>

namespace phosphor::retimer
{

namespace
{

double maxOfTheSix()
{
    double max = std::numeric_limits<double>::quiet_NaN();
    for (int i = 0; i < 6; ++i)
    {
        const double v = readRetimerVrTemperature(i);
        // The first number must replace the initial NaN explicitly, since v > NaN is false. Failed
        // sensors are skipped: NaN, 40, 45 gives 45, and six failures leave NaN.
        if (!std::isnan(v) && (std::isnan(max) || v > max))
        {
            max = v;
        }
    }
    return max;
}

} // namespace

const char* const vrService = "xyz.openbmc_project.VorelMon";
const char* const vrSensors[6] = {
    "/xyz/openbmc_project/sensors/temperature/RETIMER_0_1_2_3_1V2_VR_TEMP",
    "/xyz/openbmc_project/sensors/temperature/RETIMER_4_5_6_7_1V2_VR_TEMP",
    "/xyz/openbmc_project/sensors/temperature/RETIMER_0_1_0V9_VR_TEMP",
    "/xyz/openbmc_project/sensors/temperature/RETIMER_2_3_0V9_VR_TEMP",
    "/xyz/openbmc_project/sensors/temperature/RETIMER_4_5_0V9_VR_TEMP",
    "/xyz/openbmc_project/sensors/temperature/RETIMER_6_7_0V9_VR_TEMP",
};

double readRetimerVrTemperature(int index)
{
    double value = std::numeric_limits<double>::quiet_NaN();
    sd_bus* bus = common::threadSystemBus();
    // A bad index or a missing bus gives NaN without a log line.
    if (index < 0 || index > 5 || bus == nullptr)
    {
        return value;
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int rc = sd_bus_get_property(bus, vrService, vrSensors[index],
                                 "xyz.openbmc_project.Sensor.Value", "Value",
                                 &error, &reply, "d");
    if (rc >= 0)
    {
        rc = sd_bus_message_read(reply, "d", &value);
        if (rc < 0)
        {
            // A failed decode leaves the error unset, so it is filled in here to give the log line
            // a reason.
            sd_bus_error_set_errno(&error, rc);
        }
    }
    if (rc < 0)
    {
        std::cerr << "Error fetching property: "
                  << (error.message ? error.message : "unknown error")
                  << std::endl;
        value = std::numeric_limits<double>::quiet_NaN();
    }
    // Reached after success and failure alike; releasing a null reply is allowed.
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return value;
}

double readRetimerMaxVrTemperature(int /*ignoredIndex*/)
{
    // A hung sensorwatchd holds the worker, never the loop: meanwhile the
    // last maximum read stands.
    static auto* reads = new PeerRead<double>(maxOfTheSix, vrReadPatience);
    // NaN stands in when there is no maximum to return.
    return reads->get().value_or(std::numeric_limits<double>::quiet_NaN());
}

} // namespace phosphor::retimer
