#include "ubb_sensor_names.hpp"

#include "sensor_config.hpp"

#include <set>

namespace sensorwatchd
{

namespace
{

// The seven board temperatures and four readings of twelve rails: 55.  The
// OAM 3.3 V rails and the OAM hot-swap controllers are not among them.
std::set<std::string> buildNames()
{
    std::set<std::string> names = {
        "UBB_TEMP_FRONT", "UBB_TEMP_BACK", "UBB_TEMP_OAM7", "UBB_TEMP_IBC",
        "UBB_TEMP_UFPGA", "UBB_TEMP_OAM1", "UBB_FPGA_TEMP"};
    for (const char* rail :
         {"UBB_FPGA_0V72_VR", "UBB_FPGA_3V3_VR", "IBC", "IBC_HSC",
          "RETIMER_0_1_2_3_1V8_VR", "RETIMER_4_5_6_7_1V8_VR",
          "RETIMER_0_1_2_3_1V2_VR", "RETIMER_4_5_6_7_1V2_VR",
          "RETIMER_0_1_0V9_VR", "RETIMER_2_3_0V9_VR", "RETIMER_4_5_0V9_VR",
          "RETIMER_6_7_0V9_VR"})
    {
        for (const char* reading : {"_TEMP", "_CURRENT", "_VOLTAGE", "_STATUS"})
        {
            names.insert(std::string(rail) + reading);
        }
    }
    return names;
}

} // namespace

bool isUbbSensorName(const std::string& name)
{
    // Built once; a function-local static is safe when threads race to it.
    static const std::set<std::string> names = buildNames();
    return names.count(name) != 0;
}

bool isUbbSensor(const SensorConfig& record)
{
    return isUbbSensorName(record.name);
}

} // namespace sensorwatchd
