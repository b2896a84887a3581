// Reading the certificate chain: decoded one DER certificate after another
// from byte 52 of the library's buffer, at most six.

#include "certificate_chain.hpp"

#include "erotlib.hpp"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>

namespace wellnessd
{

namespace
{

struct BioFree
{
    void operator()(BIO* b) const
    {
        BIO_free(b);
    }
};
struct X509Free
{
    void operator()(X509* x) const
    {
        X509_free(x);
    }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Certificate = std::unique_ptr<X509, X509Free>;

// Writes into a memory BIO that owns the bytes, so the text is copied out before the BIO is freed
// on return.
std::string pemText(X509* certificate)
{
    Bio out(BIO_new(BIO_s_mem()));
    if (!out || PEM_write_bio_X509(out.get(), certificate) != 1)
    {
        return "";
    }
    char* text = nullptr;
    const long size = BIO_get_mem_data(out.get(), &text);
    return size > 0 ? std::string(text, static_cast<size_t>(size)) : "";
}

} // namespace

std::string PemCertificateAt(const CertificateChain& chain, unsigned index)
{
    // The certificates end where the chain's total length says; never past
    // the buffer.
    const size_t total =
        std::min<size_t>(chain.totalLength(), certChainMax + certChainHeader);
    // Also keeps the subtraction below from wrapping when the total is smaller than the header.
    if (total <= certChainHeader || index >= chainCertificates)
    {
        return "";
    }
    // The BIO reads the chain's bytes in place without copying them.
    Bio in(BIO_new_mem_buf(chain.bytes + certChainHeader,
                           static_cast<int>(total - certChainHeader)));
    if (!in)
    {
        return "";
    }
    for (unsigned n = 0; n < chainCertificates; ++n)
    {
        // Each call consumes one certificate and leaves the BIO at the next, so reaching index 2
        // takes three decodes. The end of the data or undecodable bytes give null and stop the
        // walk.
        Certificate certificate(d2i_X509_bio(in.get(), nullptr));
        if (!certificate)
        {
            break;
        }
        if (n == index)
        {
            return pemText(certificate.get());
        }
    }
    return "";
}

// Verdicts {1, 0, 2, 0, 0, 1} set bits 0, 2 and 5, giving 1 + 4 + 32 = 37.
uint32_t VerdictMask(const uint8_t (&verdicts)[chainCertificates])
{
    uint32_t mask = 0;
    for (unsigned k = 0; k < chainCertificates; ++k)
    {
        if (verdicts[k] != 0)
        {
            mask |= 1u << k;
        }
    }
    return mask;
}

} // namespace wellnessd
