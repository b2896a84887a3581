#pragma once

// The OAMs' IFWI flashes, reached through the UBB FPGA's IFWI SPI path:
// the parallel read-back of all present OAMs (with the UBB FPGA's MISO
// comparison), the check against the image store with up to three
// programmings, and the one-OAM-at-a-time programming and comparison.

#include <cstdint>
#include <string>
#include <string_view>

class ImageProcessStrategy;
struct SecureBootService;

inline constexpr const char* ifwiDumpPath = "/tmp/ifwi_dump";
inline constexpr const char* ifwiBurnScript = "/usr/sbin/oamfw-burn.sh";

// Reads verifiablePayloadSize bytes of the OAMs' IFWI into /tmp/ifwi_dump;
// true when the read was made and every present OAM gave the same data.
bool ReadIFWIImage(ImageProcessStrategy& strategy);

// Makes the OAMs hold the image of side s (0 = A), programming it up to
// three times; true when they do at the end.
bool CheckAndUpdateIFWI(ImageProcessStrategy& strategy, uint32_t side,
                        bool updateOnReboot);

// deviceHash becomes the SHA-384 of /tmp/ifwi_dump (zero first); false
// when it could not be calculated.
bool HashIfwiDump(ImageProcessStrategy& strategy);
bool IsIfwiDeviceEqualToActive(const ImageProcessStrategy& strategy);
bool IsIfwiDeviceEqualToInactive(const ImageProcessStrategy& strategy);

// Programs imagePath with the version of the in-use side's IFWI header.
bool UpdateIFWIWithImage(SecureBootService& service,
                         const std::string& imagePath);

// Programs the active IFWI image into each present OAM in turn with
// flashcp; sets ifwiDeviceMask from the presence register.
bool LoadIfwiPerOam(ImageProcessStrategy& strategy);
// True when every present OAM's read-back file has OAM 0's digest.
bool CompareIfwiDeviceDumps(ImageProcessStrategy& strategy);

// The value of i2cget's first output line ("0x" and hexadecimal digits).
bool ParseI2cgetValue(std::string_view output, uint32_t& value);
