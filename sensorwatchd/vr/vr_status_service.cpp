/*
 * Publishes the status of the OAM rails on D-Bus and runs the loop that serves it.
 * CreateOamVrStatusDbusInterface is the body of the service thread: it opens the bus, builds one
 * RailStatus per rail name, sets DbusInterfaceCreated and then stays in ioCtx.run(). Another
 * thread changes a rail through the postVr functions, which queue a lambda on ioCtx; the lambda
 * finds the object by name, sets the property and signals a change. D-Bus reads go through the
 * vtable getters to the same object. The last status words live apart in lastOamVrStatus, which
 * the service hands out but does not read.
 */
#include "vr/vr_status_service.hpp"

#include "asio_sd_bus.hpp"
#include "logging.hpp"
#include "reading_store.hpp"
#include "sensor_interfaces.hpp"
#include "vr/dac_dump.hpp"

#include <systemd/sd-bus.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

namespace sensorwatchd
{

std::atomic<bool> DbusInterfaceCreated{false};

namespace
{

#define VRMON_LOG(level)                                                       \
    Logger(level, __FILE__, __LINE__, true, false, true, "", "", "", "")

constexpr const char* serviceName = "xyz.openbmc_project.VRMon";
constexpr const char* statusInterface = "xyz.openbmc_project.VRMon.Status";
constexpr const char* valueInterface = "xyz.openbmc_project.Sensor.Value";
constexpr const char* controlInterface = "xyz.openbmc_project.VRMon.Interface";
constexpr const char* statusPathPrefix = "/xyz/openbmc_project/sensors/status/";

// The position in this list is also the row in lastOamVrStatus. Each text must equal "_" + rail
// name + "_STATUS" as SetOamVrStatusDbusProperty builds it, or updates for that rail find no
// object.
const std::array<const char*, vrStatusRails> railSuffixes = {
    "_IBC_STATUS",           "_IBC_2_STATUS",
    "_VDD18_VR_STATUS",      "_VDDCR_SOC_C_VR_STATUS",
    "_11_E32_VR_STATUS",     "_11_HBM_B_VR_STATUS",
    "_11_HBM_D_VR_STATUS",   "_GPUIO_A_VR_STATUS",
    "_GPUIO_C_VR_STATUS",    "_04_HBM_B_VR_STATUS",
    "_04_HBM_D_VR_STATUS",   "_VDDCR_VDD0_VR_STATUS",
    "_VDDCR_VDD1_VR_STATUS", "_VDDCR_SOC_A_VR_STATUS",
    "_085_USR_VR_STATUS",    "_VDDCR_VDD2_VR_STATUS",
    "_VDDCR_VDD3_VR_STATUS", "_085_HBM_VR_STATUS",
};

// The index of a name here is its index in RailStatus::flags_. The texts must match the flag
// properties of statusVtable: a property missing here would read as false and could not be set.
const std::array<const char*, 7> flagNames = {
    "OverTempFault", "OverTempWarning", "OverVinFault",     "UnderVinFault",
    "OverVoutFault", "UnderVoutFault",  "OverCurrentFault",
};

// Indexed by rail first, then by OAM. The cells start at -1 and not at 0, because 0 is a status
// word a device can report.
std::array<std::array<int32_t, oamCount>, vrStatusRails> lastOamVrStatus = [] {
    std::array<std::array<int32_t, oamCount>, vrStatusRails> cells{};
    for (auto& row : cells)
    {
        row.fill(-1);
    }
    return cells;
}();

// sd-bus calls return a negative errno on failure; the sign is turned so that the exception text
// names the error. Zero and positive results pass.
void throwOnError(int rc, const std::string& what)
{
    if (rc < 0)
    {
        throw std::system_error(-rc, std::generic_category(), what);
    }
}

class RailStatus;
// Declared ahead because the vtables below need the getters, while the getters need the complete
// RailStatus class.
int getStatus(sd_bus*, const char*, const char*, const char*, sd_bus_message*,
              void*, sd_bus_error*);
int getFlag(sd_bus*, const char*, const char*, const char*, sd_bus_message*,
            void*, sd_bus_error*);
int getValue(sd_bus*, const char*, const char*, const char*, sd_bus_message*,
             void*, sd_bus_error*);

// Promises clients a PropertiesChanged signal for each change, so a setter that changes a value
// has to call changed().
constexpr auto readOnly = SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE;

// The status properties in the order of their table: a GetAll lists them
// so.
const sd_bus_vtable statusVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("STATUS", "s", getStatus, 0, readOnly),
    SD_BUS_PROPERTY("OverTempFault", "b", getFlag, 0, readOnly),
    SD_BUS_PROPERTY("OverTempWarning", "b", getFlag, 0, readOnly),
    SD_BUS_PROPERTY("OverVinFault", "b", getFlag, 0, readOnly),
    SD_BUS_PROPERTY("UnderVinFault", "b", getFlag, 0, readOnly),
    SD_BUS_PROPERTY("OverVoutFault", "b", getFlag, 0, readOnly),
    SD_BUS_PROPERTY("UnderVoutFault", "b", getFlag, 0, readOnly),
    SD_BUS_PROPERTY("OverCurrentFault", "b", getFlag, 0, readOnly),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable valueVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Value", "d", getValue, 0, readOnly),
    SD_BUS_VTABLE_END,
};

// Gives the position in flagNames, or nothing for an unknown name; both the setter and the D-Bus
// getter rely on it to agree on the slot.
std::optional<size_t> flagIndex(const std::string& name)
{
    for (size_t i = 0; i < flagNames.size(); ++i)
    {
        if (name == flagNames[i])
        {
            return i;
        }
    }
    return std::nullopt;
}

// One rail's status object: read-only properties, a change announced.
class RailStatus
{
  public:
    // The bus keeps the this pointer as user data for the getters, so the object must stay at its
    // address as long as the slots exist. Without the status interface the object is useless and
    // the constructor throws.
    RailStatus(sd_bus* bus, const std::string& path) : bus_(bus), path_(path)
    {
        throwOnError(sd_bus_add_object_vtable(bus_, &statusSlot_, path_.c_str(),
                                              statusInterface, statusVtable,
                                              this),
                     path_ + " " + statusInterface);
        // A failure here is only logged: the rail then still serves STATUS and the flags, and
        // valueSlot_ stays null, which the unref in the destructor accepts.
        if (sd_bus_add_object_vtable(bus_, &valueSlot_, path_.c_str(),
                                     valueInterface, valueVtable, this) < 0)
        {
            VRMON_LOG(3) << "Dbus interface " << valueInterface
                         << " register property failed.";
        }
        // Announced at once through the service's object manager.
        throwOnError(sd_bus_emit_object_added(bus_, path_.c_str()),
                     "InterfacesAdded of " + path_);
    }
    // Dropping the slots takes the vtables off the bus, so no getter can be called with a pointer
    // to a destroyed object.
    ~RailStatus()
    {
        sd_bus_slot_unref(valueSlot_);
        sd_bus_slot_unref(statusSlot_);
    }
    // A copy would release the same slots twice, and the bus would still point at the original.
    RailStatus(const RailStatus&) = delete;
    RailStatus& operator=(const RailStatus&) = delete;

