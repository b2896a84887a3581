/*
 * Formats the library's decoded records as text on standard output. Callers pass arrays with their
 * counts, and the list printers write the count first and then walk the entries. Component entries
 * go through a chain of private helpers, which share the hash printer with outside callers.
 * Nothing is kept between calls, and the buffers stay the caller's.
 */
#include "printout.hpp"

#include <openssl/evp.h>

#include <cctype>
#include <cstdio>
#include <cstring>

namespace trustprobe
{
namespace
{

// Known states return a literal and others are written into buf, so the result may be used only
// while buf lives. The longest text takes 20 bytes with its terminator, well within the caller's
// 32.
const char* revocationText(uint8_t status, char* buf, size_t size)
{
    switch (status)
    {
        case 0:
            return "not requested";
        case 1:
            return "requested, pending";
        case 2:
            return "completed";
        default:
            std::snprintf(buf, size, "unknown status 0x%02x", status);
            return buf;
    }
}

// The correct flag is looked at only when a comparison took place, so an entry that was never
// compared does not show as a mismatch.
const char* payloadHashText(const ComponentInfoEntry& e)
{
    if (!e.payloadHashCompared)
        return "Not Compared";
    return e.payloadHashCorrect ? "Correct" : "Mismatch";
}

void printDetails(const uint8_t* details)
{
    std::printf("    Component Details:");
    for (size_t i = 0; i < 250; ++i)
    {
        // The break comes before bytes 0, 50, 100, 150 and 200, which makes five rows of 50.
        if (i % 50 == 0)
            std::printf("\n          ");
        std::putchar(std::isprint(details[i]) ? details[i] : '.');
    }
    std::printf("\n");
}

void printComponent(const ComponentInfoEntry& e, unsigned format,
                    ComponentStyle style)
{
    std::printf("    Component ID 0x%04x, side %d, AHDR flags 0x%04x\n",
                e.componentId, e.side, e.ahdrFlags);
    std::printf("    Key %d, SVN 0x%08x, SW Version 0x%08x\n", e.keyNumber,
                e.svn, e.swVersion);
    // The minimum key and SVN fields belong to format 4 alone, so for other formats they are left
    // out instead of being shown as if they had been reported.
    if (style == ComponentStyle::full && format == 4)
    {
        char buf[32];
        std::printf("    Min Key %d, revocation status: %s\n", e.minKey,
                    revocationText(e.keyRevocationStatus, buf, sizeof buf));
        std::printf("    Min SVN 0x%08x, revocation status: %s\n", e.minSvn,
                    revocationText(e.svnRevocationStatus, buf, sizeof buf));
    }
    if (style == ComponentStyle::full)
    {
        std::printf("    Active %d, Secure Boot Status %d, Payload Hash %s, "
                    "BKC Valid %d\n",
                    e.active, e.secureBootStatus, payloadHashText(e),
                    e.bkcValid);
    }
    printHash(e.hash);
    printDetails(e.details);
    std::printf("\n");
}

} // namespace

// Reads exactly erotHashLength bytes, so hash must point to at least 48; they come out as three
// rows of 16.
void printHash(const uint8_t* hash)
{
    std::printf("    Hash: ");
    for (size_t i = 0; i < erotHashLength; ++i)
    {
        if (i % 16 == 0)
            std::printf("\n          ");
        std::printf("%02x ", hash[i]);
    }
    std::printf("\n");
}

void printBase64(const uint8_t* bytes, size_t length)
{
    unsigned char line[80];
    // 57 bytes encode to 76 characters, which fit the line buffer with the terminator. As 57 is a
    // multiple of 3, padding can appear only on the last line: 100 bytes give one line of 76
    // characters and one of 60.
    for (size_t at = 0; at < length; at += 57)
    {
        const size_t n = length - at < 57 ? length - at : 57;
        EVP_EncodeBlock(line, bytes + at, static_cast<int>(n));
        std::printf("%s\n", line);
    }
}

void printComponents(const ComponentInfoEntry* entries, uint32_t count,
                     unsigned format, ComponentStyle style)
{
    std::printf("Got %u entries:\n", count);
    for (uint32_t i = 0; i < count; ++i)
    {
        std::printf("Entry %u:\n", i);
        printComponent(entries[i], format, style);
    }
}

void printTraceLog(const TraceLogEntry* entries, uint32_t count,
                   uint8_t overflow, bool severity)
{
    if (overflow)
    {
        std::printf("Trace log overflowed!\n");
    }
    std::printf("Got %u logs:\n", count);
    for (uint32_t i = 0; i < count; ++i)
    {
        const TraceLogEntry& e = entries[i];
        // The dots stand in unless all four identifier bytes are printable. The fifth byte stays
        // the terminator, which the identifier itself lacks.
        char id[5] = "....";
        bool printable = true;
        for (int k = 0; k < 4; ++k)
        {
            printable = printable && std::isprint(e.identifier[k]);
        }
        if (printable)
        {
            std::memcpy(id, e.identifier, 4);
        }
        else
        {
            // The copy gives the identifier as one word in the host's byte order, so on a
            // little-endian machine the first byte is shown last.
            uint32_t word = 0;
            std::memcpy(&word, e.identifier, 4);
            std::printf("Warning, non-printable identifier %08x", word);
        }
        char text[32] = "";
        // Severities above 4 leave the text empty, so the column is blank for them.
        if (e.severity <= 4)
        {
            std::snprintf(text, sizeof text, "warning severity %u", e.severity);
        }
        // The cast matches the llu format on platforms where uint64_t is unsigned long.
        const auto stamp = static_cast<unsigned long long>(e.timestamp);
        if (severity)
            std::printf("%12llu  %4.4s  %08x %08x %s\n", stamp, id, e.data1,
                        e.data2, text);
        else
            std::printf("%12llu  %4.4s  %08x %08x\n", stamp, id, e.data1,
                        e.data2);
    }
}

void printBpr(const BPREntry* entries, uint32_t count)
{
    std::printf("Got %u entries:\n", count);
    for (uint32_t i = 0; i < count; ++i)
        std::printf("0x%x side %d\n", entries[i].componentId, entries[i].side);
}

void printActiveConfig(int inUse, int configured, uint8_t updateOnReboot)
{
    std::printf("In use Component = %d \n", inUse);
    std::printf("Configured Component = %d \n", configured);
    std::printf("Update On Reboot = %d \n", updateOnReboot);
}

void printPersist(const uint8_t* bytes, size_t length)
{
    for (size_t i = 0; i < length; ++i)
    {
        std::printf("0x%02x ", bytes[i]);
    }
    std::printf("\n");
}

void printChain(const CertificateChain& chain)
{
    const unsigned total = chain.totalLength();
    std::printf("length %u\n", total);
    std::printf("reserved 0x%04x\n", chain.reserved());
    std::printf("root hash:");
    for (size_t i = 0; i < erotHashLength; ++i)
    {
        if (i % 16 == 0)
            std::printf("\n  ");
        std::printf("%02x ", chain.rootHash()[i]);
    }
    std::printf("\n");
    std::printf("cert chain (multiple certificates concatenated):\n");
    // The total counts the header too, so 1052 means 1000 bytes of certificates. Without this test
    // a total below 52 would wrap around in the subtraction and ask for a huge length.
    if (total > certChainHeader)
    {
        printBase64(chain.bytes + certChainHeader, total - certChainHeader);
    }
}

const char* resetReasonName(uint32_t reason)
{
    static const char* const names[] = {
        "Unknown",
        "SMC failover",
        "SMC system reset",
        "SMC factory",
        "SMC crash",
        "ROT watchdog",
        "ROT error inject timeout",
        "UBB cold start",
    };
    // Reasons count from 1 and the table from 0: reason 1 gives the first name and 8 the last,
    // while 0 and 9 get the failure text. The strings are static, so the caller never frees them.
    return reason >= 1 && reason <= 8 ? names[reason - 1]
                                      : "Reason decode failed";
}

} // namespace trustprobe
