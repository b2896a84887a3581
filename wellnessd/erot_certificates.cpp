// The certificate properties: each read fetches the whole chain from the
// eROT, after checking that secure boot ended well.

#include "erot_certificates.hpp"

#include "certificate_chain.hpp"
#include "erot_access.hpp"
#include "erotlib.hpp"
#include "secure_boot_follower.hpp"

#include <cstdlib>
#include <memory>

namespace wellnessd
{

namespace
{

struct ChainFree
{
    void operator()(CertificateChain* c) const
    {
        std::free(c);
    }
};
using Chain = std::unique_ptr<CertificateChain, ChainFree>;

// The chain, or null after the failure report.
Chain fetchChain()
{
    CertificateChain* raw = nullptr;
    uint8_t error = 0;
    const int rc = ErotGetCertificateChain(&raw, &error);
    Chain chain(raw);
    if (rc != 0)
    {
        ReportErotFailure("ErotGetCertificateChain", rc,
                          "Fail to run ErotGetCertificateChain. Return Code: " +
                              std::to_string(rc));
        return nullptr;
    }
    if (error != 0 || !chain)
    {
        ReportErotFailure("ErotGetCertificateChain", error,
                          "Fail to run ErotGetCertificateChain. Error Code: " +
                              std::to_string(error));
        return nullptr;
    }
    return chain;
}

} // namespace

std::string GetErotCertificate(unsigned index)
{
    if (GetSecureBootStatus() != 1)
    {
        return "";
    }
    const Chain chain = fetchChain();
    return chain ? PemCertificateAt(*chain, index) : "";
}

uint32_t ValidateErotCertificates()
{
    if (GetSecureBootStatus() != 1)
    {
        return 0;
    }
    const Chain chain = fetchChain();
    if (!chain)
    {
        return 0;
    }
    uint8_t verdicts[chainCertificates] = {};
    const int rc = ErotValidateCertChain(chain.get(), verdicts, false);
    if (rc != 0)
    {
        ReportErotFailure("validate_cert_chain", rc,
                          "Fail to run validate_cert_chain rc: " +
                              std::to_string(rc));
        return 0;
    }
    return VerdictMask(verdicts);
}

} // namespace wellnessd