    const std::string& status() const
    {
        return status_;
    }
    bool flag(size_t i) const
    {
        return flags_[i];
    }
    double value() const
    {
        return value_;
    }

    // An equal text sends no signal. The member is assigned before changed() because sd-bus
    // fetches the new value through the getter while it builds the signal.
    bool setStatus(const std::string& status)
    {
        if (status != status_)
        {
            status_ = status;
            changed(statusInterface, "STATUS");
        }
        return true;
    }

    // Returns false only for a name that is not in flagNames; setting a flag to the value it
    // already has counts as success and stays silent.
    bool setFlag(const std::string& name, bool value)
    {
        const auto i = flagIndex(name);
        if (!i)
        {
            return false;
        }
        if (flags_[*i] != value)
        {
            flags_[*i] = value;
            changed(statusInterface, flagNames[*i]);
        }
        return true;
    }

    void setValue(double value)
    {
        if (value != value_)
        {
            value_ = value;
            changed(valueInterface, "Value");
        }
    }

  private:
    // The null ends the variable list of property names. A failed emit throws, which on the
    // service thread leaves ioCtx.run() and ends the service.
    void changed(const char* interface, const char* property)
    {
        throwOnError(
            sd_bus_emit_properties_changed(bus_, path_.c_str(), interface,
                                           property, nullptr),
            std::string("PropertiesChanged of ") + property + " on " + path_);
    }

