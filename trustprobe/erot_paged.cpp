// Paged reads: component information and trace logs (flags, next-page
// offset, format, entries) and the certificate chain (offset and length).
// Each read allocates its reply buffer and result array once, for the
// largest read accepted, and hands nothing over when any page fails.

#include "erot_bytes.hpp"
#include "erotlib.hpp"
#include "owned.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace
{

constexpr uint8_t lastPage = 0x02;
constexpr uint8_t overflowed = 0x04;
// Entries start here: bytes 0-7 are the header, 8 the status, 9 the flags, 10-11 the offset of the
// next page and 12 the format.
constexpr unsigned pageHeader = 13;

using erot::Owned;

// The size is in bytes, not elements. No constructor runs, so T has to be a type for which zeroed
// memory is a usable value.
template <typename T>
Owned<T> zeroed(size_t bytes)
{
    return Owned<T>(static_cast<T*>(std::calloc(1, bytes)));
}

// Size of one entry in the reply for each format version. Zero marks an unsupported version, which
// the caller must reject before it divides by the result.
size_t componentEntrySize(unsigned version)
{
    switch (version)
    {
        case 4:
            return 334;
        case 3:
            return 324;
        case 2:
            return 319;
        default:
            return 0;
    }
}

// Any version other than 4 or 3 maps to the version 2 opcode, so the version has to be checked
// with componentEntrySize first.
uint8_t componentOpcode(unsigned version)
{
    return version == 4   ? erot_opcode::componentInfo
           : version == 3 ? erot_opcode::componentInfoV3
                          : erot_opcode::componentInfoV2;
}

// Sends one page request of component information or trace logs.
int requestPage(uint8_t opcode, unsigned page, uint16_t offset, uint8_t* rep,
                unsigned capacity, unsigned* length, uint8_t* pErrorCode)
{
    // Byte 8 is 0 for the first page and 1 for each later one; the offset at 9-10 is the one that
    // the previous reply supplied.
    uint8_t req[11] = {};
    req[8] = page != 0;
    erot::putLe16(req + 9, offset);
    return ErotSendCommand(opcode, req, sizeof req, rep, capacity, length,
                           pErrorCode);
}

} // namespace

// Collects entries page by page in a private array and passes it on only after the last page. The
// caller frees the array; it has room for erotMaxComponents entries, but only the first *count are
// filled.
int ErotReadComponentInfo(unsigned version, uint32_t* count,
                          ComponentInfoEntry** entries, uint8_t* pErrorCode)
{
    const size_t entrySize = componentEntrySize(version);
    if (entrySize == 0 || count == nullptr || entries == nullptr)
    {
        return -EINVAL;
    }
    *count = 0;
    *entries = nullptr;
    constexpr unsigned capacity =
        pageHeader + erotMaxComponents * sizeof(ComponentInfoEntry);
    auto rep = zeroed<uint8_t>(capacity);
    auto array = zeroed<ComponentInfoEntry>(erotMaxComponents *
                                            sizeof(ComponentInfoEntry));
    if (!rep || !array)
    {
        return -ENOMEM;
    }
    uint32_t n = 0;
    uint16_t offset = 0;
    for (unsigned page = 0;; ++page)
    {
        unsigned length = 0;
        const int r = requestPage(componentOpcode(version), page, offset,
                                  rep.get(), capacity, &length, pErrorCode);
        if (r != 0 || *pErrorCode != 0)
        {
            return r;
        }
        const uint8_t* p = rep.get();
        // At least 13 bytes must be present before the format byte is read and before pageHeader
        // is subtracted from the unsigned length, which would otherwise wrap.
        if (length <= 12)
        {
            std::printf("Short Get Component Info response\n");
            return -EPROTO;
        }
        if (p[12] != version)
        {
            std::printf("Unknown Get Component Info version %d:%d\n", version,
                        p[12]);
            return -EPROTO;
        }
        if ((length - pageHeader) % entrySize != 0)
        {
            std::printf("Bad Get Component Info length %u\n", length);
            return -EPROTO;
        }
        // For version 4, a page of 681 bytes carries (681 - 13) / 334 = 2 entries. A remainder was
        // refused above, so no partial entry is dropped silently.
        const size_t pageEntries = (length - pageHeader) / entrySize;
        // The total is checked before copying, since the array was sized for erotMaxComponents
        // entries and does not grow.
        if (n + pageEntries > erotMaxComponents)
        {
            std::printf("Get Component Info too many responses\n");
            return -EPROTO;
        }
        for (size_t i = 0; i < pageEntries; ++i, ++n)
        {
            // Entries of versions 2 and 3 are shorter than those of version 4. They fill the front
            // of the slot, and the remaining bytes keep the zeros from allocation.
            std::memcpy(&array.get()[n], p + pageHeader + i * entrySize,
                        entrySize);
        }
        offset = erot::le16(p + 10);
        // The page count bounds the loop too, so a device that keeps sending empty pages without
        // the last-page flag cannot hold the caller forever.
        if ((p[9] & lastPage) || page + 1 == erotMaxComponents)
        {
            break;
        }
    }
    *count = n;
    *entries = array.release();
    return 0;
}

