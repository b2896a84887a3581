// The certificate walk over any chain buffer the library could hand over:
// the six PEM strings and the check's verdict mask.

#include "certificate_chain.hpp"
#include "erotlib.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Zero-filled like the library's block; the input's first two bytes
    // are its total length whatever it says.
    auto* chain = static_cast<CertificateChain*>(
        std::calloc(1, sizeof(CertificateChain)));
    if (chain == nullptr)
    {
        return 0;
    }
    std::memcpy(chain->bytes, data, std::min(size, sizeof chain->bytes));
    for (unsigned i = 0; i < wellnessd::chainCertificates + 1; ++i)
    {
        (void)wellnessd::PemCertificateAt(*chain, i);
    }
    uint8_t verdicts[wellnessd::chainCertificates] = {};
    if (ErotValidateCertChain(chain, verdicts, false) == 0)
    {
        (void)wellnessd::VerdictMask(verdicts);
    }
    std::free(chain);
    return 0;
}
