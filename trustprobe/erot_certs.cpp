// Certificate chain validation: the root must have the expected SHA-384
// digest (from the settings file), and each further certificate must
// verify against the one before it.

#include "erot_settings.hpp"
#include "erotlib.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Checks a device's certificate chain held as a length header followed by DER certificates placed
// back to back, root first. Splitting fills a table of records that point into the chain buffer;
// hashing and X.509 parsing then complete those records, and the verdicts are taken from them. The
// order matters: the root verdict needs the digests, and the pairwise checks need the parsed
// objects. A loader builds the same header-plus-certificates layout from a plain file. The names
// below follow chain order, so a certificate's position is also its index here and in the results.
const char* const erotCertNames[erotChainCerts] = {
    "ZALVO Root CA",  "ZALVO Identity CA", "ZALVO Component Identity CA",
    "MCHP Signer CA", "MCHP IDevIK",       "MCHP ADevAK",
};

namespace
{

// One certificate of the chain. The der pointer borrows from the caller's chain, which must
// outlive the record, while x509 is owned and released by Records.
struct CertRecord
{
    unsigned position = 0;
    const uint8_t* der = nullptr;
    const char* name = nullptr;
    uint16_t size = 0;
    uint8_t valid = 0;
    X509* x509 = nullptr;
    uint8_t digest[erotHashLength] = {};
};

// Owns the parsed certificates, so an early return from validation releases them too. Pass it by
// reference: a copy would free the same X509 objects twice.
struct Records
{
    CertRecord certs[erotChainCerts];
    unsigned count = 0;

    ~Records()
    {
        // Walks the whole array, not just count entries; X509_free ignores null, so slots that
        // were never parsed do no harm.
        for (auto& c : certs)
        {
            X509_free(c.x509);
        }
    }
};

// Prints 20 bytes to a row, each row led by its decimal offset: 45 bytes give rows 0000, 0020 and
// 0040.
void dump(const uint8_t* bytes, size_t size)
{
    for (size_t i = 0; i < size; ++i)
    {
        if (i == 0)
            std::printf("%04u: ", 0u);
        else if (i % 20 == 0)
            std::printf("\n%04u: ", static_cast<unsigned>(i));
        std::printf("%02x ", bytes[i]);
    }
    std::printf("\n");
}

// Size of the DER element at bytes (identifier, length, contents) in any
// definite length form a certificate can take: short, or long with one to
// three length bytes.  0 when fewer than `available` bytes hold its
// identifier and length; -1 for another length form.
long derElementSize(const uint8_t* bytes, size_t available)
{
    if (available < 2)
        return 0;
    const uint8_t first = bytes[1];
    if (first < 0x80)
        return 2 + first;
    // The low seven bits count the length bytes that follow. For 30 82 03 10 that is 2, the length
    // is 0x0310 = 784, and the result is 2 + 2 + 784 = 788. A count of 0 (byte 0x80) is the
    // indefinite form, which DER does not allow.
    const size_t lengthBytes = first & 0x7Fu;
    if (lengthBytes == 0 || lengthBytes > 3)
        return -1;
    if (available < 2 + lengthBytes)
        return 0;
    size_t length = 0;
    for (size_t i = 0; i < lengthBytes; ++i)
        length = length << 8 | bytes[2 + i];
    return static_cast<long>(2 + lengthBytes + length);
}

// Cuts the chain into records by DER lengths alone; the contents are not examined until
// convertAll. A chain with only a header succeeds with count 0, which rootVerdict later turns
// down.
bool split(const CertificateChain& chain, Records& r, bool verbose)
{
    const size_t end = chain.totalLength();
    // The lower bound keeps a stated length from ending inside the header, the upper one keeps the
    // walk within the buffer.
    if (end < certChainHeader || end > sizeof chain.bytes)
    {
        return false;
    }
    for (size_t at = certChainHeader; at < end;)
    {
        // Must come before the record is indexed, since both certs and erotCertNames have
        // erotChainCerts entries.
        if (r.count == erotChainCerts)
        {
            std::fprintf(stderr, "Too many certs\n");
            return false;
        }
        const long size = derElementSize(chain.bytes + at, end - at);
        if (size == 0)
        {
            std::fprintf(stderr, "Failed, short end length\n");
            return false;
        }
        if (size < 0)
        {
            std::fprintf(stderr, "Failed, unsupported certificate length\n");
            return false;
        }
        // Compares with the bytes left instead of adding to at, so a large stated length cannot
        // run past the end. An accepted size is at least 2, so the loop always advances.
        if (static_cast<size_t>(size) > end - at)
        {
            std::fprintf(stderr, "Failed, certificate past buffer length");
            return false;
        }
        CertRecord& c = r.certs[r.count];
        c.position = r.count;
        c.der = chain.bytes + at;
        c.name = erotCertNames[r.count];
        c.size = static_cast<uint16_t>(size);
        if (verbose)
        {
            std::printf("%s (%u) len: %x\n", c.name, c.position, c.size);
            dump(c.der, c.size);
        }
        ++r.count;
        at += size;
    }
    return true;
}

const char* digestCert(CertRecord& c)
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr)
        return "Failed to acquire OpenSSL digest context!\n";
    // The fetched digest is a counted reference, so it is released below along with the context;
    // both free calls accept null, which lets the failure paths share them.
    EVP_MD* md = EVP_MD_fetch(nullptr, OBJ_nid2sn(NID_sha384), nullptr);
    const char* failure = nullptr;
    if (md == nullptr)
        failure = "Failed to fetch sha384 digest!\n";
    else if (EVP_DigestInit_ex(ctx, md, nullptr) != 1)
        failure = "Failed to initialize the digest!\n";
    else if (EVP_DigestUpdate(ctx, c.der, c.size) != 1)
        failure = "Failed to update the digest!\n";
    else if (EVP_DigestFinal_ex(ctx, c.digest, nullptr) != 1)
        std::fprintf(stderr, "Failed to complete digest!\n");
    EVP_MD_free(md);
    EVP_MD_CTX_free(ctx);
    return failure;
}