int ErotGetComponentInfo(uint32_t* count, ComponentInfoEntry** entries,
                         uint8_t* pErrorCode)
{
    return ErotReadComponentInfo(4, count, entries, pErrorCode);
}

int ErotGetComponentInfoV3(uint32_t* count, ComponentInfoEntry** entries,
                           uint8_t* pErrorCode)
{
    return ErotReadComponentInfo(3, count, entries, pErrorCode);
}

int ErotGetComponentInfoV2(uint32_t* count, ComponentInfoEntry** entries,
                           uint8_t* pErrorCode)
{
    return ErotReadComponentInfo(2, count, entries, pErrorCode);
}

// Follows the same page scheme as ErotReadComponentInfo, but the first page decides the format and
// so the entry size. The outputs are cleared at the start and set again only after all pages have
// been read.
int ErotReadTraceLog(uint8_t opcode, uint32_t* count, TraceLogEntry** entries,
                     uint8_t* overflow, uint8_t* pErrorCode)
{
    if (count == nullptr || entries == nullptr || overflow == nullptr ||
        (opcode != erot_opcode::traceLog &&
         opcode != erot_opcode::debugTraceLog))
    {
        return -EINVAL;
    }
    *count = 0;
    *entries = nullptr;
    *overflow = 0;
    constexpr unsigned capacity =
        pageHeader + erotMaxTraceEntries * sizeof(TraceLogEntry);
    auto rep = zeroed<uint8_t>(capacity);
    auto array = zeroed<uint8_t>(erotMaxTraceEntries * sizeof(TraceLogEntry));
    if (!rep || !array)
    {
        return -ENOMEM;
    }
    uint32_t n = 0;
    uint16_t offset = 0;
    int format = -1;
    size_t entrySize = 0;
    uint8_t lost = 0;
    for (unsigned page = 0;; ++page)
    {
        unsigned length = 0;
        const int r = requestPage(opcode, page, offset, rep.get(), capacity,
                                  &length, pErrorCode);
        if (r != 0 || *pErrorCode != 0)
        {
            return r;
        }
        const uint8_t* p = rep.get();
        if (length <= 12)
        {
            std::printf("Short Trace Log response\n");
            return -EPROTO;
        }
        if (page == 0)
        {
            // Format 1 is accepted only for the plain trace log; the debug log must use format 2.
            // Later pages have to repeat the first page's format, because entrySize is not worked
            // out again.
            const bool v1 = p[12] == 1 && opcode == erot_opcode::traceLog;
            if (!v1 && p[12] != 2)
            {
                std::printf("Unknown Trace Log version %d, expected %d\n",
                            p[12], -1);
                return -EPROTO;
            }
            format = p[12];
            entrySize = v1 ? 20 : 21;
        }
        else if (p[12] != format)
        {
            std::printf("Unknown Trace Log version %d, expected %d\n", p[12],
                        format);
            return -EPROTO;
        }
        if ((length - pageHeader) % entrySize != 0)
        {
            std::printf("Bad Trace Log length %u\n", length);
            return -EPROTO;
        }
        const size_t pageEntries = (length - pageHeader) / entrySize;
        if (n + pageEntries > erotMaxTraceEntries)
        {
            std::printf("Trace Log too many responses\n");
            return -EPROTO;
        }
        for (size_t i = 0; i < pageEntries; ++i, ++n)
        {
            uint8_t* slot = array.get() + n * sizeof(TraceLogEntry);
            // Format 1 entries have 20 bytes and never reach byte 20, so the 5 set here stays.
            // Format 2 entries have 21 bytes and overwrite it, and a 6 is then turned into 5. The
            // preset must therefore come before the copy.
            slot[20] = 5;
            std::memcpy(slot, p + pageHeader + i * entrySize, entrySize);
            if (slot[20] == 6)
            {
                slot[20] = 5;
            }
        }
        // Sticky across pages: one page with the flag is enough for *overflow to end up as 1.
        lost |= (p[9] & overflowed) ? 1 : 0;
        offset = erot::le16(p + 10);
        if ((p[9] & lastPage) || page + 1 == erotMaxTraceEntries)
        {
            break;
        }
    }
    *count = n;
    *overflow = lost;
    *entries = reinterpret_cast<TraceLogEntry*>(array.release());
    return 0;
}

