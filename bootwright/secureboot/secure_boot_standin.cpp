// Stands in for the secure boot and the firmware image store until they are
// built: the least each operation must do for the start-up to run its
// order.  Each function is self-contained, so it can move out on its own.

#include "power/power_log.hpp"
#include "secureboot/secure_boot.hpp"

bool autoRecoveryProcess(
    SecureBootService& /*service*/,
    const std::shared_ptr<ImageProcessStrategy>& /*strategy*/,
    const std::string& name, uint32_t /*componentId*/)
{
    // The restore from the other flash side is not there yet: every
    // recovery is reported as failed.
    POWER_PERSISTENT(INFO, "AutomaticRecoveryTriggered", name)
        << "Component " << name << " enters auto recovery mode.";
    POWER_PERSISTENT(CRIT, "AutomaticRecoveryFailureCritical", "")
        << "Failed to initialize Inactive Side";
    return false;
}
