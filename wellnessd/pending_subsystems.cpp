// Stand-ins for the root-of-trust and power-cap parts of wellnessd: the
// values before initialisation, writes that change nothing.

#include "pending_subsystems.hpp"

#include "console_log.hpp"
#include "vnic.hpp"

namespace wellnessd
{

void SMC_Clean_Persist()
{
    WELLNESS_LOG(6) << "In SMC_Clean_Persist";
}

std::string GetErotHealthStatus()
{
    return "";
}

std::string GetErotCertificate(unsigned /*index*/)
{
    return "";
}

uint32_t ValidateErotCertificates()
{
    return 0;
}

void SMC_Reset_To_Default()
{
    RequestHardReboot();
}

void PowerCap_Task() {}

uint32_t GpuPowerCap(unsigned /*gpu*/)
{
    return 0;
}

uint32_t UbbPowerCap()
{
    return 0;
}

uint32_t NpmUbbPowerCap()
{
    return 0;
}

bool NpmEnabled()
{
    return false;
}

void SetGpuPowerCap(unsigned /*gpu*/, uint32_t /*watts*/) {}
void SetUbbPowerCap(uint32_t /*watts*/) {}
void SetNpmUbbPowerCap(uint32_t /*watts*/) {}
void SetNpmEnabled(bool /*enabled*/) {}

} // namespace wellnessd
