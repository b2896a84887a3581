#pragma once

// The baseboard's power and the OAMs in their slots: base power with the
// one-time presence read, the consolidated baseboard health, one OAM's
// power good, and the one pass that records each OAM's information.

#include <cstdint>
#include <string>

namespace wellnessd
{

// bootwright's base power as its signals keep it: 1 on, 0 off, -1 not
// known yet (never taken for off); no bus call.
int GetBasePowerStatus();
uint32_t GetUbbConsolidatedHealth();
// "On" or "Off".
std::string GetOamPowerGood(uint8_t oam);
// The first line of a text file, empty when it cannot be opened.
std::string ReadFirstLine(const std::string& path);
std::string ReadVrInfoProperty(const std::string& interface,
                               const std::string& path,
                               const std::string& property);
void OAMInfos_Task();

// 0xFFFFFFFF unless register 0x23 of the UBB FPGA answers 4 bytes.
uint32_t GetUBBFPGAVersion();

} // namespace wellnessd
