#pragma once

// The bring-up of the components the bundle check covers: one at a time on
// the main thread (the UBB FPGA, the retimers), or as one of the parallel
// verification tasks (VR, RM, IFWI, firmware bundle).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

struct SecureBootService;
struct ComponentEntry;
class ImageProcessStrategy;

// Verifies and brings up one component; returns when it booted or has no
// image strategy, halts the boot otherwise.
void BootComponent(SecureBootService& service, const std::string& name,
                   uint32_t componentId);

// Boots the retimers of the configuration the in-use side holds (the one
// image or the pair), importing a missing image of the pair from the
// operator's package first.
void BootRetimers(SecureBootService& service);

// The body of one parallel verification task.  A failure only sets
// bootFailureCode to 5: the flow halts after all tasks have ended.
void VerifyComponent(SecureBootService& service, ComponentEntry entry);

// Pieces the sequential and the parallel bring-up share.
namespace component_boot
{
using Clock = std::chrono::steady_clock;

// ResourcePoweredOn, then the component's failover bit cleared in the
// eROT's persist record, under the service's persist lock.
void MarkBooted(SecureBootService& service, const std::string& name,
                uint32_t componentId);
// The ActivateFailed (with update-on-reboot only) and ResourceSelfTestFailed
// events of a component whose image failed, and bootFailureCode 5.
void ReportTampered(SecureBootService& service,
                    const ImageProcessStrategy& strategy,
                    const std::string& name, uint32_t componentId);
// The timing line, and the entry in verificationTimes unless the name
// already has one.
void RecordBootTime(SecureBootService& service, const std::string& name,
                    Clock::time_point start);
} // namespace component_boot
