// What the eROT fuzz targets' code reaches beyond the eROT: the board's
// I2C and UBB FPGA, bootwright's own D-Bus service, and the boot halt,
// which only halting handles reach and these targets never use.

#include "imagestore/image_store.hpp"
#include "secureboot/boot_section.hpp"

#include <cstdlib>
#include <string>

bool WriteI2CBytes(const char*, unsigned, const uint8_t*, unsigned)
{
    return false;
}
bool ReadUBBFPGA(ImageProcessStrategy&, uint8_t, uint32_t)
{
    return false;
}
void SetDbusProperty(const std::string&, const std::string&, const std::string&)
{}
void HandleBootFailure(const BootSectionHandle&)
{
    std::abort();
}
