/*
 * Computes SHA-384 digests of files and a SHA-256 digest of bytes in memory, and turns digests,
 * numbers and raw bytes into text. Both file entry points go through one block-wise reader and
 * differ in whether a minimum size is demanded and progress is logged. The digest functions return
 * false after logging an error, and write the caller's output only once the digest is finished.
 * The copy code compares such digests to decide whether a backup must be rewritten. No state is
 * kept between calls.
 */
#include "imagestore/image_hash.hpp"

#include "power/power_log.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <memory>
#include <optional>

namespace
{

constexpr size_t blockSize = 4096;

using DigestContext =
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// The format must consume exactly one unsigned, since a format passed as a parameter gets no check
// against its argument here. Text beyond 127 characters is cut.
std::string printf1(const char* format, unsigned a)
{
    char text[128];
    std::snprintf(text, sizeof text, format, a);
    return text;
}

// Hashes the file into digest.  With a minimum the size is checked and
// reported, and the total is logged.
bool hashFile(const std::string& path, std::optional<uint32_t> minimum,
              uint8_t* digest)
{
    DigestContext context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha384(), nullptr) != 1)
    {
        POWER_CONSOLE(ERR) << "SHA384_Init error";
        return false;
    }
    std::unique_ptr<FILE, decltype(&std::fclose)> file(
        std::fopen(path.c_str(), "rb"), std::fclose);
    if (!file)
    {
        POWER_CONSOLE(ERR) << "Failed to open file [" << path << "]";
        return false;
    }
    if (minimum)
    {
        std::fseek(file.get(), 0, SEEK_END);
        const long end = std::ftell(file.get());
        // A failed ftell gives -1, which counts as size 0 and so fails against a nonzero minimum.
        const auto size = static_cast<uint32_t>(end < 0 ? 0 : end);
        POWER_CONSOLE(INFO) << printf1("Real file size: [%u]", size);
        // This is a lower bound, not an exact size: with a minimum of 4096 a file of 4000 bytes is
        // refused, while one of 5000 passes and all 5000 bytes go into the digest.
        if (size < *minimum)
        {
            char text[96];
            std::snprintf(text, sizeof text, "Unexpected file size [%u < %u]",
                          size, *minimum);
            POWER_CONSOLE(ERR) << text;
            return false;
        }
        // Measuring left the position at the end; without the rewind the loop would read nothing
        // and hash empty input.
        std::fseek(file.get(), 0, SEEK_SET);
    }
    uint8_t block[blockSize];
    uint32_t total = 0;
    for (;;)
    {
        const size_t n = std::fread(block, 1, sizeof block, file.get());
        if (n > 0 && EVP_DigestUpdate(context.get(), block, n) != 1)
        {
            POWER_CONSOLE(ERR) << "SHA384_Update error";
            return false;
        }
        total += static_cast<uint32_t>(n);
        // Only a short read can mean the end or an error. A file of 8192 bytes gives two full
        // blocks, then a read of 0 that reaches the check below.
        if (n == sizeof block)
        {
            continue;
        }
        if (std::ferror(file.get()) != 0)
        {
            // A digest of part of the file is no digest of the file.
            POWER_CONSOLE(ERR)
                << printf1("Read %u bytes from file. Failed before EOF", total);
            return false;
        }
        break;
    }
    file.reset();
    if (minimum)
    {
        POWER_CONSOLE(INFO) << printf1("Total %u bytes read from file", total);
    }
    // The buffer fits the largest digest OpenSSL makes, so the length can be checked before the
    // caller's array is touched.
    uint8_t result[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (EVP_DigestFinal_ex(context.get(), result, &length) != 1 ||
        length != sha384Length)
    {
        POWER_CONSOLE(ERR) << "SHA384_Final error";
        return false;
    }
    std::copy(result, result + sha384Length, digest);
    return true;
}

} // namespace

void DumpDigest(const uint8_t* digest)
{
    const std::string dashes(75, '-');
    std::printf("%s\n", dashes.c_str());
    std::printf(" Offset   00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F"
                "  0123456789ABCDEF\n");
    std::printf("--------  -----------------------------------------------"
                "  ----------------\n");
    // Each row takes 16 bytes, so the digest length must be a multiple of 16; the 48 bytes of
    // SHA-384 give offsets 0, 16 and 32.
    for (unsigned row = 0; row < sha384Length; row += 16)
    {
        std::printf("%08x ", row);
        for (unsigned i = 0; i < 16; ++i)
        {
            std::printf(" %02x", digest[row + i]);
        }
        std::printf("  ");
        for (unsigned i = 0; i < 16; ++i)
        {
            const uint8_t c = digest[row + i];
            std::putchar(c >= 0x20 && c <= 0x7E ? c : '.');
        }
        std::printf("\n");
    }
    std::printf("%s\n", dashes.c_str());
    std::fflush(stdout);
}

bool CalculateHash(const std::string& path, uint32_t minimumSize,
                   uint8_t* digest)
{
    if (!hashFile(path, minimumSize, digest))
    {
        return false;
    }
    POWER_CONSOLE(INFO) << printf1("Dump %u bytes SHA-384 hash:",
                                   sha384Length);
    DumpDigest(digest);
    return true;
}

// Without a minimum an empty file is accepted too, and a success logs nothing.
bool CalculateFileSha384(const std::string& path, uint8_t* digest)
{
    return hashFile(path, std::nullopt, digest);
}

bool CalculateSha256Hex(const std::string& bytes, std::string& hex)
{
    DigestContext context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
    {
        POWER_CONSOLE(ERR) << "SHA256_Init error.";
        return false;
    }
    if (EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) != 1)
    {
        POWER_CONSOLE(ERR) << "SHA256_Update error.";
        return false;
    }
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1)
    {
        POWER_CONSOLE(ERR) << "SHA256_Final error.";
        return false;
    }
    // The length comes from OpenSSL: 32 bytes become 64 hex characters.
    hex = BytesToHexString(digest, length);
    return true;
}

std::string BytesToHexString(const uint8_t* bytes, uint32_t count)
{
    std::string text;
    text.reserve(2 * count);
    for (uint32_t i = 0; i < count; ++i)
    {
        text += hex2(bytes[i]);
    }
    return text;
}

std::string ToHexString(int32_t value)
{
    return "0x" + hexFilled(static_cast<unsigned>(value), 3);
}

// Stops at count or at the first zero byte, whichever comes first: 41 0A 42 00 43 with count 5
// gives "A.B". The result replaces what the stream held.
void ToPrintableString(const uint8_t* bytes, int32_t count,
                       std::ostringstream* stream)
{
    if (stream == nullptr)
    {
        return;
    }
    std::string text;
    for (int32_t i = 0; i < count && bytes[i] != 0; ++i)
    {
        const uint8_t c = bytes[i];
        text += (c >= 0x20 && c <= 0x7E) ? static_cast<char>(c) : '.';
    }
    stream->str(text);
}

std::string RetimerNameFromComponentId(uint32_t componentId)
{
    switch (componentId)
    {
        case 0x600:
            return "retimer";
        case 0x601:
            return "retimer-1";
        case 0x602:
            return "retimer-2";
        default:
            return "";
    }
}
