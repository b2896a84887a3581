// The IBC and eFuse enables of an OAM's power-manager device, switched
// through fusewarden around the VR programming of the designs that need it.

#include "dbus/dbus_objects.hpp"
#include "vr/vr_log.hpp"
#include "vr/vr_steps.hpp"

#include <systemd/sd-journal.h>

namespace
{

// Revisions 4, 7 and 14.
constexpr uint32_t switchedRevisions = 0x4090;

void journalLine(const char* format, bool enable, uint32_t oamIndex)
{
    sd_journal_print_with_location(
        LOG_INFO, "CODE_FILE=vr-service", "CODE_LINE=" _SD_STRINGIFY(__LINE__),
        "ctrl_IBC_EN_and_Efuse_EN", format, enable ? 1 : 0, oamIndex);
}

// An error reply of fusewarden itself, not a call that found no service,
// timed out or broke (the bus and the library name those).
bool answeredWithError(const sdbus::Error& e)
{
    const std::string& name = e.getName();
    for (const char* transport : {"org.freedesktop.DBus.Error.ServiceUnknown",
                                  "org.freedesktop.DBus.Error.NameHasNoOwner",
                                  "org.freedesktop.DBus.Error.NoReply",
                                  "org.freedesktop.DBus.Error.Timeout",
                                  "org.freedesktop.DBus.Error.TimedOut",
                                  "org.freedesktop.DBus.Error.Disconnected"})
    {
        if (name == transport)
        {
            return false;
        }
    }
    return name.rfind("org.sdbuscpp.", 0) != 0;
}

} // namespace

bool ctrl_IBC_EN_and_Efuse_EN(uint32_t oamIndex, bool enable, uint32_t vrRev)
{
    if (vrRev > 14 || ((switchedRevisions >> vrRev) & 1U) == 0)
    {
        journalLine("Skipping ctrl_IBC_EN_and_Efuse_EN Enabled? %d "
                    "oam_index : %d",
                    enable, oamIndex);
        return true;
    }
    journalLine("Running ctrl_IBC_EN_and_Efuse_EN Enabled? %d oam_index: %d",
                enable, oamIndex);
    const char* member = enable ? "EnableIBCEfuse" : "DisableIBCEfuse";
    const char* verb = enable ? "enable" : "disable";
    bool status = false;
    try
    {
        sdbus::createProxy(ThreadBus(), "xyz.openbmc_project.rm",
                           "/xyz/openbmc_project/rm/Ctrl")
            ->callMethod(member)
            .onInterface("xyz.openbmc_project.rmIntf")
            .withArguments(oamIndex)
            .storeResultsTo(status);
    }
    catch (const sdbus::Error& e)
    {
        if (answeredWithError(e))
        {
            VR_LINE(ERR) << "Failed to " << verb
                         << " IBC and Efuse, method call error.";
        }
        else
        {
            VR_LINE(ERR) << "failed to make a d-bus call " << member
                         << ", ERROR= " << e.what();
        }
        return false;
    }
    if (!status)
    {
        VR_LINE(ERR) << "Failed to " << verb << " IBC and Efuse, eStatus=false";
        return false;
    }
    VR_LINE(INFO) << (enable ? "Enabled" : "Disabled")
                  << " Efuse EN and IBC EN successfully";
    return true;
}
