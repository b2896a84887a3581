/*
 * Builds the daemon's sensor objects from JSON configuration and listens for the D-Bus signals
 * that affect them. The constructor loads the VR information, then the common, per-OAM and UBB
 * records, publishes the records to the polling tasks, creates one sensor per name and finally
 * subscribes to signals. Missing configuration files and sensors that cannot be built are logged
 * and passed over, while a failed value test subscription aborts construction. The value test
 * signal switches all sensors into or out of test mode together.
 */
#include "vorel_mon.hpp"

#include "logging.hpp"
#include "product.hpp"
#include "queries.hpp"
#include "read_tables.hpp"
#include "sensor_interfaces.hpp"
#include "vorel_sensor.hpp"
#include "vr/vr_info.hpp"

#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <cstring>
#include <stdexcept>

namespace sensorwatchd
{

namespace
{

#define SW_LOG(level)                                                          \
    Logger(level, __FILE__, __LINE__, true, false, true, "", "", "", "")

constexpr const char* sensorsRoot = "/xyz/openbmc_project/sensors/";

bool regularFile(const std::string& path)
{
    struct stat st
    {};
    // stat follows links, so a link to a regular file passes; a directory or a missing path does
    // not.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string configDir(const std::string& interface)
{
    return getSequencerProperty(interface, vrInfoPath, "VR_CONFIG_DIR");
}

int onPowerStatus(sd_bus_message* m, void*, sd_bus_error*)
{
    onBasePowerStatusChanged(m);
    // Returning 0 lets sd-bus go on offering the signal to other handlers.
    return 0;
}

int onHostStatus(sd_bus_message* m, void*, sd_bus_error*)
{
    onHostDriverStatusChanged(m);
    return 0;
}

} // namespace

void loadSensorConfigs(std::vector<SensorConfig>& list, const std::string& path,
                       ConfigScope scope, int oam)
{
    // Supplies the test for known names: a record needs an entry in sensorReadFunctions, because
    // both loadConfigFiles and addSensor look its reader up there.
    loadSensorConfigs(list, path, scope, oam, [](const std::string& name) {
        return sensorReadFunctions.count(name) != 0;
    });
}

// Takes its own reference on the bus, released in the destructor or, when construction fails, in
// the handler below.
VorelMon::VorelMon(sd_bus* bus) : bus_(sd_bus_ref(bus))
{
    try
    {
        if (int rc = sd_event_default(&event_); rc < 0)
        {
            throw std::runtime_error(std::string("sd_event_default: ") +
                                     std::strerror(-rc));
        }
        // The order matters: sensors are made from the loaded records, and the value test handler
        // walks both, so subscribing comes last.
        loadVrInfo();
        loadConfigFiles();
        addSensor();
        valueTestMode_ = false;
        addValueTestMatch();
        addPowerStatusMatch();
        addHostStatusMatch();
    }
    catch (...)
    {
        // The polling tasks wait for the records; let them go on without.
        sensorConfigs.publish(configs_);
        // The destructor does not run when a constructor throws, so the references are released
        // here. The sensors go first because they were built on the event loop and the bus.
        sensors_.clear();
        sd_event_unref(event_);
        sd_bus_unref(bus_);
        throw;
    }
}

VorelMon::~VorelMon()
{
    // The subscriptions end first, since the value test one carries a pointer to this object; the
    // sensors follow while their bus and event loop still exist.
    sd_bus_slot_unref(hostStatusMatch_);
    sd_bus_slot_unref(powerStatusMatch_);
    sd_bus_slot_unref(valueTestMatch_);
    sensors_.clear();
    sd_event_unref(event_);
    sd_bus_unref(bus_);
}

void VorelMon::loadConfigFiles()
{
    loadSensorConfigs(configs_, commonSensorConfigPath, ConfigScope::common,
                      -1);
    // Each OAM has its own configuration directory, and a missing file costs only that OAM its
    // records.
    for (int n = 0; n < 8; ++n)
    {
        const std::string interface =
            std::string(vrInfoInterface) + ".OAM_" + std::to_string(n);
        const std::string dir = configDir(interface);
        const std::string path = dir + "/oam_vorel_config.json";
        if (regularFile(path))
        {
            loadSensorConfigs(configs_, path, ConfigScope::oam, n);
            continue;
        }
        SW_LOG(3) << "Could not find oam vorel config file in the config dir "
                  << dir << " for OAM " << n;
        SW_LOG(3) << "Interface used " << interface;
    }
    std::string product;
    if (identifyProduct(product) != 0)
    {
        SW_LOG(3) << "Could not determine product from SMC FRU, falling back "
                     "to QZ750 UBB thresholds";
        // An unknown product still gets a file name to look for, so the UBB sensors are not lost
        // merely because the lookup failed.
        product = "QZ750";
    }
    const std::string interface = std::string(vrInfoInterface) + ".UBB";
    const std::string dir = configDir(interface);
    const std::string path = dir + "/ubb_vorel_config_" + product + ".json";
    if (regularFile(path))
    {
        SW_LOG(6) << "UBB Sensor Config: " << path;
        loadSensorConfigs(configs_, path, ConfigScope::ubb, -1);
    }
    else
    {
        SW_LOG(3) << "Could not find ubb vorel config file in the config dir "
                  << dir << " for UBB ";
        SW_LOG(3) << "Interface used " << interface;
    }
    for (const auto& record : configs_)
    {
        // at throws std::out_of_range for a name without a reader, and addSensor would not catch
        // that either, as it handles only runtime_error. The name test given to the loader guards
        // against both.
        const auto& reader = sensorReadFunctions.at(record.name);
        // Only a warning: the record stays in the list and still gets its sensor.
        if (reader.indexesOam && (record.num < 0 || record.num > 7))
        {
            SW_LOG(3) << record.name << ": Num " << record.num
                      << " is not an OAM index 0-7; the sensor reads as "
                         "missing";
        }
    }
    // From here the polling tasks may read the records.
    sensorConfigs.publish(configs_);
}

void VorelMon::addSensor()
{
    for (auto& record : configs_)
    {
        const std::string path = sensorsRoot + record.subdir + record.name;
        try
        {
            // The sensor receives the address of its record inside configs_, so the vector must
            // not grow from here on; that could move the records.
            auto sensor = std::make_shared<VorelSensor>(
                bus_, event_, path, &record,
                sensorReadFunctions.at(record.name));
            if (!sensors_.emplace(record.name, sensor).second)
            {
                continue; // the first sensor of a name stays
            }
            sensor->setThresholds(record.fatalHigh, record.fatalLow,
                                  record.criticalHigh, record.criticalLow,
                                  record.warningHigh, record.warningLow);
        }
        catch (const std::runtime_error& e)
        {
            // One sensor that cannot be built is logged and the loop goes on with the next record.
            SW_LOG(3) << "Failed to add sensor: " << path << " " << e.what();
        }
    }
}

void VorelMon::addValueTestMatch()
{
    // The rule names no sender, so the check of who sent the signal is left to onEnableValueTest.
    const std::string rule = std::string("type='signal',interface='") +
                             common::sensors::valueTestInterface +
                             "',member='EnableValueTest',";
    // Dropping the old slot first makes a repeated call replace the subscription instead of adding
    // a second one.
    sd_bus_slot_unref(valueTestMatch_);
    valueTestMatch_ = nullptr;
    if (int rc = sd_bus_add_match(bus_, &valueTestMatch_, rule.c_str(),
                                  onEnableValueTest, this);
        rc < 0)
    {
        throw std::runtime_error(std::string("sd_bus_add_match: ") +
                                 std::strerror(-rc));
    }
}

void VorelMon::addPowerStatusMatch()
{
    // For PropertiesChanged, arg0 is the interface whose properties changed, so the handler is not
    // woken for other interfaces on this path.
    const std::string rule =
        std::string("type='signal',sender='") + bootwrightService +
        "',interface='org.freedesktop.DBus.Properties',"
        "member='PropertiesChanged',path='" +
        bootwrightPath + "',arg0='" + powerStatusInterface + "',";
    sd_bus_slot_unref(powerStatusMatch_);
    powerStatusMatch_ = nullptr;
    if (int rc = sd_bus_add_match(bus_, &powerStatusMatch_, rule.c_str(),
                                  onPowerStatus, nullptr);
        rc < 0)
    {
        // Unlike the value test match, a failure here is only logged, and the monitor runs on
        // without these notifications.
        SW_LOG(3) << "Cannot start the power status monitor. ERROR = "
                  << std::strerror(-rc);
    }
}

void VorelMon::addHostStatusMatch()
{
    // No path is given, unlike in the power rule, so changes on any object of the service match.
    const std::string rule = std::string("type='signal',sender='") +
                             gpuService +
                             "',interface='org.freedesktop.DBus.Properties',"
                             "member='PropertiesChanged',arg0='" +
                             sensorValueInterface + "',";
    sd_bus_slot_unref(hostStatusMatch_);
    hostStatusMatch_ = nullptr;
    if (int rc = sd_bus_add_match(bus_, &hostStatusMatch_, rule.c_str(),
                                  onHostStatus, nullptr);
        rc < 0)
    {
        SW_LOG(3) << "Cannot start the host status monitor. ERROR = "
                  << std::strerror(-rc);
    }
}

int VorelMon::onEnableValueTest(sd_bus_message* m, void* self,
                                sd_bus_error* error)
{
    auto* monitor = static_cast<VorelMon*>(self);
    if (monitor == nullptr || sd_bus_error_is_set(error))
    {
        return -1;
    }
    // sd-bus writes a "b" argument through an int pointer; a C++ bool would be too small for it.
    int on = 0;
    if (sd_bus_message_read(m, "b", &on) < 0)
    {
        return -1;
    }
    // Every sensor grows a way to fake its readings: root only.
    if (!common::sensors::senderIsRoot(m))
    {
        const char* sender = sd_bus_message_get_sender(m);
        SW_LOG(4) << "EnableValueTest from a sender that is not root ignored: "
                  << (sender ? sender : "");
        return 1;
    }
    // A repeated request for the current mode ends here, so the sensors are not switched twice.
    if ((on != 0) == monitor->valueTestMode_)
    {
        return 1;
    }
    for (const auto& record : monitor->configs_)
    {
        auto it = monitor->sensors_.find(record.name);
        // A record whose sensor could not be built has no entry in the map.
        if (it != monitor->sensors_.end())
        {
            it->second->setValueTest(on != 0);
        }
    }
    // Updated after the loop, so the mode changes only once the sensors have been switched.
    monitor->valueTestMode_ = on != 0;
    return 1;
}

} // namespace sensorwatchd