    sd_bus* bus_;
    std::string path_;
    sd_bus_slot* statusSlot_ = nullptr;
    sd_bus_slot* valueSlot_ = nullptr;
    // Starts as "Fault" to agree with a rail that has never reported: a first word without power
    // good then needs no STATUS change.
    std::string status_ = "Fault";
    std::array<bool, flagNames.size()> flags_{};
    double value_ = 0.0;
};

// The vtable entries have offset 0, so self is exactly the RailStatus pointer given at
// registration.
int getStatus(sd_bus*, const char*, const char*, const char*,
              sd_bus_message* reply, void* self, sd_bus_error*)
{
    return sd_bus_message_append_basic(
        reply, 's', static_cast<RailStatus*>(self)->status().c_str());
}

int getFlag(sd_bus*, const char*, const char*, const char* property,
            sd_bus_message* reply, void* self, sd_bus_error*)
{
    const auto i = flagIndex(property);
    // sd-bus reads a 'b' argument as an int, so the flag is widened; passing the address of a bool
    // would make it read beyond the object.
    const int value = i && static_cast<RailStatus*>(self)->flag(*i) ? 1 : 0;
    return sd_bus_message_append_basic(reply, 'b', &value);
}

int getValue(sd_bus*, const char*, const char*, const char*,
             sd_bus_message* reply, void* self, sd_bus_error*)
{
    const double value = static_cast<RailStatus*>(self)->value();
    return sd_bus_message_append_basic(reply, 'd', &value);
}

// The service thread is detached and runs until the process ends, so what
// it runs on is never destroyed: an exit that ran these destructors would
// pull the loop and the objects from under it.
boost::asio::io_context& ioCtx = *new boost::asio::io_context;
auto& VRinterface = *new std::map<std::string, std::unique_ptr<RailStatus>>;
// Empty until the bus is fully set up; posted work dereferences it, which is why serving() must be
// true before anything is queued.
auto& vrMonDriver = *new std::unique_ptr<common::AsioSdBus>;
sd_bus* vrMonBus = nullptr;
sd_bus_slot* vrMonRoot = nullptr;
sd_bus_slot* vrMonControl = nullptr;
std::atomic<bool> serviceEnded{false};

// The acquire load pairs with the release store in CreateOamVrStatusDbusInterface: a thread that
// sees true also sees the finished objects and the driver. The second flag closes the gate again
// when the loop has ended.
bool serving()
{
    return DbusInterfaceCreated.load(std::memory_order_acquire) &&
           !serviceEnded.load();
}

// Runs apply later on the service thread, so callers never wait for D-Bus and the objects need no
// lock. The lambdas must own what they use, since the caller's strings may be gone by then. Each
// change is followed by a kick of the bus driver.
template <class Apply>
void post(Apply apply)
{
    if (!serving())
    {
        return;
    }
    boost::asio::post(ioCtx, [apply = std::move(apply)] {
        apply();
        vrMonDriver->kick();
    });
}

// The pointer stays owned by the map; null means that no object has this name. For use on the
// service thread.
RailStatus* find(const std::string& object)
{
    auto it = VRinterface.find(object);
    return it == VRinterface.end() ? nullptr : it->second.get();
}

// The DAC dump pauses VR fault monitoring for seconds: root only.
int onDumpAllDacRegisters(sd_bus_message* call, void*, sd_bus_error* error)
{
    if (!common::sensors::senderIsRoot(call))
    {
        // Fills the error and returns a negative errno, which sd-bus turns into the error reply,
        // so no separate reply is sent.
        return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED,
                                "Only root may dump the DAC registers");
    }
    // The dump runs inside the callback, so the caller gets its reply only when the dump is over.
    // The result is an int because the 'b' in the reply takes one.
    const int done = dumpAllDacRegisters() ? 1 : 0;
    return sd_bus_reply_method_return(call, "b", done);
}

// Without the UNPRIVILEGED flag sd-bus would apply its own capability check before the handler;
// with it the call arrives and the root check in the handler decides.
const sd_bus_vtable controlVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("DumpAllDACReg", "", "b", onDumpAllDacRegisters,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

} // namespace

