// The certificate properties: the chain comes from the eROT watch's last
// fetch; each read decodes (or checks) it afresh, once secure boot has
// ended well.

#include "erot_certificates.hpp"

#include "certificate_chain.hpp"
#include "erot_access.hpp"
#include "erot_watch.hpp"
#include "erotlib.hpp"
#include "secure_boot_follower.hpp"

#include <cstdlib>
#include <memory>

namespace wellnessd
{

namespace
{

// The chain block is released with std::free, not delete. The cast is needed because the pointer
// is held as const and free takes a non-const one.
struct ChainFree
{
    void operator()(const CertificateChain* c) const
    {
        std::free(const_cast<CertificateChain*>(c));
    }
};

} // namespace

std::shared_ptr<const CertificateChain> FetchErotCertificateChain()
{
    CertificateChain* raw = nullptr;
    uint8_t error = 0;
    const int rc = ErotGetCertificateChain(&raw, &error);
    // Takes ownership before the results are checked, so the early returns below free the block
    // too. A null pointer is fine, since free ignores it.
    std::shared_ptr<const CertificateChain> chain(raw, ChainFree());
    if (rc != 0)
    {
        ReportErotFailure("ErotGetCertificateChain", rc,
                          "Fail to run ErotGetCertificateChain. Return Code: " +
                              std::to_string(rc));
        return nullptr;
    }
    // Success codes without a block also count as a failure, reported with code 0.
    if (error != 0 || !chain)
    {
        ReportErotFailure("ErotGetCertificateChain", error,
                          "Fail to run ErotGetCertificateChain. Error Code: " +
                              std::to_string(error));
        return nullptr;
    }
    return chain;
}

std::string GetErotCertificate(unsigned index)
{
    // Checked on each read, because the watch drops a chain it holds only on its next round.
    if (GetSecureBootStatus() != 1)
    {
        return "";
    }
    // This shared pointer keeps the chain alive while it is decoded, even if the worker replaces
    // the kept one meanwhile.
    const auto chain = KeptErotCertificateChain();
    return chain ? PemCertificateAt(*chain, index) : "";
}

// A 0 can mean that no check was made, that the check call failed, or that each verdict byte was
// zero.
uint32_t ValidateErotCertificates()
{
    if (GetSecureBootStatus() != 1)
    {
        return 0;
    }
    const auto chain = KeptErotCertificateChain();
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
