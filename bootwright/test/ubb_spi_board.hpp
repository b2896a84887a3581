#pragma once

// The UBB SPI path's flashes as the device tests see them: stores written
// by ubb-imagegen, the flashes' content through ubbsim, files as bytes.

#include <string>
#include <vector>

namespace ubb_spi_board
{

std::string fileBytes(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);
// Writes one store side with ubb-imagegen (failures are test failures).
void generate(const std::string& side,
              const std::vector<std::string>& options = {});
// The first length bytes of a flash of the path ("fpga-a", "ifwi-3", ...).
std::string flashBytes(const std::string& flash, size_t length);
// The driver unbound, the counts and script records cleared, every flash
// line and fault back to normal.
void idlePath();

} // namespace ubb_spi_board
