#pragma once

// The six certificate strings and the chain check's mask of the
// erotCertificate object.

#include <cstdint>
#include <string>

namespace wellnessd
{

// Each read fetches the whole chain afresh; both answer nothing ("", 0)
// until secure boot has ended well.
std::string GetErotCertificate(unsigned index);
uint32_t ValidateErotCertificates();

} // namespace wellnessd
