// The IBC and eFuse enables of an OAM's power-manager device, switched
// through fusewarden around the VR programming of the designs that need it.

#include "dbus/dbus_objects.hpp"
#include "dbus/error_reply.hpp"
#include "vr/vr_log.hpp"
#include "vr/vr_steps.hpp"

#include <systemd/sd-journal.h>

// A journal line located at the calling line.
#define IBC_JOURNAL(format, enable, oamIndex)                                  \
    sd_journal_print_with_location(                                            \
        LOG_INFO, "CODE_FILE=" __FILE__, "CODE_LINE=" _SD_STRINGIFY(__LINE__), \
        "ctrl_IBC_EN_and_Efuse_EN", format, (enable) ? 1 : 0, (oamIndex))

namespace
{

// Revisions 4, 7 and 14.
constexpr uint32_t switchedRevisions = 0x4090;

} // namespace

// True means nothing is left to do: the manager confirmed the switch, or the revision needs none.
// False comes from a failed call or from a reply of false.
bool ctrl_IBC_EN_and_Efuse_EN(uint32_t oamIndex, bool enable, uint32_t vrRev)
{
    // The range test has to come first, because shifting a 32-bit value by 32 or more is
    // undefined. Revision 7 gives 0x4090 >> 7 = 0x81, whose low bit is 1, so the call is made;
    // revision 5 gives 0x204, low bit 0, and is skipped.
    if (vrRev > 14 || ((switchedRevisions >> vrRev) & 1U) == 0)
    {
        IBC_JOURNAL("Skipping ctrl_IBC_EN_and_Efuse_EN Enabled? %d "
                    "oam_index : %d",
                    enable, oamIndex);
        return true;
    }
    IBC_JOURNAL("Running ctrl_IBC_EN_and_Efuse_EN Enabled? %d oam_index: %d",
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
        // Both kinds of exception end in false; they differ in the log line, and just the second
        // one carries the exception's text.
        if (IsErrorReply(e))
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
    // The call can succeed and still report that the switch did not happen, so the reply is
    // checked apart from the exceptions.
    if (!status)
    {
        VR_LINE(ERR) << "Failed to " << verb << " IBC and Efuse, eStatus=false";
        return false;
    }
    VR_LINE(INFO) << (enable ? "Enabled" : "Disabled")
                  << " Efuse EN and IBC EN successfully";
    return true;
}
