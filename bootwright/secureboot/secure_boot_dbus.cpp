// The secure boot's interfaces on the main object: one SecureImageInfo
// interface per component, the VR update state, the secure-boot status and
// the eROT's anti-rollback methods.

#include "secureboot/secure_boot_dbus.hpp"

#include "dbus/dbus_objects.hpp"
#include "dbus/dbus_service.hpp"
#include "logging.hpp"
#include "secureboot/anti_rollback.hpp"
#include "secureboot/secure_image_info.hpp"
#include "zalvolib.hpp"

#include <array>
#include <string>
#include <vector>

using phosphor::logging::level;

// The methods' work runs on the method worker, which no boot critical
// section belongs to: a failed eROT command there is reported and answered,
// it never halts the thread that serves every client.
struct SecureBootDbusContext
{
    BootSectionHandle handle{nullptr, false};
};

namespace
{

// In the order they are added and announced.
constexpr std::array interfaceSuffixes{
    "VR",   "Retimer", "Retimer_1", "Retimer_2", "UBB_FPGA", "RMC",
    "IFWI", "EROT",    "SMC_FPGA",  "APCFG",     "SMC",      "BUNDLE"};
constexpr const char* statusInterface =
    "xyz.openbmc_project.Bootwright.SecureBoot_Status";

void registrationFailed(const std::string& interface, const std::string& piece)
{
    Logger(level::ERR, __FILE__, __LINE__, true, false, true, "", "", "", "")
        << "Dbus interface " << interface << piece;
}

bool addVRSet(DbusInterface& vr)
{
    for (int n = 0; n < 8; ++n)
    {
        const std::string name = "OAM" + std::to_string(n) + "VRVersion";
        if (!vr.addProperty(name, "00.00"))
        {
            registrationFailed(vr.name(),
                               " register property" + name + " fail.");
            return false;
        }
    }
    const std::array<std::array<const char*, 3>, 3> rest{{
        {"UBBVRVersion", "00.00", " register property UBBVRVersion  fail."},
        {"VRStatus", "Unknown", " register property VRStatusStr  fail."},
        {"VRFruScanComplete", "0",
         " register property VRFruScanComplete  fail."},
    }};
    for (const auto& [name, initial, piece] : rest)
    {
        if (!vr.addProperty(name, initial))
        {
            registrationFailed(vr.name(), piece);
            return false;
        }
    }
    return true;
}

bool addImageSet(DbusInterface& interface)
{
    const ImageInfoRecord initial = InitialImageInfo();
    for (size_t i = 0; i < imageInfoProperties.size(); ++i)
    {
        const char* name = imageInfoProperties[i].property;
        if (!interface.addProperty(name, initial.texts[i]))
        {
            registrationFailed(interface.name(),
                               std::string(" register property  ") + name +
                                   " fail.");
            return false;
        }
    }
    return true;
}

} // namespace

// The VR interface carries its own set and then the image set, so that the
// VR image's publication lands somewhere.
bool RegisterImageInfoProperties(DbusInterface& interface,
                                 const std::string& name)
{
    const bool vr = name == std::string(secureImageInfoPrefix) + "VR";
    if (vr && !addVRSet(interface))
    {
        return false;
    }
    if (!addImageSet(interface))
    {
        return false;
    }
    if (name == std::string(secureImageInfoPrefix) + "EROT" &&
        !interface.addBoolProperty("UpdateOnReboot", false))
    {
        registrationFailed(name, " register property  UpdateOnReboot fail.");
        return false;
    }
    return true;
}

namespace
{

std::function<void(sdbus::MethodReply&)> statusReply(int32_t status)
{
    return [status](sdbus::MethodReply& reply) { reply << status; };
}

// Every one of them talks to the eROT: each runs on the method worker, one
// at a time, and the D-Bus thread goes on serving the properties meanwhile.
void addAntiRollbackMethods(DbusInterface& erot,
                            const SecureBootDbusContext& context)
{
    const BootSectionHandle handle = context.handle;
    erot.addMethod(
        "ARBCommit", "", "i",
        [handle](sdbus::MethodCall call) {
            ReplyFromWorker(std::move(call), [handle] {
                const int32_t status = CommitAntiRollback(handle);
                return statusReply(status);
            });
        },
        true);
    erot.addMethod(
        "SetAutoARBCommit", "b", "i",
        [handle](sdbus::MethodCall call) {
            bool enable = false;
            call >> enable;
            ReplyFromWorker(std::move(call), [handle, enable] {
                const int32_t status = ApplyAutoARBCommit(handle, enable);
                return statusReply(status);
            });
        },
        true);
    erot.addMethod(
        "GetAutoARBCommit", "", "av",
        [handle](sdbus::MethodCall call) {
            ReplyFromWorker(std::move(call), [handle] {
                const AutoArbSetting setting = ReadAutoARBCommit(handle);
                return std::function<void(sdbus::MethodReply&)>(
                    [setting](sdbus::MethodReply& reply) {
                        // Made here: a message belongs to the D-Bus thread.
                        const std::vector<sdbus::Variant> values{
                            sdbus::Variant(
                                static_cast<int32_t>(setting.status)),
                            sdbus::Variant(setting.enabled)};
                        reply << values;
                    });
            });
        },
        false);
}

} // namespace

SecureBootDbusContext* CreateSecureBootDbusContext()
{
    static SecureBootDbusContext context;
    return &context;
}

bool RegisterSecureBootInterfaces(SecureBootDbusContext* context,
                                  DbusObjectServer& server)
{
    std::vector<DbusInterface*> added;
    for (const char* suffix : interfaceSuffixes)
    {
        const std::string name = std::string(secureImageInfoPrefix) + suffix;
        DbusInterface& interface = server.addInterface(bootwrightPath, name);
        added.push_back(&interface);
        RegisterImageInfoProperties(interface, name);
        if (std::string(suffix) == "EROT")
        {
            addAntiRollbackMethods(interface, *context);
        }
    }
    DbusInterface& status =
        server.addInterface(bootwrightPath, statusInterface);
    added.push_back(&status);
    const bool registered = status.addProperty("Status", "Unknown");
    if (!registered)
    {
        registrationFailed(statusInterface, " register property  Status fail.");
    }
    for (DbusInterface* interface : added)
    {
        if (interface->activate())
        {
            interface->announce();
        }
    }
    return registered;
}
