// retimermon-standin: the retimer monitor's temperature sensors as
// sensorwatchd reads them, for the sensorwatchd tests that set their
// values and bounds directly (the board runs linkwatchd).  Owns
// xyz.openbmc_project.RetimerMon with, under
// /xyz/openbmc_project/sensors/temperature/, RETIMER_0_TEMP ..
// RETIMER_7_TEMP (Value) and RETIMER_MAX_TEMP and RETIMER_MAX_VR_TEMP
// (Value, WarningHigh, CriticalHigh, FatalHigh).  Every property is a
// double in degrees Celsius and writable (busctl set-property), each
// change announced.

#include "standin_main.hpp"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace
{

const std::string temperature = "/xyz/openbmc_project/sensors/temperature/";
constexpr const char* valueInterface = "xyz.openbmc_project.Sensor.Value";

struct Threshold
{
    const char* interface;
    const char* property;
    double initial;
};
constexpr Threshold thresholds[] = {
    {"xyz.openbmc_project.Sensor.Threshold.Warning", "WarningHigh", 95.0},
    {"xyz.openbmc_project.Sensor.Threshold.Critical", "CriticalHigh", 105.0},
    {"xyz.openbmc_project.Sensor.Threshold.Fatal", "FatalHigh", 115.0},
};

class RetimerMon
{
  public:
    explicit RetimerMon(sdbus::IConnection& bus)
    {
        for (int n = 0; n < 8; ++n)
        {
            add(bus, "RETIMER_" + std::to_string(n) + "_TEMP", 50.0 + n, false);
        }
        add(bus, "RETIMER_MAX_TEMP", 57.0, true);
        add(bus, "RETIMER_MAX_VR_TEMP", 60.0, true);
    }

  private:
    struct Sensor
    {
        std::unique_ptr<sdbus::IObject> object;
        std::map<std::string, double> values;
    };

    void property(Sensor& s, const char* interface, const char* name,
                  double initial)
    {
        s.values[name] = initial;
        sdbus::IObject* object = s.object.get();
        std::map<std::string, double>* values = &s.values;
        const std::string key = name;
        const std::string iface = interface;
        object->registerProperty(name)
            .onInterface(interface)
            .withGetter([values, key] { return values->at(key); })
            .withSetter([object, values, key, iface](const double& v) {
                if (values->at(key) != v)
                {
                    (*values)[key] = v;
                    object->emitPropertiesChangedSignal(iface, {key});
                }
            });
    }

    void add(sdbus::IConnection& bus, const std::string& name, double value,
             bool withThresholds)
    {
        auto sensor = std::make_unique<Sensor>();
        sensor->object = sdbus::createObject(bus, temperature + name);
        property(*sensor, valueInterface, "Value", value);
        if (withThresholds)
        {
            for (const Threshold& t : thresholds)
            {
                property(*sensor, t.interface, t.property, t.initial);
            }
        }
        sensor->object->finishRegistration();
        sensors_.push_back(std::move(sensor));
    }

    std::vector<std::unique_ptr<Sensor>> sensors_;
};

} // namespace

int main()
{
    return serveStandin<RetimerMon>("retimermon-standin",
                                    "xyz.openbmc_project.RetimerMon");
}