bool digestAll(Records& r, bool verbose)
{
    for (unsigned i = 0; i < r.count; ++i)
    {
        CertRecord& c = r.certs[i];
        if (const char* failure = digestCert(c))
        {
            std::fprintf(stderr, "%s", failure);
            std::fprintf(stderr, "fault on cert %u [%s]\n", c.position, c.name);
            return false;
        }
        if (verbose)
        {
            std::printf("%s: ", c.name);
            for (uint8_t b : c.digest)
                std::printf("%02x ", b);
            std::printf("\n");
        }
    }
    return true;
}

bool convertAll(Records& r)
{
    for (unsigned i = 0; i < r.count; ++i)
    {
        CertRecord& c = r.certs[i];
        // d2i_X509 advances the pointer it is given, so it gets a copy and c.der stays at the
        // start of the certificate.
        const unsigned char* p = c.der;
        c.x509 = d2i_X509(nullptr, &p, c.size);
        if (c.x509 == nullptr)
        {
            std::fprintf(stderr, "Failed to generate x509 object for %s\n",
                         c.name);
            std::fprintf(stderr, "Unable to complete chain conversion to X509, "
                                 "cannot continue\n");
            return false;
        }
    }
    return true;
}

// The root is accepted only when present and equal to the shipped digest.
uint8_t rootVerdict(const Records& r)
{
    const auto expected = erot::readSettings().rootDigest;
    if (!expected)
    {
        std::fprintf(stderr, "No expected root digest in %s\n",
                     erot::settingsPath);
    }
    // The count and the setting are tested first, so neither an empty chain nor a missing setting
    // reaches the comparison. Needs digestAll to have run.
    return r.count > 0 && expected &&
           std::memcmp(r.certs[0].digest, expected->data(), erotHashLength) ==
               0;
}

// 1 or 0 for a check that ran; -1 when it could not run.
int verifyAgainst(X509* issuer, X509* subject)
{
    // A chain with fewer certificates than expected ends up here, because its unused records keep
    // a null x509.
    if (issuer == nullptr || subject == nullptr)
    {
        std::fprintf(stderr, "No x509 certificates to work with!\n");
        return -1;
    }
    // The store holds the issuer as its only trust anchor, so the subject has to verify against
    // that one certificate. The store takes its own reference, and freeing it leaves the caller's
    // issuer intact.
    X509_STORE* store = X509_STORE_new();
    X509_STORE_CTX* ctx = nullptr;
    int verdict = -1;
    if (store == nullptr || X509_STORE_add_cert(store, issuer) != 1)
    {
        std::fprintf(stderr, "Couldn't add cert!\n");
    }
    else if (X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN),
             (ctx = X509_STORE_CTX_new()) == nullptr)
    {
        std::fprintf(stderr, "Failed to create X509 certificate store\n");
    }
    else if (X509_STORE_CTX_init(ctx, store, subject, nullptr) != 1)
    {
        std::fprintf(stderr, "Failed to initialize X509 context\n");
    }
    else
    {
        verdict = X509_verify_cert(ctx) == 1 ? 1 : 0;
    }
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    return verdict;
}

} // namespace

