// Placeholder for the secure boot's D-Bus interfaces until the secure boot
// itself is built: the thirteen interfaces exist, SecureBoot_Status reads
// "Unknown", the image-information interfaces carry no properties yet.

#include "dbus/dbus_objects.hpp"
#include "dbus/dbus_service.hpp"
#include "logging.hpp"
#include "secureboot/secure_boot_dbus.hpp"
#include "zalvolib.hpp"

#include <array>

// Empty because the registration below needs no state; the type only has to be complete for the
// static object. secure_boot_dbus.cpp defines the same type and functions, so a program can link
// only one of the two.
struct SecureBootDbusContext
{};

namespace
{
// VR must stay first: the registration adds the VR update properties to the front of its list.
constexpr std::array components{"VR",       "Retimer", "Retimer_1", "Retimer_2",
                                "UBB_FPGA", "RMC",     "IFWI",      "EROT",
                                "SMC_FPGA", "APCFG",   "SMC",       "BUNDLE"};
constexpr const char* statusInterface =
    "xyz.openbmc_project.Bootwright.SecureBoot_Status";
// What the VR update runs write on the VR interface.
void addVRUpdateProperties(DbusInterface& vr)
{
    // Gives OAM0VRVersion to OAM7VRVersion.
    for (int n = 0; n < 8; ++n)
    {
        vr.addProperty("OAM" + std::to_string(n) + "VRVersion", "00.00");
    }
    vr.addProperty("UBBVRVersion", "00.00");
    vr.addProperty("VRStatus", "Unknown");
    vr.addProperty("VRFruScanComplete", "0");
}

} // namespace

SecureBootDbusContext* CreateSecureBootDbusContext()
{
    // One object for the whole process, which the caller must not delete.
    static SecureBootDbusContext context;
    return &context;
}

bool RegisterSecureBootInterfaces(SecureBootDbusContext* /*context*/,
                                  DbusObjectServer& server)
{
    // Holds borrowed pointers in the order of creation; the references from addInterface must stay
    // valid until the last loop.
    std::vector<DbusInterface*> added;
    for (const char* component : components)
    {
        added.push_back(&server.addInterface(
            bootwrightPath,
            std::string("xyz.openbmc_project.Bootwright.SecureImageInfo.") +
                component));
    }
    addVRUpdateProperties(*added.front());
    DbusInterface& status =
        server.addInterface(bootwrightPath, statusInterface);
    added.push_back(&status);
    // This result alone becomes the return value; the results of the VR properties and of activate
    // are not passed on.
    const bool registered = status.addProperty("Status", "Unknown");
    if (!registered)
    {
        Logger(phosphor::logging::level::ERR, __FILE__, __LINE__, true, false,
               true, "", "", "", "")
            << "Dbus interface " << statusInterface << " register property "
            << " "
            << "Status"
            << " fail.";
    }
    // Runs after every property has been added, so none is activated half filled. An interface
    // that fails to activate is not announced, and the others still get their turn.
    for (DbusInterface* interface : added)
    {
        if (interface->activate())
        {
            interface->announce();
        }
    }
    return registered;
}