int ErotGetTraceLog(uint32_t* count, TraceLogEntry** entries, uint8_t* overflow,
                    uint8_t* pErrorCode)
{
    return ErotReadTraceLog(erot_opcode::traceLog, count, entries, overflow,
                            pErrorCode);
}

int ErotGetDebugTraceLog(uint32_t* count, TraceLogEntry** entries,
                         uint8_t* overflow, uint8_t* pErrorCode)
{
    return ErotReadTraceLog(erot_opcode::debugTraceLog, count, entries,
                            overflow, pErrorCode);
}

// Assembles the chain from portions, each requested by the offset already reached and the space
// left. After a first portion of 1000 bytes, the next request asks for offset 1000 and
// certChainMax - 1000 bytes.
int ErotGetCertificateChain(CertificateChain** chain, uint8_t* pErrorCode)
{
    if (chain == nullptr)
    {
        return -EINVAL;
    }
    *chain = nullptr;
    constexpr unsigned capacity = pageHeader + certChainMax;
    auto object = zeroed<CertificateChain>(sizeof(CertificateChain));
    auto rep = zeroed<uint8_t>(capacity);
    if (!object || !rep)
    {
        return -ENOMEM;
    }
    uint16_t received = 0;
    for (;;)
    {
        uint8_t req[12] = {};
        erot::putLe16(req + 8, received);
        erot::putLe16(req + 10, static_cast<uint16_t>(certChainMax - received));
        unsigned length = 0;
        const int r =
            ErotSendCommand(erot_opcode::certificateChain, req, sizeof req,
                            rep.get(), capacity, &length, pErrorCode);
        if (r != 0 || *pErrorCode != 0)
        {
            return r;
        }
        const unsigned portion = erot::le16(rep.get() + 9);
        // The length test comes first so that the subtraction after it cannot wrap. The portion
        // must match the bytes that arrived and fit the space left, which bounds the copy below.
        // An empty portion is refused because the offset would not advance and the loop would
        // repeat.
        if (length < pageHeader || portion != length - pageHeader ||
            portion > certChainMax - received || portion == 0)
        {
            std::printf("Bad Get Certification Chain portion %u\n", portion);
            return -EIO;
        }
        std::memcpy(object->bytes + received, rep.get() + pageHeader, portion);
        received = static_cast<uint16_t>(received + portion);
        // Bytes 11-12 being zero ends the transfer. If they are not zero although the space is
        // used up, the next portion is either empty or too large and the read fails with -EIO.
        if (erot::le16(rep.get() + 11) == 0)
        {
            break;
        }
    }
    // The chain needs at least 52 bytes before its own total length is compared with the number of
    // bytes received.
    if (received <= 51)
    {
        std::printf("Bad Chain total length %u\n", received);
        return -EIO;
    }
    if (object->totalLength() != received)
    {
        std::printf("Mismatch chain total length %u vs %u\n", received,
                    object->totalLength());
        return -EIO;
    }
    *chain = object.release();
    return 0;
}
