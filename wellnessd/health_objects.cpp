#include "health_objects.hpp"

#include "console_log.hpp"
#include "oam_info.hpp"
#include "parsing.hpp"
#include "erot_access.hpp"
#include "erot_certificates.hpp"
#include "power_cap.hpp"
#include "state.hpp"
#include "vnic.hpp"

#include <fcntl.h>
#include <sdbus-c++/sdbus-c++.h>
#include <unistd.h>

#include <functional>

namespace wellnessd
{

namespace
{

constexpr const char* sensors = "/xyz/openbmc_project/sensors/";
constexpr const char* dbusIntf = "xyz.openbmc_project.DbusIntf";
constexpr const char* accessDenied = "org.freedesktop.DBus.Error.AccessDenied";

enum class Writer
{
    anyone, // an ignored write
    root,   // a write that changes the daemon's state
};

void requireRoot(const sdbus::IObject& object, const std::string& property)
{
    const sdbus::Message* call = object.getCurrentlyProcessedMessage();
    uid_t uid = static_cast<uid_t>(-1);
    try
    {
        if (call != nullptr)
        {
            uid = call->getCredsEuid();
        }
    }
    catch (const sdbus::Error&)
    {}
    if (uid != 0)
    {
        WELLNESS_LOG(4) << "Refused a write of " << property << " from uid "
                        << static_cast<long>(static_cast<int>(uid));
        throw sdbus::Error(accessDenied, "Only root may set " + property);
    }
}

// Registers one property: the getter runs on every read, the setter (none:
// the write is read and ignored) on every write.
template <typename T>
void property(HealthObjects::Interface& i, const std::string& name,
              std::function<T()> get,
              std::function<void(const T&)> set = nullptr,
              Writer writer = Writer::anyone)
{
    sdbus::IObject* object = i.object.get();
    i.object->registerProperty(
        i.name, name, sdbus::signature_of<T>::str(),
        [get](sdbus::PropertyGetReply& reply) { reply << get(); },
        [object, name, set, writer](sdbus::PropertySetCall& call) {
            if (writer == Writer::root)
            {
                requireRoot(*object, name);
            }
            T value{};
            call >> value;
            if (set)
            {
                set(value);
            }
        });
    i.properties.push_back(name);
}

// The first number of the Redfish event log index file, 0 without one.
uint32_t newMemoryEventId()
{
    const int fd =
        open(persistFiles[1].path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
    {
        return 0;
    }
    std::string text;
    char buf[256];
    ssize_t n = 0;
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
    return [&flag](const bool& value) {
        if (value)
        {
            flag = true;
        }
    };
}

std::string oamInfo(unsigned oam, std::string OamInfoRecord::*field)
{
    const OamInfoRecord* record = state().oamInfos.find(oam);
    return record != nullptr ? record->*field : std::string();
}

} // namespace

HealthObjects::HealthObjects(sdbus::IConnection& bus) : bus_(bus)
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

HealthObjects::~HealthObjects() = default;

void HealthObjects::addOamObjects()
{
    for (unsigned n = 0; n < oamCount; ++n)
    {
        const std::string index = std::to_string(n);
        auto& oam =
            add(std::string(sensors) + "OAM_" + index + "_HEALTH", dbusIntf);
        property<uint32_t>(oam, "OAM" + index + "_HEALTH",
                           [n] { return state().oamHealth[n].health.load(); });
        property<std::string>(
            oam, "SKU", [n] { return oamInfo(n, &OamInfoRecord::thermalSku); });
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
        const std::string name = "GPU_" + std::to_string(n) + "_POWER_CAP";
        auto& gpu = add(root + name, dbusIntf);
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
    const char* const names[] = {"RootCA", "IdentityCA", "ComponentCA",
                                 "MCHP",   "IDevIK",     "ADevAK"};
    for (unsigned i = 0; i < 6; ++i)
    {
        property<std::string>(certs, names[i],
                              [i] { return GetErotCertificate(i); });
    }
    property<uint32_t>(certs, "CertValidate", ValidateErotCertificates);
    complete(certs);
}

HealthObjects::Interface& HealthObjects::add(const std::string& path,
                                             const std::string& interface)
{
    auto entry = std::make_unique<Interface>();
    entry->object = sdbus::createObject(bus_, path);
    entry->name = interface;
    interfaces_.push_back(std::move(entry));
    return *interfaces_.back();
}

void HealthObjects::complete(Interface& interface)
{
    interface.object->finishRegistration();
    interface.object->emitInterfacesAddedSignal({interface.name});
    for (const auto& name : interface.properties)
    {
        interface.object->emitPropertiesChangedSignal(interface.name, {name});
    }
}

} // namespace wellnessd
