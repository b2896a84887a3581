#pragma once

// Recovery of a component whose active image failed: the backup image on
// the other side of the image store is taken when it carries the version
// the eROT's BKC manifest names and the eROT verifies it; a backup of
// another version makes the eROT boot the whole board from its other
// flash side instead.

#include <cstdint>
#include <memory>
#include <string>

struct SecureBootService;
class ImageProcessStrategy;

// What autoRecoveryMode decided.
namespace auto_recovery
{
inline constexpr int recovered = 0;       // backup verified, side toggled
inline constexpr int versionMismatch = 1; // backup is not the BKC version
inline constexpr int verifyFailed = 2;    // the eROT refused the backup
inline constexpr int unknownType = 3;     // no recovery for this component
inline constexpr int noBkcVersion = 4;    // the manifest names no version
} // namespace auto_recovery

// Restores the component from its backup image, or starts the failover
// flip when the backup carries another version; true when either
// happened.  The retimer groups' names become "Retimer" in the caller's
// text: they share one BKC version and one recovered flag.
bool autoRecoveryProcess(SecureBootService& service,
                         const std::shared_ptr<ImageProcessStrategy>& strategy,
                         std::string& name, uint32_t componentId);

// The version check and the eROT verification of the backup image, whose
// header ProcessInactiveAHDR has read; one of the codes above.
int autoRecoveryMode(SecureBootService& service,
                     const std::shared_ptr<ImageProcessStrategy>& strategy,
                     std::string& name, uint32_t componentId);
