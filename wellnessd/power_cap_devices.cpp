// The power-cap calls of the sideband library.  NPM is OAM 0's; a call is
// made only while its OAM can answer.

#include "power_cap_devices.hpp"

#include "console_log.hpp"
#include "oam_info.hpp"
#include "state.hpp"

#include <viruzavo64.h>

namespace wellnessd
{

namespace
{

// Does not check the index; callers pass 0 or test the range first.
bool driverUp(uint8_t oam)
{
    return state().hostDriverUp[oam].load();
}

bool oamReachable(uint8_t oam)
{
    // The range test must come first, since it guards both the shift and the array index in
    // driverUp. With mask 0x05, OAM 2 passes the presence test and OAM 1 does not.
    return oam < oamCount && GetBasePowerStatus() == 1 &&
           (state().oamPresentMask.load() >> oam & 1u) != 0 && driverUp(oam);
}

const char* errorText(int rc)
{
    const char* text = trelm_get_err_msg(rc);
    // Streaming a null char pointer is undefined, so a missing text becomes an empty one.
    return text != nullptr ? text : "";
}

} // namespace

// Returns nothing, so a skipped or refused write is not visible to the caller; reapplyCaps
// compares the device's limit again each period while NPM is off.
void SetOamPowerLimit(uint8_t oam, uint32_t watts)
{
    if (!oamReachable(oam))
    {
        return;
    }
    const int rc = set_board_power_limit(oam, watts);
    if (rc == 0)
    {
        WELLNESS_LOG(6) << "The power cap of OAM" << unsigned{oam}
                        << " is now set to " << watts << "W";
    }
    else
    {
        WELLNESS_LOG(3) << "Failed to set OAM" << unsigned{oam}
                        << " power limit. status code=" << rc;
    }
}

// An unreachable OAM and a failed read both give noPowerLimit, which takePendingCaps takes as a
// reason to ask again next period.
uint32_t GetOamPowerLimit(uint8_t oam)
{
    if (!oamReachable(oam))
    {
        return noPowerLimit;
    }
    // The library reads the selected card power as 16 bits.
    uint16_t value = 0;
    if (get_selected_card_power(oam, &value) != 0)
    {
        WELLNESS_LOG(3) << "Failed to read OAM" << unsigned{oam}
                        << " power limit\n";
        return noPowerLimit;
    }
    return value;
}

// False means off or unknown. When the stored switch is on, reapplyCaps answers either case by
// writing it again.
bool GetNpmStatus()
{
    if (!driverUp(0))
    {
        return false;
    }
    uint32_t status = 0;
    const int rc = get_npm_status(0, &status);
    if (rc != 0)
    {
        WELLNESS_LOG(3) << "Failed to read NPM status Err[" << rc
                        << "]:" << errorText(rc);
        return false;
    }
    return status != 0;
}

bool SetNpmStatus(bool on)
{
    if (!driverUp(0))
    {
        return false;
    }
    const int rc = set_npm_status(0, on ? 1 : 0);
    if (rc != 0)
    {
        WELLNESS_LOG(3) << "Failed to set NPM status: " << rc;
        return false;
    }
    WELLNESS_LOG(6) << "Set NPM status to: " << (on ? 1 : 0);
    return true;
}

// On noPowerLimit, capsFromDevices falls back to the product's total for the OAMs present.
uint32_t GetNpmPowerLimit()
{
    if (!driverUp(0))
    {
        return noPowerLimit;
    }
    uint32_t value = 0;
    if (get_node_power_limit(0, &value) != 0)
    {
        WELLNESS_LOG(3) << "Failed to read NPM power limit";
        return noPowerLimit;
    }
    return value;
}

// Turns NPM on at the device before sending the limit, and sends no limit if that fails. The
// stored switch is untouched, so when it is off, reapplyCaps later switches the device back.
bool SetNpmPowerLimit(uint32_t watts)
{
    if (!driverUp(0))
    {
        return false;
    }
    uint32_t status = 0;
    // Stays false when the status read fails, so an unknown state leads to an enable call too.
    bool enabled = false;
    if (get_npm_status(0, &status) != 0)
    {
        WELLNESS_LOG(3) << "Failed to read NPM status, proceeding with enable";
    }
    else
    {
        enabled = status != 0;
    }
    if (!enabled)
    {
        const int rc = set_npm_status(0, 1);
        if (rc != 0)
        {
            WELLNESS_LOG(3) << "Failed to enable NPM status Err[" << rc
                            << "]:" << errorText(rc);
            return false;
        }
        WELLNESS_LOG(6) << "Enabled NPM status";
    }
    const auto limit = static_cast<uint16_t>(watts);
    if (set_node_power_limit(0, limit) != 0)
    {
        WELLNESS_LOG(3) << "Failed to set NPM power limit";
        return false;
    }
    WELLNESS_LOG(6) << "Successfully set NPM power limit to " << watts << "W";
    return true;
}

} // namespace wellnessd
