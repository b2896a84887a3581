#pragma once

// The eROT's certificate chain as wellnessd reads it: the certificates of a
// chain buffer in PEM form, and the chain check's verdicts as a bit mask.

#include <cstddef>
#include <cstdint>
#include <string>

struct CertificateChain;

namespace wellnessd
{

inline constexpr unsigned chainCertificates = 6;

// The certificate at index (0 = root) of a chain buffer as the library
// hands it over, as PEM text; "" when the chain holds fewer certificates.
std::string PemCertificateAt(const CertificateChain& chain, unsigned index);

// Bit k set when verdict byte k is nonzero.
uint32_t VerdictMask(const uint8_t (&verdicts)[chainCertificates]);

} // namespace wellnessd