// Builds names such as "OAM_3_VDD18_VR_STATUS", which point at row 2, column 3 of the cells. The
// pointers stay valid because the array is static. An OAM number out of range gives an empty map,
// so no cell outside the array is reachable.
std::map<std::string, int32_t*> getOamVrStatusNames(int oam)
{
    std::map<std::string, int32_t*> names;
    if (oam < 0 || oam >= static_cast<int>(oamCount))
    {
        return names;
    }
    for (unsigned r = 0; r < vrStatusRails; ++r)
    {
        names["OAM_" + std::to_string(oam) + railSuffixes[r]] =
            &lastOamVrStatus[r][static_cast<unsigned>(oam)];
    }
    return names;
}

// The word goes out as a double, as the Value property has type "d": 0x0800 reads as 2048.
void postVrValue(const std::string& object, int32_t value)
{
    post([object, value] {
        if (RailStatus* rail = find(object))
        {
            rail->setValue(value);
            return;
        }
        VRMON_LOG(3) << "VRValinterface " << object << " set property Value"
                     << " to " << static_cast<double>(value) << " failed";
    });
}

void postVrStatus(const std::string& object, const std::string& status)
{
    post([object, status] {
        if (RailStatus* rail = find(object))
        {
            rail->setStatus(status);
            return;
        }
        VRMON_LOG(3) << "VRinterface " << object << " set property STATUS"
                     << " to " << status << " failed";
    });
}

// A value other than 0 sets the flag. An unknown object and an unknown property end in the same
// log line.
void postVrFlag(const std::string& object, const std::string& property,
                int32_t value)
{
    post([object, property, value] {
        RailStatus* rail = find(object);
        if (rail == nullptr || !rail->setFlag(property, value != 0))
        {
            VRMON_LOG(3) << "VRinterface " << object << " set property "
                         << property << " to " << (value != 0 ? 1 : 0)
                         << " failed";
        }
    });
}

// The order matters: the object manager comes before the objects, since announcing one needs a
// manager above its path, and the ready flag comes last. The function blocks in the loop and
// returns false on every path.
bool CreateOamVrStatusDbusInterface()
{
    try
    {
        // A plain sd-bus connection: the status properties keep the order
        // of their table.
        // The connection and its objects live as long as the process.
        throwOnError(sd_bus_open_system(&vrMonBus), "sd_bus_open_system");
        sd_bus* bus = vrMonBus;
        throwOnError(sd_bus_request_name(bus, serviceName, 0), serviceName);
        throwOnError(sd_bus_add_object_manager(bus, &vrMonRoot, "/"),
                     "object manager at /");
        for (unsigned n = 0; n < oamCount; ++n)
        {
            // Only the names are used here, as map keys and path ends; the cells stay with the
            // polling thread.
            for (const auto& entry : getOamVrStatusNames(static_cast<int>(n)))
            {
                VRinterface[entry.first] = std::make_unique<RailStatus>(
                    bus, statusPathPrefix + entry.first);
            }
        }
        constexpr const char* controlPath = "/xyz/openbmc_project/VRMon_Ctrl";
        throwOnError(sd_bus_add_object_vtable(bus, &vrMonControl, controlPath,
                                              controlInterface, controlVtable,
                                              nullptr),
                     controlInterface);
        throwOnError(sd_bus_emit_object_added(bus, controlPath),
                     "InterfacesAdded of " + std::string(controlPath));

        vrMonDriver = std::make_unique<common::AsioSdBus>(ioCtx, bus);
        // Must follow the driver: from this store on other threads may queue work that uses it.
        DbusInterfaceCreated.store(true, std::memory_order_release);
        VRMON_LOG(6) << "CreateOamVrStatusDbusInterface,DbusInterfaceCreated:"
                     << 1;
        // Keeps run() from returning when no work is pending.
        auto guard = boost::asio::make_work_guard(ioCtx);
        ioCtx.run();
        VRMON_LOG(3) << "After ioCtx.run()";
    }
    catch (const std::exception& e)
    {
        VRMON_LOG(3) << "CreateOamVrStatusDbusInterface failed: " << e.what();
    }
    catch (...)
    {
        VRMON_LOG(3) << "CreateOamVrStatusDbusInterface failed: Unknown "
                        "exception";
    }
    // Reached after an exception as well as after a normal end of the loop; DbusInterfaceCreated
    // stays as it was, so this flag is what makes later posts be dropped.
    serviceEnded = true;
    return false;
}

} // namespace sensorwatchd
