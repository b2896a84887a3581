#pragma once

// The six certificate strings and the chain check's mask of the
// erotCertificate object.

#include <cstdint>
#include <memory>
#include <string>

struct CertificateChain;

namespace wellnessd
{

// One transfer of the whole chain from the eROT; null after the failure
// report.  The eROT watch's worker calls it.
std::shared_ptr<const CertificateChain> FetchErotCertificateChain();

// From the chain the eROT watch keeps, never asking the eROT; both answer
// nothing ("", 0) until secure boot has ended well and while no chain is
// kept.
std::string GetErotCertificate(unsigned index);
uint32_t ValidateErotCertificates();

} // namespace wellnessd
