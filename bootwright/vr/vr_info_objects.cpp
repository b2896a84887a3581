/*
 * Registers the D-Bus properties of one board and of its twelve regulators, each starting as an
 * empty string. The board's properties go on the interface the caller passes in; each regulator
 * then gets an interface of its own from the server, which is activated and announced at once. The
 * board interface is activated last, after all regulators are in place. The first failing step
 * ends the registration with false, and nothing registered before it is undone here.
 */
#include "vr/vr_info_objects.hpp"

#include "dbus/dbus_objects.hpp"
#include "logging.hpp"
#include "vr/vr_inventory.hpp"
#include "zalvolib.hpp"

#include <array>

using phosphor::logging::level;

namespace
{
constexpr int regulatorCount = 12;

void registrationFailed(const std::string& interface,
                        const std::string& property)
{
    Logger(level::ERR, __FILE__, __LINE__, true, false, true, "", "", "", "")
        << "Dbus interface " << interface << " register property " << property
        << " fail.";
}

bool addBoardProperties(DbusInterface& board, const std::string& name)
{
    for (const char* property :
         {"HW_DESIGN", "VR_CONFIG_DIR", "VR_CONFIG_VERSION", "THERMAL_INFO",
          "PART_NUMBER"})
    {
        if (!board.addProperty(property, ""))
        {
            registrationFailed(name, property);
            return false;
        }
    }
    // Gives the numbered pairs VRSlaveAddr_1, Writecycles_1 up to VRSlaveAddr_12, Writecycles_12.
    for (int n = 1; n <= regulatorCount; ++n)
    {
        for (const char* property : {"VRSlaveAddr", "Writecycles"})
        {
            std::string numbered = property;
            numbered += "_";
            numbered += std::to_string(n);
            if (!board.addProperty(numbered, ""))
            {
                registrationFailed(name, property);
                return false;
            }
        }
    }
    return true;
}

bool addRegulator(DbusObjectServer& server, const std::string& path,
                  const std::string& name)
{
    DbusInterface& regulator = server.addInterface(path, name);
    bool registered = true;
    for (const char* property : {"Name", "Model", "VRSlaveAddr", "Writecycles"})
    {
        // The call stands left of the && so that it runs even after an earlier failure; one
        // refused property does not keep the others from being tried.
        registered = regulator.addProperty(property, "") && registered;
    }
    // Activation is tried only when all four properties were accepted.
    if (!registered || !regulator.activate())
    {
        Logger(level::ERR, __FILE__, __LINE__, true, false, true, "", "", "",
               "")
            << "Dbus interface " << name << " register property fail.";
        return false;
    }
    regulator.announce();
    return true;
}

} // namespace

bool RegisterVRInfoProperties(DbusObjectServer& server,
                              DbusInterface& boardInterface,
                              const std::string& boardInterfaceName,
                              const std::string& boardSuffix)
{
    if (!addBoardProperties(boardInterface, boardInterfaceName))
    {
        return false;
    }
    // The regulators share this one object path and are told apart by interface name, which ends
    // in .VR1 to .VR12.
    const std::string path = std::string(vrInfoPath) + "/" + boardSuffix;
    for (int m = 1; m <= regulatorCount; ++m)
    {
        if (!addRegulator(server, path,
                          boardInterfaceName + ".VR" + std::to_string(m)))
        {
            return false;
        }
    }
    return boardInterface.activate();
}
