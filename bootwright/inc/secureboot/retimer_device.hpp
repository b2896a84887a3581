#pragma once

// The UBB's eight PCIe retimers behind the retimer switch: whether they
// hold the image stored for a side (asked retimer by retimer through the
// retimer image library), their programming by the platform script, the
// manual update flag, and the import of an operator's retimer package
// into the image store.

#include <cstdint>
#include <string>

class ImageProcessStrategy;

inline constexpr const char* retimerImagesFolder =
    "/var/lib/bootwright/retimer_images";
inline constexpr const char* manualRetimerFlagFile =
    "/var/lib/bootwright/retimer_images/enable_manual_retimer_update";
inline constexpr const char* retimerBurnScript =
    "/usr/sbin/lanechip-burn-signed.sh";

// True when every retimer of the component ("Retimer", "Retimer_1",
// "Retimer_2") holds the store's image of side (the active image when side
// is the strategy's active side).  Stops at the first that does not.
bool CheckRetimerDeviceImages(ImageProcessStrategy& strategy, uint32_t side,
                              const std::string& componentName);
// The bundle check's form of it, with a line when it fails.
bool ReadRetimerConfig(ImageProcessStrategy& strategy, uint32_t side,
                       const std::string& componentName);

bool IsManualRetimerUpdateEnabled();
void SetManualRetimerUpdate(bool enable);

// Imports the package of componentId (0x601, 0x602) from the retimer image
// folder into the target side of the store (B when sideFlag is nonzero) as
// imageName's ".bin" and ".ahdr"; first seeds the other side's group files
// from its one-image pair.  An archive whose members could write outside
// the extraction folder is refused.  True when both files were copied.
bool CopyManualRetimerImage(const std::string& imageName, uint8_t sideFlag,
                            uint32_t componentId);

// Runs the retimer programming script once for the retimers of muxSetting
// with side's image and the active header's version.
void UpdateRetimer(ImageProcessStrategy& strategy, uint32_t side,
                   uint8_t muxSetting);
