#pragma once

// Steps of the VR update runs: the configuration bundles of the image
// store (one folder per VR revision below each side's vr-bundle folder) and
// the IBC/eFuse switch around an OAM's programming.

#include <cstdint>
#include <string>

// "/var/lib/images/A/vr-bundle/" or ".../B/vr-bundle/" (with the slash).
std::string VrBundleFolder(bool sideB);

// Makes sure folderName exists below the side's bundle folder, copying it
// (or the whole bundle folder when that is missing) from the read-only root
// image; files already there are kept.  False when the read-only image
// lacks it or the copy fails.
bool RestoreVrBundle(const std::string& folderName, bool sideB);

// Switches the IBC and eFuse enables of an OAM's power-manager device
// through fusewarden, for the VR revisions whose design needs it; true when
// done or not needed.
bool ctrl_IBC_EN_and_Efuse_EN(uint32_t oamIndex, bool enable, uint32_t vrRev);
