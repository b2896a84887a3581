// The sequential boot step of one component, and what it shares with the
// parallel verification tasks.

#include "secureboot/component_boot.hpp"

#include "imagestore/image_store.hpp"
#include "power/power_log.hpp"
#include "secureboot/bundle_check.hpp"
#include "secureboot/component_ids.hpp"
#include "secureboot/erot_wrappers.hpp"
#include "secureboot/secure_boot.hpp"
#include "secureboot/secure_image_info.hpp"

#include <mutex>

namespace component_boot
{

namespace
{

constexpr int32_t imageTamperedCode = 5;

// The image of the side the boot partition record names: the flash
// read-back for the UBB FPGA, the stored image for the others.
std::string TamperedImagePath(const SecureBootService& service,
                              const ImageProcessStrategy& strategy,
                              uint32_t componentId)
{
    // A component without its own record entry falls back to InUseSide in ComponentSide, and so
    // counts as active.
    const bool active =
        service.InUseSide == ComponentSide(service, componentId);
    if (componentId == component_id::ubbFpga)
    {
        return active ? strategy.activeDumpPath : strategy.inactiveDumpPath;
    }
    return active ? strategy.activeImagePath : strategy.inactiveImagePath;
}

} // namespace

void MarkBooted(SecureBootService& service, const std::string& name,
                uint32_t componentId)
{
    POWER_PERSISTENT(INFO, "ResourceEvent.1.2.1.ResourcePoweredOn", name)
        << "The secure boot of the component " << name << " is completed.";
    const uint8_t bit = smc_persist::FailoverBit(componentId);
    // The bit is cleared in a callback that receives the record, which leaves the other bits of
    // the byte as they were. A failed read is only logged, and the boot goes on.
    const PersistChange outcome = ChangeSMCPersist(
        service, service.bootSection, [bit](SMCPersistRecord& record) {
            // The complement is computed as an int, and the cast cuts it back to one byte. For bit
            // 0x04 the mask is 0xFB, so 0x0D becomes 0x09.
            record.bytes[smc_persist::failoverByte] &=
                static_cast<uint8_t>(~bit);
            return true;
        });
    if (!outcome.read)
    {
        POWER_CONSOLE(ERR) << name << " Get_SMC_Persist process error.";
    }
}

void ReportTampered(SecureBootService& service,
                    const ImageProcessStrategy& strategy,
                    const std::string& name, uint32_t componentId)
{
    const std::string text =
        "The " + name +
        " can't be powered on because of image has been tampered with.";
    // With updateOnReboot set, the failure is logged twice: first as a failed activation with the
    // image path, then as the self-test failure that is logged in either case.
    if (service.updateOnReboot != 0)
    {
        POWER_PERSISTENT(CRIT, "Update.1.0.1.ActivateFailed",
                         TamperedImagePath(service, strategy, componentId) +
                             "," + name)
            << text;
    }
    POWER_PERSISTENT(CRIT, "ResourceEvent.1.2.1.ResourceSelfTestFailed",
                     name + " secure boot failure")
        << text;
    // This only stores the code and returns; the caller is the one that halts the boot.
    service.bootFailureCode = imageTamperedCode;
}

void RecordBootTime(SecureBootService& service, const std::string& name,
                    Clock::time_point start)
{
    const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(
        Clock::now() - start);
    // The count becomes a double before the division, which keeps the fraction: 2,500,000,000 ns
    // gives 2.5.
    const double seconds = static_cast<double>(took.count()) / 1000000000;
    POWER_CONSOLE(INFO) << "*** The component - " << name << " boot up took "
                        << seconds << "sec *** ";
    // The lock guards the map of times, which is shared with the parallel verification tasks.
    std::lock_guard guard(service.verificationTimesLock);
    // try_emplace keeps an existing value, so a second run under the same name is logged but does
    // not replace the first time.
    service.verificationTimes.try_emplace(name, seconds);
}

} // namespace component_boot

// Creates the strategy, runs the bundle check, and then either marks the component as booted or
// halts. The order in the failure branch matters: the report and the image information must be
// finished before HandleBootFailure, which never returns.
void BootComponent(SecureBootService& service, const std::string& name,
                   uint32_t componentId)
{
    using namespace component_boot;
    const auto strategy = CreateImageProcessStrategy(service, componentId);
    POWER_CONSOLE(INFO) << "Secure Verifying " << name;
    // The clock starts after the strategy has been created, so the recorded time leaves that work
    // out.
    const auto start = Clock::now();
    // Without a strategy the component is neither marked as booted nor treated as tampered. The
    // boot continues, and a time is still recorded.
    if (!strategy)
    {
        POWER_CONSOLE(CRIT)
            << "Fetch nullptr, no do the secure boot up process.";
    }
    else if (CheckBundle(service, strategy, name, componentId))
    {
        MarkBooted(service, name, componentId);
        ImageInfoCache(service, strategy, name, componentId);
    }
    else
    {
        ReportTampered(service, *strategy, name, componentId);
        ImageInfoCache(service, strategy, name, componentId);
        HandleBootFailure(service.bootSection);
    }
    // Reached after a passed check or a missing strategy, but not after a failed check, so a
    // tampered component gets no boot time.
    RecordBootTime(service, name, start);
}
