// sensor-table-standin: sensorwatchd's VR status and sensor objects and
// gpumetricd's GPU objects as a table a test can bend where the real
// daemons cannot: values of any type, missing objects, change signals from
// any path.  It owns xyz.openbmc_project.VRMon, xyz.openbmc_project.VorelMon
// and xyz.openbmc_project.VorelService (or the names given as arguments).
//
// The table starts from the naming rules of the OAM sensors: for each OAM
// its 18 VR status objects ("OK", every flag false), the voltage, current
// and temperature sensors of its rails, its GPU sensors and the shared
// hot-swap, 3.3 V and warmest-value sensors (Value 0, Status 1), and its GPU
// object (HostDriverStatus true).  Control object /xyz/openbmc_project/
// SensorTable, interface xyz.openbmc_project.SensorTable:
//   Set(s path, s interface, s property, v value)  adds or changes a value
//   Remove(s path)                                  takes the object away
//   GetAllCount(s path) -> u                        GetAll calls so far
//   ResetCounts()
//   EmitChanged(s path, s interface, a{sv} changed) a PropertiesChanged
//                                                   from any path

#include <sdbus-c++/sdbus-c++.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace
{

constexpr const char* controlInterface = "xyz.openbmc_project.SensorTable";
constexpr const char* vrInterface = "xyz.openbmc_project.VRMon.Status";
constexpr const char* valueInterface = "xyz.openbmc_project.Sensor.Value";
// Ends in a slash; the paths given to sensor() are relative to it.
const std::string sensors = "/xyz/openbmc_project/sensors/";

// Each name is put between an OAM prefix and a kind suffix: "IBC" for OAM 0 gives
// status/OAM_0_IBC_STATUS, voltage/OAM_0_IBC_VOLTAGE, current/OAM_0_IBC_CURRENT and
// temperature/OAM_0_IBC_TEMP.
const char* const rails[] = {
    "IBC",
    "IBC_2",
    "VDD18_VR",
    "VDDCR_SOC_A_VR",
    "VDDCR_SOC_C_VR",
    "VDDCR_VDD0_VR",
    "VDDCR_VDD1_VR",
    "VDDCR_VDD2_VR",
    "VDDCR_VDD3_VR",
    "11_E32_VR",
    "11_HBM_B_VR",
    "11_HBM_D_VR",
    "GPUIO_A_VR",
    "GPUIO_C_VR",
    "04_HBM_B_VR",
    "04_HBM_D_VR",
    "085_USR_VR",
    "085_HBM_VR",
};
const char* const vrFlags[] = {
    "Fault",         "OverTempFault", "OverTempWarning", "OverVinFault",
    "UnderVinFault", "OverVoutFault", "UnderVoutFault",  "OverCurrentFault",
};

using Values = std::map<std::string, sdbus::Variant>;

// One object of the table. It has a single interface, and its bus registration lives as long as
// object does, so erasing the entry takes the object off the bus.
struct Entry
{
    std::string interface;
    // Needed because values is sorted by name; the first property in this list is the one whose
    // getter counts GetAll calls.
    std::vector<std::string> order; // properties in registration order
    Values values;
    // Kept when the object is registered again, so a Set does not reset the count. Remove does
    // lose it.
    unsigned getAlls = 0;
    std::unique_ptr<sdbus::IObject> object;
};

// The reply needs a concrete C++ type, so the variant is unpacked by its signature. A type not
// listed, such as "as", can be stored and registered but answers a read with NotSupported.
void put(sdbus::PropertyGetReply& reply, const sdbus::Variant& v)
{
    const std::string type = v.peekValueType();
    if (type == "b")
        reply << v.get<bool>();
    else if (type == "d")
        reply << v.get<double>();
    else if (type == "s")
        reply << v.get<std::string>();
    else if (type == "u")
        reply << v.get<uint32_t>();
    else if (type == "i")
        reply << v.get<int32_t>();
    else if (type == "x")
        reply << v.get<int64_t>();
    else if (type == "t")
        reply << v.get<uint64_t>();
    else if (type == "y")
        reply << v.get<uint8_t>();
    else
        throw sdbus::Error("org.freedesktop.DBus.Error.NotSupported",
                           "type " + type + " is not served");
}

// The entries_ map is the whole state: the control methods change it and the property getters read
// from it at the time of the call. The handlers capture this, so the object must stay at one
// address while it is registered.
class SensorTable
{
  public:
    explicit SensorTable(sdbus::IConnection& bus) :
        bus_(bus),
        control_(sdbus::createObject(bus, "/xyz/openbmc_project/SensorTable"))
    {
        // The table is filled before the control object is exported, so a Set cannot arrive on a
        // half-built table.
        fill();
        control_->registerMethod("Set")
            .onInterface(controlInterface)
            .withInputParamNames("path", "interface", "property", "value")
            .implementedAs([this](const std::string& path,
                                  const std::string& interface,
                                  const std::string& property,
                                  const sdbus::Variant& value) {
                set(path, interface, property, value);
            });
        control_->registerMethod("Remove")
            .onInterface(controlInterface)
            .withInputParamNames("path")
            .implementedAs(
                [this](const std::string& path) { entries_.erase(path); });
        control_->registerMethod("GetAllCount")
            .onInterface(controlInterface)
            .withInputParamNames("path")
            .withOutputParamNames("count")
            .implementedAs([this](const std::string& path) {
                auto it = entries_.find(path);
                // A path not in the table reports 0, the same as one not yet read.
                return it == entries_.end() ? 0U : it->second.getAlls;
            });
        control_->registerMethod("ResetCounts")
            .onInterface(controlInterface)
            .implementedAs([this] {
                for (auto& [path, entry] : entries_)
                {
                    entry.getAlls = 0;
                }
            });
        control_->registerMethod("EmitChanged")
            .onInterface(controlInterface)
            .withInputParamNames("path", "interface", "changed")
            .implementedAs([this](const std::string& path,
                                  const std::string& interface,
                                  const Values& changed) {
                emitChanged(path, interface, changed);
            });
        control_->finishRegistration();
    }

  private:
    void fill()
    {
        static const char* const pairs[] = {"0_1", "2_3", "4_5", "6_7"};
        for (unsigned n = 0; n < 8; ++n)
        {
            const std::string oam = "OAM_" + std::to_string(n) + "_";
            const std::string gpu = "GPU_" + std::to_string(n) + "_";
            for (const char* rail : rails)
            {
                // Only STATUS is given an explicit place in the order; add() appends the flags
                // after it, which makes STATUS the counting property.
                Values status{{"STATUS", sdbus::Variant(std::string("OK"))}};
                for (const char* flag : vrFlags)
                {
                    status[flag] = sdbus::Variant(false);
                }
                add(sensors + "status/" + oam + rail + "_STATUS", vrInterface,
                    {"STATUS"}, status);
                sensor("voltage/" + oam + rail + "_VOLTAGE");
                sensor("current/" + oam + rail + "_CURRENT");
                sensor("temperature/" + oam + rail + "_TEMP");
            }
            sensor("power/" + gpu + "POWER");
            sensor("temperature/" + gpu + "DIE_TEMP");
            sensor("temperature/" + gpu + "MEMORY_TEMP");
            // Two neighbouring OAMs share a hot-swap group: n = 4 and n = 5 both give pairs[2],
            // "OAM_4_5_". The 3.3 V group is shared by four.
            const std::string pair = std::string("OAM_") + pairs[n / 2] + "_";
            const std::string quad = n < 4 ? "OAM_0_1_2_3_" : "OAM_4_5_6_7_";
            for (const char* kind : {"status/@STATUS", "voltage/@VOLTAGE",
                                     "current/@CURRENT", "temperature/@TEMP"})
            {
                const std::string k = kind;
                // The '@' marks where the group name goes: "voltage/@VOLTAGE" becomes
                // voltage/OAM_4_5_HSC_VOLTAGE for the pair and voltage/OAM_4_5_6_7_3V3_VR_VOLTAGE
                // for the quad. The status paths built here also carry the sensor value interface,
                // not the VR one.
                const auto at = k.find('@');
                sensor(k.substr(0, at) + pair + "HSC_" + k.substr(at + 1));
                sensor(k.substr(0, at) + quad + "3V3_VR_" + k.substr(at + 1));
            }
            add("/xyz/openbmc_project/Vorel/GPU" + std::to_string(n),
                valueInterface, {"HostDriverStatus"},
                {{"HostDriverStatus", sdbus::Variant(true)}});
        }
        for (const char* shared :
             {"power/GPU_TOTAL_POWER", "temperature/GPU_WARMEST_HSC_TEMP",
              "temperature/GPU_WARMEST_DIE_TEMP",
              "temperature/GPU_WARMEST_MEMORY_TEMP"})
        {
            sensor(shared);
        }
    }

    void sensor(const std::string& relative)
    {
        // Shared sensors are asked for once by each OAM of their group; without this test every
        // repeat would register the object again.
        if (entries_.count(sensors + relative) == 0)
        {
            add(sensors + relative, valueInterface, {"Value", "Status"},
                {{"Value", sdbus::Variant(0.0)},
                 {"Status", sdbus::Variant(1.0)}});
        }
    }

    void add(const std::string& path, const std::string& interface,
             std::vector<std::string> order, Values values)
    {
        // Creates the entry or takes over an existing one, whose interface, order and values are
        // then replaced as a whole while its getAlls stays. Every name in order must also be in
        // values, because publish looks each one up with at().
        Entry& e = entries_[path];
        e.interface = interface;
        e.order = std::move(order);
        for (const auto& [name, value] : values)
        {
            // Properties the caller did not place are appended in the map's alphabetical order.
            if (std::find(e.order.begin(), e.order.end(), name) ==
                e.order.end())
            {
                e.order.push_back(name);
            }
        }
        e.values = std::move(values);
        publish(path, e);
    }

    void set(const std::string& path, const std::string& interface,
             const std::string& property, const sdbus::Variant& value)
    {
        auto it = entries_.find(path);
        // An entry holds one interface, so setting a property on a different one replaces the
        // object: its earlier properties disappear and only the new one is left.
        if (it == entries_.end() || it->second.interface != interface)
        {
            add(path, interface, {property}, {{property, value}});
            return;
        }
        Entry& e = it->second;
        // A new property goes to the end of the order, so the counting property stays the same.
        if (e.values.count(property) == 0)
        {
            e.order.push_back(property);
        }
        // Set sends no PropertiesChanged signal from here; a test that wants one calls EmitChanged
        // itself.
        e.values[property] = value;
        publish(path, e); // the type may have changed
    }

    // (Re)registers the object: a property's type is fixed per vtable.
    void publish(const std::string& path, Entry& e)
    {
        // The old registration has to go first, as the bus library refuses the same interface
        // twice on one path.
        e.object.reset();
        e.object = sdbus::createObject(bus_, path);
        for (const auto& name : e.order)
        {
            // A GetAll runs every getter of the object, so counting in just one adds 1 per call:
            // for a sensor with Value and Status, only Value counts. A plain Get of that first
            // property adds 1 too.
            const bool counts = name == e.order.front();
            e.object->registerProperty(
                e.interface, name, e.values.at(name).peekValueType(),
                [this, path, name, counts](sdbus::PropertyGetReply& reply) {
                    // Looked up by path and name on every read, so no reference into the entry is
                    // held by the getter.
                    Entry& entry = entries_.at(path);
                    if (counts)
                    {
                        ++entry.getAlls; // one getter call per GetAll
                    }
                    put(reply, entry.values.at(name));
                });
        }
        e.object->finishRegistration();
    }

    void emitChanged(const std::string& path, const std::string& interface,
                     const Values& changed)
    {
        // The table is only consulted for an object to send from. Its values are not changed, so
        // the signal may announce something a later read does not confirm.
        auto it = entries_.find(path);
        std::unique_ptr<sdbus::IObject> temporary;
        sdbus::IObject* object = nullptr;
        if (it != entries_.end())
        {
            object = it->second.object.get();
        }
        else
        {
            // A path outside the table gets a bare object with no interfaces, just to emit from;
            // it is destroyed on return.
            temporary = sdbus::createObject(bus_, path);
            object = temporary.get();
        }
        auto signal = object->createSignal("org.freedesktop.DBus.Properties",
                                           "PropertiesChanged");
        // The three arguments of the standard signal: interface, changed values and invalidated
        // names, the last left empty.
        signal << interface << changed << std::vector<std::string>{};
        object->emitSignal(signal);
    }

    // Must outlive this object, since publish and emitChanged create objects on it long after
    // construction.
    sdbus::IConnection& bus_;
    std::unique_ptr<sdbus::IObject> control_;
    std::map<std::string, Entry> entries_;
};

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> names;
    for (int i = 1; i < argc; ++i)
    {
        names.emplace_back(argv[i]);
    }
    // Names on the command line replace the defaults rather than add to them.
    if (names.empty())
    {
        names = {"xyz.openbmc_project.VRMon", "xyz.openbmc_project.VorelMon",
                 "xyz.openbmc_project.VorelService"};
    }
    try
    {
        auto bus = sdbus::createSystemBusConnection();
        // Offers the standard ObjectManager interface at "/", covering the objects below it. The
        // handle must stay alive while the loop runs.
        auto root = sdbus::createObject(*bus, "/");
        root->addObjectManager();
        root->finishRegistration();
        SensorTable table(*bus);
        for (const auto& name : names)
        {
            // Requested only after the table is registered, so a client that waits for a name
            // finds the objects in place. The names share one connection, so each of them reaches
            // the whole table, not just its own part.
            bus->requestName(name);
        }
        bus->enterEventLoop();
    }
    catch (const sdbus::Error& e)
    {
        // A name that cannot be acquired ends up here too, and the program exits with status 1.
        std::fprintf(stderr, "sensor-table-standin: %s\n", e.what());
        return 1;
    }
    return 0;
}
