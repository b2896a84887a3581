// One parallel verification task: the component's bundle check, its events
// and failover bit, its image information and its time.  A failure is
// left in bootFailureCode for the flow, which halts after every task ended.

#include "imagestore/image_hash.hpp"
#include "imagestore/image_store.hpp"
#include "power/power_log.hpp"
#include "secureboot/bundle_check.hpp"
#include "secureboot/component_boot.hpp"
#include "secureboot/component_ids.hpp"
#include "secureboot/secure_boot.hpp"
#include "secureboot/secure_image_info.hpp"
#include "vr/vr_service.hpp"

namespace
{

using namespace component_boot;

// True when the task ends with its timing line.
bool BringUp(SecureBootService& service,
             const std::shared_ptr<ImageProcessStrategy>& strategy,
             const std::string& name, uint32_t componentId)
{
    const bool passed = CheckBundle(service, strategy, name, componentId);
    if (componentId == component_id::bundle)
    {
        ImageInfoCache(service, strategy, name, componentId);
        return false;
    }
    if (!passed)
    {
        ReportTampered(service, *strategy, name, componentId);
        ImageInfoCache(service, strategy, name, componentId);
        return false;
    }
    if (componentId == component_id::vr)
    {
        // The regulators' time counts only when they could be programmed.
        return service.oamVRService && service.oamVRService->IsUpdateEnabled();
    }
    MarkBooted(service, name, componentId);
    ImageInfoCache(service, strategy, name, componentId);
    return true;
}

} // namespace

void VerifyComponent(SecureBootService& service, ComponentEntry entry)
{
    const std::string& name = entry.name;
    const uint32_t componentId = entry.componentId;
    const auto strategy = CreateImageProcessStrategy(service, componentId);
    POWER_CONSOLE(INFO) << "Secure Verifying ComponentID : "
                        << ToHexString(static_cast<int32_t>(componentId))
                        << ", ComponentName : " << name << "\n";
    const auto start = Clock::now();
    if (!strategy)
    {
        POWER_CONSOLE(CRIT)
            << "Fetch nullptr, no do the secure boot up process.";
    }
    else if (!BringUp(service, strategy, name, componentId))
    {
        return;
    }
    RecordBootTime(service, name, start);
}
