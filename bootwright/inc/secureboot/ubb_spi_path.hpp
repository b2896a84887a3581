#pragma once

// The UBB SPI path: the SMC's SPI controller "1e631000.spi", the line
// SMC_UBB_FPGA_SPI_SEL and the UBB FPGA's IFWI select registers.  The UBB
// FPGA and IFWI read-backs and programming share it and run on parallel
// tasks, so each holds spiPathLock() from the first line or register it
// changes to the last (never across an eROT call).  Also the lookup of the
// flash's MTD device and the copy of a flash device into a file.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

inline constexpr const char* spiControllerName = "1e631000.spi";
inline constexpr const char* spiDriverEntry =
    "/sys/bus/platform/drivers/aspeed-smc/1e631000.spi";
inline constexpr const char* spiBindFile =
    "/sys/bus/platform/drivers/aspeed-smc/bind";
inline constexpr const char* spiUnbindFile =
    "/sys/bus/platform/drivers/aspeed-smc/unbind";
inline constexpr const char* spiMtdFolder =
    "/sys/devices/platform/ahb/1e631000.spi/mtd";
inline constexpr const char* ubbFlashMtdName = "ubb-spi2:0";
inline constexpr const char* spiSelectLine = "SMC_UBB_FPGA_SPI_SEL";
inline constexpr const char* flashSideLine = "SMC_UBB_FLASH_AB_SEL";

// The one lock of the process over the UBB SPI path.
std::mutex& spiPathLock();

// Writes the controller's name into the driver's bind or unbind file;
// false when the write cannot be made.
bool BindSpiController();
bool UnbindSpiController();
bool SpiControllerBound();

// Whether the first line of a name file's content (up to the first
// newline) is exactly name.
bool FirstLineIs(std::string_view content, std::string_view name);

// The MTD entry whose name file reads "ubb-spi2:0", or empty.
std::string FindUbbFlashDevice();

// Copies size bytes of source into destination: the whole 512-byte
// blocks in one run of dd, the remainder byte by byte.  The destination is
// removed first (never followed) and made anew, root's only; a copy that
// cannot start or ends with an error fails.
bool DumpFlash(const std::string& source, const std::string& destination,
               uint32_t size);

// Runs argv and answers the raw wait status (an exit of 1 is 256), -1 when
// it could not be started.
int RunForWaitStatus(const std::vector<std::string>& argv);
