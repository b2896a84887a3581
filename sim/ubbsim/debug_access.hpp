#pragma once

// The SoC's debug-access devices that pelkod opens beside the buses: the
// JTAG controller's /dev/jtag0 (served as "jtag0" in the FUSE mount; its
// transfers come with the JTAG model) and raw reads and writes of the SoC
// memory file behind /dev/mem.

#include <string>
#include <vector>

namespace ubbsim
{

inline constexpr const char* jtagFileName = "jtag0";

bool jtagPresent();
void setJtagPresent(bool present);

// "jtag missing|present"
std::string jtagRequest(const std::vector<std::string>& args);
// "mem get ADDR LEN" (hex of LEN bytes) | "mem set ADDR HEX"
std::string memRequest(const std::vector<std::string>& args);

} // namespace ubbsim
