/*
 * Builds the sensors from the configuration file and turns three kinds of bus signal into monitor
 * state. The constructor loads the records, creates a sensor for each supported type and adds the
 * matches. From then on the bus calls the static callbacks: the value-test one reaches the sensors
 * through the object, while the power and update ones write shared flags that the sensor timers
 * and the dump requests check.
 */
#include "retimer_mon.hpp"

#include "monitor_state.hpp"
#include "retimer_log.hpp"

#include <systemd/sd-bus.h>

#include <cstring>
#include <iostream>
#include <stdexcept>

namespace phosphor::retimer
{

namespace
{

constexpr const char* bootwrightService = "xyz.openbmc_project.Bootwright";
constexpr const char* powerStatusInterface =
    "xyz.openbmc_project.Bootwright.Power_Status";
constexpr const char* updaterService =
    "xyz.openbmc_project.Software.BMC.Updater";
constexpr const char* updateStatusInterface =
    "xyz.openbmc_project.Software.UpdateStatus";

// Reads "s" then "a{sv}" and calls found(name) with the message positioned
// at each property's variant (which found must read or skip).
template <typename Found>
int readChangedProperties(sd_bus_message* m, std::string& interface,
                          Found&& found)
{
    const char* iface = nullptr;
    int rc = sd_bus_message_read(m, "s", &iface);
    if (rc < 0)
        return rc;
    // iface points into the message, so the caller gets a copy.
    interface = iface;
    rc = sd_bus_message_enter_container(m, 'a', "{sv}");
    if (rc < 0)
        return rc;
    // Entering returns 1 for an entry, 0 at the end of the array and a negative code on failure,
    // so the loop ends on the last two.
    while ((rc = sd_bus_message_enter_container(m, 'e', "sv")) > 0)
    {
        const char* name = nullptr;
        if ((rc = sd_bus_message_read(m, "s", &name)) < 0)
            return rc;
        if ((rc = found(std::string(name))) < 0)
            return rc;
        // Leaving an entry fails while part of it is unread, which is why found must consume the
        // variant even for a property it does not want.
        if ((rc = sd_bus_message_exit_container(m)) < 0)
            return rc;
    }
    // The list of invalidated names that follows the array is left unread.
    return rc < 0 ? rc : sd_bus_message_exit_container(m);
}

} // namespace

RetimerMon::RetimerMon(sd_bus* bus, sd_event* event,
                       const std::string& configPath) :
    bus(bus),
    event(event)
{
    // Records come first and stay put: each sensor receives a pointer to its own element of this
    // vector.
    sensorConfigs = loadRetimerSensorConfigs(configPath);
    createRetimerSensors();
    valueTestEnabled = false;
    // A failure here throws out of the constructor, whereas the two monitors after it only print
    // an error and leave their flags without updates.
    startValueTestMonitor();
    startPowerStatusMonitor();
    startSoftwareUpdateStatusMonitor();
}

RetimerMon::~RetimerMon()
{
    // Unreferencing takes each match off the bus, so no value-test signal can reach a destroyed
    // object. A slot still null is accepted.
    sd_bus_slot_unref(updateStatusMatch);
    sd_bus_slot_unref(powerStatusMatch);
    sd_bus_slot_unref(valueTestMatch);
}

void RetimerMon::createRetimerSensors()
{
    for (auto& record : sensorConfigs)
    {
        if (record.type == temperatureType)
        {
            auto sensor = std::make_shared<RetimerSensor>(
                bus, event,
                "/xyz/openbmc_project/sensors/temperature/" + record.name,
                &record);
            sensor->setThresholds();
            tempSensors[record.name] = sensor;
        }
        else if (record.type == linkType)
        {
            auto sensor = std::make_shared<RetimerLinkSensor>(
                bus, event,
                "/xyz/openbmc_project/sensors/utilization/" + record.name,
                &record);
            sensor->setThresholds();
            linkSensors[record.name] = sensor;
        }
        else
        {
            // A record of another type parses but gets no sensor; the value-test callback meets it
            // again and skips it.
            continue;
        }
        journalInfo(record.name + " Retimer Sensor created", record.name);
    }
    journalInfo("createRetimerSensors() complete");
}

void RetimerMon::startValueTestMonitor()
{
    // Dropping an earlier match first keeps a second call from leaving two callbacks registered.
    sd_bus_slot_unref(valueTestMatch);
    valueTestMatch = nullptr;
    int rc = sd_bus_add_match(
        bus, &valueTestMatch,
        "type='signal',interface='xyz.openbmc_project.Sensor.ValueTest',"
        "member='EnableValueTest',",
        callbackEnableValueTest, this);
    if (rc < 0)
    {
        throw std::runtime_error(std::string("value-test match: ") +
                                 std::strerror(-rc));
    }
}

int RetimerMon::callbackEnableValueTest(sd_bus_message* m, void* self,
                                        sd_bus_error* error)
{
    auto* mon = static_cast<RetimerMon*>(self);
    if (mon == nullptr || sd_bus_error_is_set(error))
    {
        return -1;
    }
    // sd-bus stores a D-Bus boolean in an int, so a bool here would be overrun.
    int on = 0;
    if (sd_bus_message_read_basic(m, 'b', &on) < 0)
    {
        std::cout << "callbackEnableValueTest exception: "
                     "sd_bus_message_read_basic bool"
                  << std::endl;
        return -1;
    }
    // Fake readings on every sensor: root senders only.
    if (!common::sensors::senderIsRoot(m))
    {
        return 1;
    }
    // A repeated signal changes nothing: a 1 while the mode is already on ends here and the
    // sensors are not told again.
    if ((on != 0) == mon->valueTestEnabled)
    {
        return 1;
    }
    for (const auto& record : mon->sensorConfigs)
    {
        SensorObject* sensor = nullptr;
        if (record.type == temperatureType)
        {
            auto it = mon->tempSensors.find(record.name);
            sensor = it == mon->tempSensors.end() ? nullptr : it->second.get();
        }
        else if (record.type == linkType)
        {
            auto it = mon->linkSensors.find(record.name);
            sensor = it == mon->linkSensors.end() ? nullptr : it->second.get();
        }
        if (sensor != nullptr)
        {
            sensor->setValueTest(on != 0);
        }
    }
    mon->valueTestEnabled = on != 0;
    return 1;
}

void RetimerMon::startPowerStatusMonitor()
{
    // arg0 of PropertiesChanged is the interface name, so the bus delivers only changes of the
    // power status interface.
    const std::string rule =
        std::string("type='signal',sender='") + bootwrightService +
        "',interface='org.freedesktop.DBus.Properties',member='"
        "PropertiesChanged',path='/xyz/openbmc_project/Bootwright',arg0='" +
        powerStatusInterface + "',";
    if (int rc = sd_bus_add_match(bus, &powerStatusMatch, rule.c_str(),
                                  onPowerStatus, this);
        rc < 0)
    {
        std::cerr << "Cannot start the power status monitor. ERROR = "
                  << std::strerror(-rc) << "\n";
    }
}

void RetimerMon::startSoftwareUpdateStatusMonitor()
{
    const std::string rule =
        std::string("type='signal',sender='") + updaterService +
        "',interface='org.freedesktop.DBus.Properties',member='"
        "PropertiesChanged',path='/xyz/openbmc_project/software',arg0='" +
        updateStatusInterface + "',";
    if (int rc = sd_bus_add_match(bus, &updateStatusMatch, rule.c_str(),
                                  onUpdateStatus, this);
        rc < 0)
    {
        std::cerr << "Cannot start the software update status monitor. "
                     "ERROR = "
                  << std::strerror(-rc) << "\n";
    }
}

int RetimerMon::onPowerStatus(sd_bus_message* m, void*, sd_bus_error*)
{
    std::string interface;
    std::string status;
    bool seen = false;
    const int rc = readChangedProperties(m, interface, [&](std::string name) {
        if (name != "BasePowerStatus")
            return sd_bus_message_skip(m, "v");
        const char* value = nullptr;
        int r = sd_bus_message_read(m, "v", "s", &value);
        if (r >= 0)
        {
            seen = true;
            // value belongs to the message; the copy is still valid after the entry has been left.
            status = value;
        }
        return r;
    });
    // A signal without BasePowerStatus, or one that cannot be read, leaves both power flags alone.
    if (rc < 0 || !seen)
    {
        return 0;
    }
    RT_LOG(logProgress,
           "Property %s changed on interface %s on object %s in service %s",
           "BasePowerStatus", interface.c_str(), sd_bus_message_get_path(m),
           bootwrightService);
    if (interface == powerStatusInterface)
    {
        // Any other status text leaves basePowerOn as it was. The enable line is read again either
        // way, and sensors poll only with basePowerOn at 1 and the line non-zero.
        if (status == "On")
            basePowerOn = 1;
        else if (status == "Off")
            basePowerOn = 0;
        basePowerEnabled = GetGPIOValue(basePowerEnableLine) != 0;
    }
    return 0;
}

int RetimerMon::onUpdateStatus(sd_bus_message* m, void*, sd_bus_error*)
{
    std::string interface;
    int ongoing = 0;
    bool seen = false;
    const int rc = readChangedProperties(m, interface, [&](std::string name) {
        if (name != "RetimerUpdateOnGoing")
            return sd_bus_message_skip(m, "v");
        int r = sd_bus_message_read(m, "v", "b", &ongoing);
        seen = r >= 0;
        return r;
    });
    if (rc < 0 || !seen)
    {
        return 0;
    }
    RT_LOG(logProgress,
           "Property %s changed on interface %s on object %s in service %s",
           "RetimerUpdateOnGoing", interface.c_str(),
           sd_bus_message_get_path(m), updaterService);
    if (interface == updateStatusInterface)
    {
        // While this is true, requests for a link-state dump are refused.
        retimerUpdateOnGoing = ongoing != 0;
    }
    return 0;
}

} // namespace phosphor::retimer
