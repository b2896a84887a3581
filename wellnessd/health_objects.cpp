/*
 * Builds the daemon's D-Bus objects from sd-bus vtables assembled at run time. For each object the
 * constructor adds an interface, fills it with properties whose functions read or write the shared
 * state() or call other modules, then completes it, which registers and announces it. On a bus
 * call, getProperty or setProperty receives a pointer to the Property and runs its stored
 * function, which converts the value through Wire. The property list has to be finished before
 * complete(), since the vtable keeps pointers into it.
 */
#include "health_objects.hpp"

#include "console_log.hpp"
#include "erot_access.hpp"
#include "erot_certificates.hpp"
#include "oam_info.hpp"
#include "parsing.hpp"
#include "power_cap.hpp"
#include "state.hpp"
#include "vnic.hpp"

#include <fcntl.h>
#include <sdbus-c++/sdbus-c++.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <exception>
#include <functional>
#include <string>

namespace wellnessd
{

namespace
{

constexpr const char* sensors = "/xyz/openbmc_project/sensors/";
constexpr const char* dbusIntf = "xyz.openbmc_project.DbusIntf";
constexpr const char* accessDenied = "org.freedesktop.DBus.Error.AccessDenied";

// Decides whether a setter checks its sender before it reads the value.
enum class Writer
{
    anyone, // an ignored write
    root,   // a write that changes the daemon's state
};

// Asks sd-bus for the sender's effective uid. The uid starts as -1 and goes back to it when the
// lookup fails, so a sender whose credentials cannot be had is refused like any other non-root
// one.
bool senderIsRoot(sd_bus_message* call, const std::string& property)
{
    uid_t uid = static_cast<uid_t>(-1);
    sd_bus_creds* creds = nullptr;
    if (sd_bus_query_sender_creds(call, SD_BUS_CREDS_EUID, &creds) >= 0)
    {
        if (sd_bus_creds_get_euid(creds, &uid) < 0)
        {
            uid = static_cast<uid_t>(-1);
        }
        // The query hands over a reference, which has to be dropped whether or not the uid could
        // be read.
        sd_bus_creds_unref(creds);
    }
    if (uid == 0)
    {
        return true;
    }
    // uid_t is unsigned; the cast through int makes an unknown uid show as -1 rather than
    // 4294967295.
    WELLNESS_LOG(4) << "Refused a write of " << property << " from uid "
                    << static_cast<long>(static_cast<int>(uid));
    return false;
}

// How a property type goes in and out of a message.
template <typename T>
struct Wire;
template <>
struct Wire<uint32_t>
{
    static constexpr const char* signature = "u";
    static int append(sd_bus_message* m, uint32_t v)
    {
        return sd_bus_message_append_basic(m, 'u', &v);
    }
    static int read(sd_bus_message* m, uint32_t& v)
    {
        return sd_bus_message_read_basic(m, 'u', &v);
    }
};
template <>
struct Wire<bool>
{
    static constexpr const char* signature = "b";
    static int append(sd_bus_message* m, bool v)
    {
        const int b = v ? 1 : 0; // sd-bus takes booleans as int
        return sd_bus_message_append_basic(m, 'b', &b);
    }
    static int read(sd_bus_message* m, bool& v)
    {
        // sd-bus stores a whole int for 'b', so reading straight into the bool would write past
        // it.
        int b = 0;
        const int rc = sd_bus_message_read_basic(m, 'b', &b);
        v = b != 0;
        return rc;
    }
};
template <>
struct Wire<std::string>
{
    static constexpr const char* signature = "s";
    static int append(sd_bus_message* m, const std::string& v)
    {
        // For strings sd-bus takes the character pointer itself, not its address as for the
        // numeric types.
        return sd_bus_message_append_basic(m, 's', v.c_str());
    }
    static int read(sd_bus_message* m, std::string& v)
    {
        // The text read belongs to the message, so it is copied out here. A failed read leaves the
        // pointer null and the value empty.
        const char* text = nullptr;
        const int rc = sd_bus_message_read_basic(m, 's', &text);
        v = text != nullptr ? text : "";
        return rc;
    }
};

// Registers one property: the getter runs on every read, the setter (none:
// the write is read and ignored) on every write.
template <typename T>
void property(HealthObjects::Interface& i, const std::string& name,
              std::function<T()> get,
              std::function<void(const T&)> set = nullptr,
              Writer writer = Writer::anyone)
{
    HealthObjects::Property p;
    p.name = name;
    p.signature = Wire<T>::signature;
    // The callbacks are captured by value because the lambdas stay in the Property long after this
    // call has returned.
    p.get = [get](sd_bus_message* reply) {
        return Wire<T>::append(reply, get());
    };
    p.set = [name, set, writer](sd_bus_message* call, sd_bus_error* error) {
        // The sender is checked before the value is read, so a refused write reaches neither Wire
        // nor the setter.
        if (writer == Writer::root && !senderIsRoot(call, name))
        {
            return sd_bus_error_set(error, accessDenied,
                                    ("Only root may set " + name).c_str());
        }
        T value{};
        if (const int rc = Wire<T>::read(call, value); rc < 0)
        {
            return rc;
        }
        // Without a setter the write still ends in success, though nothing changes.
        if (set)
        {
            set(value);
        }
        return 0;
    };
    i.properties.push_back(std::move(p));
}

// A callback's exception becomes the call's error.
template <typename Call>
int answer(sd_bus_error* error, Call call)
{
    // sd-bus is C code, so no exception may pass up through it. sdbus::Error derives from
    // std::exception and has to be caught first, or its own error name would be lost to the
    // generic Failed.
    try
    {
        return call();
    }
    catch (const sdbus::Error& e)
    {
        return sd_bus_error_set(error, e.getName().c_str(),
                                e.getMessage().c_str());
    }
    catch (const std::exception& e)
    {
        return sd_bus_error_set(error, SD_BUS_ERROR_FAILED, e.what());
    }
}

// userdata is already the right Property: sd-bus adds the vtable entry's offset, set in
// complete(), to the address given at registration.
int getProperty(sd_bus*, const char*, const char*, const char*,
                sd_bus_message* reply, void* userdata, sd_bus_error* error)
{
    const auto* p = static_cast<const HealthObjects::Property*>(userdata);
    return answer(error, [&] { return p->get(reply); });
}

int setProperty(sd_bus*, const char*, const char*, const char*,
                sd_bus_message* value, void* userdata, sd_bus_error* error)
{
    const auto* p = static_cast<const HealthObjects::Property*>(userdata);
    return answer(error, [&] { return p->set(value, error); });
}

// sd-bus returns failures as negative errno values, while createError wants the positive number.
void throwOnError(int rc, const std::string& what)
{
    if (rc < 0)
    {
        throw sdbus::createError(-rc, what);
    }
}

// The first number of the Redfish event log index file, 0 without one.
uint32_t newMemoryEventId()
{
    // O_NOFOLLOW makes the open fail if the file itself is a symbolic link, which then reads as 0
    // like a missing file.
    const int fd =
        open(persistFiles[1].path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
    {
        return 0;
    }
    std::string text;
    char buf[256];
    ssize_t n = 0;
    // The size is tested before each read, so the text ends at 4351 bytes at most (4095 + 256) and
    // a huge file cannot hold up a property read. A read error also ends the loop, and what was
    // gathered so far is parsed.
    while (text.size() < 4096 && (n = read(fd, buf, sizeof buf)) > 0)
    {
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return parseEventLogIndex(text);
}

std::function<bool()> always(bool value)
{
    return [value] { return value; };
}

// A stored request switch: reads true, a written true raises the request.
std::function<void(const bool&)> raises(std::atomic<bool>& flag)
{
    // The flag is captured by reference and has to outlive the property; the ones passed in live
    // in state(). A written false leaves a raised request standing.
    return [&flag](const bool& value) {
        if (value)
        {
            flag = true;
        }
    };
}

// The pointer to member lets one helper serve several text fields. An OAM without a record reads
// as an empty string, not as an error.
std::string oamInfo(unsigned oam, std::string OamInfoRecord::*field)
{
    const OamInfoRecord* record = state().oamInfos.find(oam);
    return record != nullptr ? record->*field : std::string();
}

} // namespace

// A failed registration throws out of the constructor as sdbus::Error, which main reports before
// it exits with 1.
HealthObjects::HealthObjects(sd_bus* bus) : bus_(bus)
{
    State& s = state();
    const std::string root = sensors;

    auto& system = add(root + "SYSTEM_HEALTH", dbusIntf);
    property<uint32_t>(system, "ConsolidatedhealthofUBB",
                       GetUbbConsolidatedHealth);
    complete(system);

    auto& alert = add(root + "LOG_ALERT", dbusIntf);
    property<bool>(alert, "LOG_ALERT", [&s] { return s.logAlert.load(); });
    property<uint32_t>(alert, "NEW_MEMORY_EVENT_ID", newMemoryEventId);
    property<uint32_t>(
        alert, "NEW_CRITICAL_EVENT_ID",
        [&s] { return s.newCriticalEventId.load(); },
        [&s](const uint32_t& id) {
            // The alert is worked out again from both ids whenever either one is written, here and
            // in the LOG_ALERT_CLEAR setter. The new id is stored first, so the state already
            // holds it when the alert changes.
            s.newCriticalEventId = id;
            s.logAlert = logAlertFor(s.logAlertClearId, id);
        },
        Writer::root);
    complete(alert);

    auto& clear = add(root + "LOG_ALERT_CLEAR", dbusIntf);
    property<uint32_t>(
        clear, "LOG_ALERT_CLEAR", [&s] { return s.logAlertClearId.load(); },
        [&s](const uint32_t& id) {
            s.logAlertClearId = id;
            // The clear id goes first and the critical event id second; both are plain integers,
            // so a swap would compile unnoticed.
            s.logAlert = logAlertFor(id, s.newCriticalEventId);
        },
        Writer::root);
    complete(clear);

    auto& vnic = add(root + "VNIC_HEALTH", dbusIntf);
    property<uint32_t>(vnic, "SMCVNICStatus",
                       [&s] { return s.vnicStatus.load(); });
    complete(vnic);

    auto& smc = add(root + "SMC_HEALTH", dbusIntf);
    property<bool>(smc, "SMCStatus", TestVNICLink);
    complete(smc);

    auto& reset = add(root + "SMC_RESET", dbusIntf);
    // These three setters just raise a flag, so the reply to the writer does not wait for a reset.
    property<bool>(reset, "VNICReset", always(true),
                   raises(s.vnicResetRequested), Writer::root);
    property<bool>(reset, "SMCReset", always(true), raises(s.smcResetRequested),
                   Writer::root);
    property<bool>(reset, "SMCResetToDefault", always(true),
                   raises(s.smcResetToDefaultRequested), Writer::root);
    complete(reset);

    auto& airflow = add("/xyz/openbmc_project/AirFlowSystem/UBB",
                        "xyz.openbmc_project.UBBAirFlowSystem");
    property<std::string>(airflow, "ThermalDirection",
                          [&s] { return s.thermalDirection.get(); });
    complete(airflow);

    auto& erot = add(root + "EROT_HEALTH_STATUS",
                     "xyz.openbmc_project.EROTHealthStatus");
    property<std::string>(erot, "Status", GetErotHealthStatus);
    complete(erot);

    addOamObjects();
    addPowerCapObjects();

    auto& fpga = add(root + "UBB_FPGA_version", dbusIntf);
    property<uint32_t>(fpga, "UBB_FPGA_version", GetUBBFPGAVersion);
    complete(fpga);

    addCertificateObject();
}

// Dropping a slot unregisters its vtable. That has to happen while the Interface still exists,
// because sd-bus holds pointers into it; interfaces_ is destroyed only after this body has run.
HealthObjects::~HealthObjects()
{
    for (const auto& i : interfaces_)
    {
        sd_bus_slot_unref(i->slot);
    }
}

void HealthObjects::addOamObjects()
{
    for (unsigned n = 0; n < oamCount; ++n)
    {
        const std::string index = std::to_string(n);
        auto& oam =
            add(std::string(sensors) + "OAM_" + index + "_HEALTH", dbusIntf);
        // n is captured by value, so each getter stays tied to its own OAM once the loop has moved
        // on.
        property<uint32_t>(oam, "OAM" + index + "_HEALTH",
                           [n] { return state().oamHealth[n].health.load(); });
        property<std::string>(
            oam, "SKU", [n] { return oamInfo(n, &OamInfoRecord::thermalSku); });
        // The slot number is the index itself, shown only when the OAM has a record; until then it
        // reads empty, as SKU and relocate do.
        property<std::string>(oam, "slotNumber", [n] {
            return state().oamInfos.find(n) != nullptr ? std::to_string(n)
                                                       : std::string();
        });
        property<std::string>(oam, "relocate", [n] {
            return oamInfo(n, &OamInfoRecord::relocate);
        });
        complete(oam);
    }
}

void HealthObjects::addPowerCapObjects()
{
    const std::string root = sensors;
    for (unsigned n = 0; n < oamCount; ++n)
    {
        // One name serves as both the last part of the path and the property, such as
        // GPU_3_POWER_CAP.
        const std::string name = "GPU_" + std::to_string(n) + "_POWER_CAP";
        auto& gpu = add(root + name, dbusIntf);
        // A standard exception from the power cap functions reaches the D-Bus caller as an error
        // through answer().
        property<uint32_t>(
            gpu, name, [n] { return GpuPowerCap(n); },
            [n](const uint32_t& watts) { SetGpuPowerCap(n, watts); },
            Writer::root);
        complete(gpu);
    }
    auto& ubb = add(root + "UBB_POWER_CAP", dbusIntf);
    property<uint32_t>(ubb, "UBB_POWER_CAP", UbbPowerCap, SetUbbPowerCap,
                       Writer::root);
    complete(ubb);
    auto& npmCap = add(root + "NPM_UBB_POWER_CAP", dbusIntf);
    property<uint32_t>(npmCap, "NPM_UBB_POWER_CAP", NpmUbbPowerCap,
                       SetNpmUbbPowerCap, Writer::root);
    complete(npmCap);
    auto& npm = add(root + "NPMStatus", dbusIntf);
    property<bool>(npm, "NPMStatus", NpmEnabled, SetNpmEnabled, Writer::root);
    complete(npm);
}

void HealthObjects::addCertificateObject()
{
    auto& certs = add("/xyz/openbmc_project/erotCertificate",
                      "xyz.openbmc_project.erotCertificate");
    // A name's position is the index handed to GetErotCertificate, so reordering this list would
    // publish certificates under the wrong names. The loop's count of 6 has to match it.
    const char* const names[] = {"RootCA", "IdentityCA", "ComponentCA",
                                 "MCHP",   "IDevIK",     "ADevAK"};
    for (unsigned i = 0; i < 6; ++i)
    {
        property<std::string>(certs, names[i],
                              [i] { return GetErotCertificate(i); });
    }
    // Reading this property runs the validation. Being last, it comes after the six certificates
    // in a GetAll.
    property<uint32_t>(certs, "CertValidate", ValidateErotCertificates);
    complete(certs);
}

// Each Interface sits behind a unique_ptr so that the returned reference, and the addresses sd-bus
// holds, stay valid when the vector grows.
HealthObjects::Interface& HealthObjects::add(const std::string& path,
                                             const std::string& interface)
{
    auto entry = std::make_unique<Interface>();
    entry->path = path;
    entry->name = interface;
    interfaces_.push_back(std::move(entry));
    return *interfaces_.back();
}

// After this call neither properties nor vtable may change: the vtable holds pointers to the
// property names, and sd-bus keeps using both arrays for as long as the slot lives.
void HealthObjects::complete(Interface& interface)
{
    // Every property is writable by anyone: the setters refuse what only
    // root may change.
    constexpr uint64_t flags =
        SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE | SD_BUS_VTABLE_UNPRIVILEGED;
    auto& vtable = interface.vtable;
    vtable.push_back(SD_BUS_VTABLE_START(0));
    for (size_t k = 0; k < interface.properties.size(); ++k)
    {
        const Property& p = interface.properties[k];
        // The offset leads sd-bus to element k of properties: entry 2 gets the address data() + 2
        // * sizeof(Property).
        vtable.push_back(SD_BUS_WRITABLE_PROPERTY(p.name.c_str(), p.signature,
                                                  getProperty, setProperty,
                                                  k * sizeof(Property), flags));
    }
    vtable.push_back(SD_BUS_VTABLE_END);
    const char* path = interface.path.c_str();
    const char* name = interface.name.c_str();
    throwOnError(sd_bus_add_object_vtable(bus_, &interface.slot, path, name,
                                          vtable.data(),
                                          interface.properties.data()),
                 interface.path + " " + interface.name);
    // The signal carries the property values, so the getters already run here, during
    // construction. It needs the vtable registered above and an object manager over the path,
    // which main adds at / beforehand.
    throwOnError(sd_bus_emit_interfaces_added(bus_, path, name, nullptr),
                 "InterfacesAdded of " + interface.path);
    for (const Property& p : interface.properties)
    {
        // With the emits-change flag this signal carries the value too, so each getter runs a
        // second time.
        throwOnError(sd_bus_emit_properties_changed(bus_, path, name,
                                                    p.name.c_str(), nullptr),
                     "PropertiesChanged of " + p.name);
    }
}

} // namespace wellnessd
