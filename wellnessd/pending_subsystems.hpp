#pragma once

// Root-of-trust health, its persist marker, its certificate chain and the
// power caps: what they answer until those parts are built.

#include <cstdint>
#include <string>

namespace wellnessd
{

void SMC_Clean_Persist();
std::string GetErotHealthStatus();
std::string GetErotCertificate(unsigned index);
uint32_t ValidateErotCertificates();
// Marks the reset to defaults, then requests the hard reboot.
void SMC_Reset_To_Default();
void PowerCap_Task();

uint32_t GpuPowerCap(unsigned gpu);
uint32_t UbbPowerCap();
uint32_t NpmUbbPowerCap();
bool NpmEnabled();
void SetGpuPowerCap(unsigned gpu, uint32_t watts);
void SetUbbPowerCap(uint32_t watts);
void SetNpmUbbPowerCap(uint32_t watts);
void SetNpmEnabled(bool enabled);

} // namespace wellnessd