// Writes one verdict per certificate, so results needs room for erotChainCerts entries. A return
// of 0 means each check ran; whether a certificate verified is read from its entry. On -1, entries
// past the failing step are left untouched.
int ErotValidateCertChain(const CertificateChain* chain, uint8_t* results,
                          bool verbose)
{
    if (chain == nullptr)
    {
        std::fprintf(stderr, "No certificate chain supplied\n");
        return -1;
    }
    if (results == nullptr)
    {
        std::fprintf(stderr, "Cannot return results with no results buffer!\n");
        return -1;
    }
    Records r;
    if (!split(*chain, r, verbose))
    {
        std::fprintf(stderr, "Error parsing buffer");
        return -1;
    }
    if (!digestAll(r, verbose) || !convertAll(r))
    {
        return -1;
    }
    results[0] = rootVerdict(r);
    if (results[0] == 0)
    {
        std::fprintf(stderr, "Failed to validate ZALVO Root CA\n");
        return -1;
    }
    // Goes over the expected number of certificates, not the number found. With four present, i =
    // 3 pairs the fourth with a null fifth: results[4] becomes 0, results[5] is not written, and
    // the call returns -1.
    for (unsigned i = 0; i + 1 < erotChainCerts; ++i)
    {
        const int verdict = verifyAgainst(r.certs[i].x509, r.certs[i + 1].x509);
        const char* name = erotCertNames[i + 1];
        if (verdict >= 0)
        {
            std::fprintf(stderr, "Certificate %s %s\n", name,
                         verdict ? "is valid" : "not valid");
            results[i + 1] = static_cast<uint8_t>(verdict);
            std::fprintf(stderr, "%s -> %s OK\n", erotCertNames[i], name);
            continue;
        }
        results[i + 1] = 0;
        std::fprintf(stderr, "Error validating %s against %s\n",
                     erotCertNames[i], name);
        return -1;
    }
    return 0;
}

// Reads a file of bare certificates and puts the length header in front. The caller owns the
// result and releases it with std::free; null means failure.
CertificateChain* ErotLoadCertChainFile(const char* path, bool verbose)
{
    (void)verbose; // the file form has nothing to dump before validation
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        std::fprintf(stderr, "Cannot open %s (error: %d).\n", path, errno);
    }
    struct stat st
    {};
    if (fd < 0 || fstat(fd, &st) != 0)
    {
        std::fprintf(stderr,
                     "Failed to stat file %s, cannot get size (error: %d).\n",
                     path, errno);
        if (fd >= 0)
            close(fd);
        return nullptr;
    }
    // The chain object holds what an eROT can hold; a larger file could
    // not be stated in the 16-bit total length either.
    const size_t size = static_cast<size_t>(st.st_size);
    // Anything but a regular file is refused, as its st_size need not tell how much can be read. A
    // refusal and a failed allocation both give null and share the message below.
    auto* chain = static_cast<CertificateChain*>(
        S_ISREG(st.st_mode) && size <= certChainMax
            ? std::calloc(1, sizeof(CertificateChain))
            : nullptr);
    if (chain == nullptr)
    {
        std::fprintf(stderr, "Cannot allocate certificate chain object!\n");
        close(fd);
        return nullptr;
    }
    size_t got = 0;
    // read may deliver less than asked, so it repeats until size bytes are in. A return of 0 means
    // the file ended early and is reported as EIO, since errno is not set then.
    while (got < size)
    {
        const ssize_t n =
            read(fd, chain->bytes + certChainHeader + got, size - got);
        if (n <= 0)
        {
            std::fprintf(stderr, "Unable to read from file %s (error: %d).\n",
                         path, n < 0 ? errno : EIO);
            close(fd);
            std::free(chain);
            return nullptr;
        }
        got += static_cast<size_t>(n);
    }
    close(fd);
    const auto total = static_cast<uint16_t>(size + certChainHeader);
    // The total counts the header too and is stored low byte first: 0x0C34 becomes 34 0C.
    chain->bytes[0] = static_cast<uint8_t>(total);
    chain->bytes[1] = static_cast<uint8_t>(total >> 8);
    return chain;
}
