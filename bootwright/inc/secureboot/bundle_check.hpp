#pragma once

// The bundle check: one stored component made bootable.  Its stored image
// is verified by the eROT (restored from the other flash side when it
// fails), the device is compared with it and reprogrammed a few times when
// they differ, and the component is powered on.  The VR component instead
// runs the OAM regulator update between its power steps; the RM's check
// waits for that step to end.

#include <cstdint>
#include <memory>
#include <string>

struct SecureBootService;
class ImageProcessStrategy;

// True when the component may count as verified and brought up; false
// when it failed (the caller raises the tampering events).  Stores the
// strategy in the component's slot on the service first.
bool CheckBundle(SecureBootService& service,
                 const std::shared_ptr<ImageProcessStrategy>& strategy,
                 std::string name, uint32_t componentId);

// The two steps that are ordered against each other: the RM check starts
// its comparisons only after the VR step has ended, whichever way it ended.
bool CheckVRStep(SecureBootService& service);
bool CheckRMStep(SecureBootService& service,
                 const std::shared_ptr<ImageProcessStrategy>& strategy,
                 const std::string& name);

// The image check of a stored component: fetch and eROT verification, auto
// recovery when either fails.  False only when the recovery failed.
bool CheckStoredImage(SecureBootService& service,
                      const std::shared_ptr<ImageProcessStrategy>& strategy,
                      const std::string& name, uint32_t componentId);

// The bundle check's shared lines.
void LogFetchFailure(const std::string& name);
void LogDeviceFailure(const std::string& name);
void LogDeviceSuccess(const std::string& name);
void LogRecoveryTriggered(const std::string& name);
