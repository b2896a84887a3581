#pragma once

// The board's voltage regulators as listed in its vr_config.json, and the
// IBC address probe of the OAMs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr const char* vrInfoPath =
    "/xyz/openbmc_project/Bootwright/VR_Info";
inline constexpr const char* vrInfoInterfacePrefix =
    "xyz.openbmc_project.Bootwright.VR_Info";

// One regulator of a board.
struct VRConfigEntry
{
    uint8_t slaveAddress = 0;
    std::string model;
    std::string name;
};

// "xyz.openbmc_project.Bootwright.VR_Info.OAM_<n>" or "....VR_Info.UBB".
std::string VRInfoInterfaceName(bool oam, int oamIndex);

// VR_CONFIG_DIR of a board interface; the empty string when unreadable.
std::string GetVRConfigDir(const std::string& boardInterface);

// The text of a vr_config.json; nullopt, after a line, for anything but a
// readable regular file (a folder, a FIFO), so that no reader throws.
std::optional<std::string> ReadVRConfigText(const std::string& file);

// The usable records of a vr_config.json text, in file order, before the
// duplicate and IBC rules; a line for each record or document it refuses.
// file only names the text in those lines.
std::vector<VRConfigEntry> ParseVRConfig(std::string_view text,
                                         const std::string& file);

// Appends the regulators of the board's vr_config.json to list (first record
// of an address wins).  True when at least one record was appended; false
// for a missing or unusable file.  oamIndex is ignored for the UBB.
bool GetVRAddressList(bool oam, int oamIndex, std::vector<VRConfigEntry>& list);

// Finds which of the IBC's addresses answers on an OAM of a design that
// moved it, once per OAM per run; later calls reuse the address found.
// False when no candidate answered.
bool ProbeIBCAddress(uint8_t oamIndex, VRConfigEntry& ibc);

// True when register 0x8D of the device at address on bus 2 could be read
// (3 attempts, 100 ms apart).
bool TestVRAddress(int oamIndex, const std::string& name, uint16_t address);
