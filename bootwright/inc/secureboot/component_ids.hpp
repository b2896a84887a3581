#pragma once

// The firmware components the eROT guards, by their 16-bit identifier, and
// the names each of bootwright's tables gives them.  An identifier that is
// not listed has no name anywhere: every lookup answers empty.

#include <cstdint>
#include <string>

namespace component_id
{
inline constexpr uint32_t erot = 0x100;
inline constexpr uint32_t apcfg = 0x104;
inline constexpr uint32_t smcFirmware = 0x200;
inline constexpr uint32_t smcFpga = 0x300;
inline constexpr uint32_t ubbFpga = 0x400;
inline constexpr uint32_t ifwi = 0x500;
inline constexpr uint32_t retimer = 0x600;
inline constexpr uint32_t retimer1 = 0x601;
inline constexpr uint32_t retimer2 = 0x602;
inline constexpr uint32_t vr = 0x700;
inline constexpr uint32_t rm = 0x800;
inline constexpr uint32_t bundle = 0x900;
} // namespace component_id

struct ComponentNames
{
    uint32_t componentId;
    const char* serviceName;     // the service's lists and log lines
    const char* reportName;      // revocation report events
    const char* interfaceSuffix; // SecureImageInfo.<suffix>
    bool fromImageStore;         // verified from the A/B image store
};

// All twelve, in ascending identifier order.
inline constexpr ComponentNames componentTable[] = {
    {0x100, "ROT", "EROT", "EROT", false},
    {0x104, "APCFG", "APCFG", "APCFG", false},
    {0x200, "SMC-FW", "SMC", "SMC", false},
    {0x300, "SMC-FPGA", "SMC_FPGA", "SMC_FPGA", false},
    {0x400, "UBB_FPGA", "UBB_FPGA", "UBB_FPGA", true},
    {0x500, "IFWI", "IFWI", "IFWI", true},
    {0x600, "Retimer", "Retimer", "Retimer", true},
    {0x601, "Retimer_1", "Retimer_1", "Retimer_1", true},
    {0x602, "Retimer_2", "Retimer_2", "Retimer_2", true},
    {0x700, "VR", "VR", "VR", true},
    {0x800, "RM", "RM", "RMC", true},
    {0x900, "BUNDLE", "BUNDLE", "BUNDLE", true},
};

// The row of an identifier; nullptr when it is not listed.
const ComponentNames* FindComponent(uint32_t componentId);

// Each name of an identifier; empty when it is not listed.
std::string ServiceNameOf(uint32_t componentId);
std::string ReportNameOf(uint32_t componentId);
std::string InterfaceSuffixOf(uint32_t componentId);
