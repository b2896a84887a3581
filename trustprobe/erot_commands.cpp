// The single-reply commands: check the arguments, build the payload behind
// the header, send, decode.

#include "erot_bytes.hpp"
#include "erot_settings.hpp"
#include "erotlib.hpp"
#include "owned.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

using erot::le32;
using erot::putLe32;

namespace
{

namespace op = erot_opcode;

// A fixed-length exchange with cleared buffers on the stack.
template <unsigned Req, unsigned Rep>
struct Exchange
{
    // Both arrays start at zero, so request bytes that a command does not set go out as zero.
    uint8_t req[Req] = {};
    uint8_t rep[Rep] = {};

    // No length pointer is passed, so ErotSendCommand insists on exactly Rep bytes when the status
    // is 0. Rep is therefore part of a command's format, not just a buffer size: changing it makes
    // good replies fail with -EPROTO.
    int send(uint8_t opcode, uint8_t* pErrorCode)
    {
        return ErotSendCommand(opcode, req, Req, rep, Rep, nullptr, pErrorCode);
    }
};

// Commands that only send their payload and return result and status.
int sendOnly(uint8_t opcode, const uint8_t* payload, unsigned length,
             uint8_t* pErrorCode)
{
    // The payload limit is 64 bytes; a longer one is refused before the copy below could run past
    // the array.
    uint8_t req[erotHeaderLength + 64] = {};
    // Header plus status byte: a successful reply to these commands carries no data at all.
    uint8_t rep[9] = {};
    if (length > sizeof req - erotHeaderLength)
    {
        return -EINVAL;
    }
    // Commands without a payload pass nullptr, which memcpy must not be given even for a length of
    // zero.
    if (length != 0)
    {
        std::memcpy(req + erotHeaderLength, payload, length);
    }
    return ErotSendCommand(opcode, req, erotHeaderLength + length, rep,
                           sizeof rep, nullptr, pErrorCode);
}

} // namespace

int ErotActiveFlashConfigRead(int* inUse, int* configured,
                              uint8_t* updateOnReboot, uint8_t* pErrorCode)
{
    if (inUse == nullptr || configured == nullptr || updateOnReboot == nullptr)
    {
        return -EINVAL;
    }
    // The twelve reply bytes are the header, the status at 8 and the three values at 9, 10 and 11.
    // They are copied out whatever the outcome, so the outputs mean something only when both the
    // result and *pErrorCode are 0.
    Exchange<8, 12> x;
    const int r = x.send(op::activeFlashConfigRead, pErrorCode);
    *inUse = x.rep[9];
    *configured = x.rep[10];
    *updateOnReboot = x.rep[11] != 0;
    return r;
}

int ErotImageVerify(uint8_t flags, uint16_t componentId, const uint8_t* digest,
                    uint16_t headerLength, const uint8_t* header,
                    uint8_t* pErrorCode)
{
    if (headerLength == 0 || header == nullptr || digest == nullptr)
    {
        return -EINVAL;
    }
    // 61 is the fixed part: header 0-7, flags at 8, component at 9-10, digest at 11-58, header
    // length at 59-60. A headerLength of 100 gives a request of 161 bytes with the caller's header
    // at 61-160. The size varies up to 65596 bytes, hence the heap buffer.
    const unsigned length = 61u + headerLength;
    auto* req = static_cast<uint8_t*>(std::calloc(length, 1));
    if (req == nullptr)
    {
        return -ENOMEM;
    }
    req[8] = flags;
    erot::putLe16(req + 9, componentId);
    std::memcpy(req + 11, digest, erotHashLength);
    erot::putLe16(req + 59, headerLength);
    std::memcpy(req + 61, header, headerLength);
    uint8_t rep[9] = {};
    const int r = ErotSendCommand(op::imageVerify, req, length, rep, sizeof rep,
                                  nullptr, pErrorCode);
    // The request is released before the result is looked at, so success and failure share one
    // path.
    std::free(req);
    return r;
}

int ErotSignalBootSuccess(uint8_t deferArb, uint8_t* pErrorCode)
{
    return sendOnly(op::signalBootSuccess, &deferArb, 1, pErrorCode);
}

// A variable-length reply of records: decode checks the reply and names
// where its n records start; they are handed over in a new array.
template <typename Entry, typename Decode>
int readRecords(uint8_t opcode, unsigned capacity, uint32_t* count,
                Entry** entries, uint8_t* pErrorCode, Decode decode)
{
    // The outputs are cleared once the pointers are known to be valid, so every later failure
    // leaves a count of 0 and a null array. On success the caller owns the array, which comes from
    // calloc and is released with free.
    if (count == nullptr || entries == nullptr)
    {
        return -EINVAL;
    }
    *count = 0;
    *entries = nullptr;
    erot::Owned<uint8_t> rep(static_cast<uint8_t*>(std::calloc(capacity, 1)));
    if (!rep)
    {
        return -ENOMEM;
    }
    uint8_t req[8] = {};
    unsigned length = 0;
    int r = ErotSendCommand(opcode, req, sizeof req, rep.get(), capacity,
                            &length, pErrorCode);
    // The order matters: *pErrorCode may be unset, or the pointer null, when r is non-zero. A
    // device status alone returns 0 with no entries, so callers must look at both.
    if (r != 0 || *pErrorCode != 0)
    {
        return r;
    }
    size_t first = 0, n = 0;
    // decode must only accept replies in which first + n * sizeof(Entry) stays within length,
    // because the copy below relies on it without another check.
    if ((r = decode(rep.get(), length, first, n)) != 0)
    {
        return r;
    }
    *entries = static_cast<Entry*>(std::calloc(n == 0 ? 1 : n, sizeof(Entry)));
    // At least one element is requested even for an empty list, since calloc may return null for
    // zero elements and that would be taken for lack of memory. An empty list thus still yields an
    // array to free.
    if (*entries == nullptr)
    {
        return -ENOMEM;
    }
    // Records are copied as raw bytes, so Entry must have exactly the layout and size of a record
    // in the reply.
    std::memcpy(*entries, rep.get() + first, n * sizeof(Entry));
    *count = static_cast<uint32_t>(n);
    return 0;
}

// Reply layout: format at 9, record count at 10, then 3 bytes per record from 11. The count is one
// byte, so at most 11 + 3 * 255 = 776 bytes are needed and the capacity of 779 holds them.
int ErotBPRRead(uint32_t* count, BPREntry** entries, uint8_t* pErrorCode)
{
    auto decode = [](const uint8_t* rep, unsigned length, size_t& first,
                     size_t& n) {
        n = rep[10];
        first = 11;
        if (rep[9] != 1)
        {
            std::fprintf(stderr, "Unexpected BPR format version %d\n", rep[9]);
            return -EPROTONOSUPPORT;
        }
        if (length <= 10)
        {
            std::fprintf(stderr, "Short BPR response\n");
            return -EPROTO;
        }
        // A wrong length is always reported, but surplus bytes are tolerated. With n = 2 the
        // expected length is 17: a reply of 20 bytes prints the message and still yields two
        // entries, one of 16 bytes fails.
        if (length != 11 + 3 * n)
        {
            std::fprintf(stderr, "Wrong length BPR response\n");
        }
        // Entries that never arrived are not handed over.
        return length < 11 + 3 * n ? -EPROTO : 0;
    };
    return readRecords(op::bprRead, 779, count, entries, pErrorCode, decode);
}

// This reply has no count byte; the number of records follows from its length. The capacity of 130
// bytes allows for 20 records of 6 bytes behind the 10 leading bytes.
int ErotGetBKCManifest(uint32_t* count, BKCManifestEntry** entries,
                       uint8_t* pErrorCode)
{
    auto decode = [](const uint8_t* rep, unsigned length, size_t& first,
                     size_t& n) {
        // Signed arithmetic keeps a 9-byte reply at -1, where unsigned would wrap to a huge value.
        // A length of 22 leaves 12 bytes and so two records; a length of 10 is a valid empty list.
        const int bytes = static_cast<int>(length) - 10;
        if (bytes < 0 || bytes % 6 != 0)
        {
            std::fprintf(stderr, "Bad BKC Manifest response length %zu\n",
                         static_cast<size_t>(length));
            return -EPROTO;
        }
        if (rep[9] != 1)
        {
            std::fprintf(stderr,
                         "Unknown Get BKC Manifest format version 0x%02x\n",
                         rep[9]);
            return -EPROTO;
        }
        first = 10;
        n = static_cast<size_t>(bytes) / 6;
        return 0;
    };
    return readRecords(op::bkcManifest, 130, count, entries, pErrorCode,
                       decode);
}

// The settings pointer is optional, and so is the token pair, but the latter only as a whole.
// *settings is cleared first, so it reads 0 after a failure; the token outputs are left untouched
// unless the reply is good.
int ErotGetSecuritySettings(uint32_t* settings, uint8_t* nvTokenPresent,
                            uint32_t* nvTokenSettings, uint8_t* pErrorCode)
{
    if (settings != nullptr)
    {
        *settings = 0;
    }
    // Bytes 9 to 18 hold the format, the 32-bit settings at 10, the token flag at 14 and the
    // 32-bit token settings at 15.
    Exchange<8, 19> x;
    const int r = x.send(op::securitySettings, pErrorCode);
    if (r != 0 || *pErrorCode != 0)
    {
        return r;
    }
    if (x.rep[9] != 1)
    {
        std::fprintf(stderr,
                     "Unknown Get Security Settings format version 0x%02x\n",
                     x.rep[9]);
        return -EPROTO;
    }
    if (settings != nullptr)
    {
        *settings = le32(x.rep + 10);
    }
    // With just one of the two pointers given, neither is written and a message is printed, yet
    // the call still returns 0 because the main settings were delivered.
    if (nvTokenPresent != nullptr && nvTokenSettings != nullptr)
    {
        *nvTokenPresent = x.rep[14] != 0;
        *nvTokenSettings = le32(x.rep + 15);
    }
    else if (nvTokenPresent != nullptr || nvTokenSettings != nullptr)
    {
        std::fprintf(stderr, "Must set both or neither pNVTokenPresent and "
                             "pNVTokenSettings");
    }
    return 0;
}

int ErotSetManageabilityFeature(uint8_t feature, uint8_t value,
                                uint8_t* pErrorCode)
{
    // The range is checked here, before anything is sent; value is passed on as it is.
    if (feature > 31)
    {
        std::printf("Feature must be <= 31\n");
        return -EINVAL;
    }
    const uint8_t payload[] = {feature, value};
    return sendOnly(op::setManageabilityFeature, payload, sizeof payload,
                    pErrorCode);
}

int ErotSetToken(const uint8_t* token, size_t length, uint8_t* pErrorCode)
{
    if (length != erotTokenLength || token == nullptr)
    {
        std::printf("Incorrect token length %lu, expected %d\n",
                    static_cast<unsigned long>(length),
                    static_cast<int>(erotTokenLength));
        return -EINVAL;
    }
    // The token starts at byte 9, and byte 8 in front of it stays zero. The request is sized from
    // erotTokenLength, so the 64-byte limit of sendOnly does not apply.
    Exchange<9 + erotTokenLength, 9> x;
    std::memcpy(x.req + 9, token, erotTokenLength);
    return x.send(op::setToken, pErrorCode);
}

int ErotClearNVToken(uint8_t* pErrorCode)
{
    return sendOnly(op::clearNVToken, nullptr, 0, pErrorCode);
}

// The buffer needs at least one byte more than the identifier. All of it is cleared first and only
// erotDeviceIdLength bytes are copied, so a zero byte always follows the identifier, and a failed
// read leaves just zeros.
int ErotGetDeviceID(uint8_t* buffer, size_t length, uint8_t* pErrorCode)
{
    if (buffer == nullptr || length <= erotDeviceIdLength)
    {
        std::printf("Short Device ID buffer length %lu, expected %d\n",
                    static_cast<unsigned long>(length),
                    static_cast<int>(erotDeviceIdLength + 1));
        return -EINVAL;
    }
    std::memset(buffer, 0, length);
    Exchange<8, 57> x;
    const int r = x.send(op::deviceId, pErrorCode);
    if (r == 0 && *pErrorCode == 0)
    {
        std::memcpy(buffer, x.rep + 9, erotDeviceIdLength);
    }
    return r;
}

int ErotARBCommit(uint8_t* pErrorCode)
{
    return sendOnly(op::arbCommit, nullptr, 0, pErrorCode);
}

int ErotSelectActiveFlash(uint8_t side, uint8_t updateOnReboot,
                          uint8_t* pErrorCode)
{
    // Only sides 0 and 1 are accepted; updateOnReboot goes out unchanged as the second payload
    // byte.
    if (side > 1)
    {
        return -EINVAL;
    }
    const uint8_t payload[] = {side, updateOnReboot};
    return sendOnly(op::selectActiveFlash, payload, sizeof payload, pErrorCode);
}

int ErotSystemReset(uint8_t resetType, uint8_t* pErrorCode)
{
    uint8_t payload[5] = {};
    // The guard word goes first, in little-endian order, and the reset type follows as the fifth
    // byte. Settings are read anew on each call, so an edited settings file counts from the next
    // reset on.
    putLe32(payload, erot::readSettings().resetGuard);
    payload[4] = resetType;
    return sendOnly(op::systemReset, payload, sizeof payload, pErrorCode);
}

int ErotSMCPersistGet(SMCPersistRecord* record, size_t length,
                      uint16_t* recordLength, uint8_t* pErrorCode)
{
    if (length != sizeof(SMCPersistRecord))
    {
        std::fprintf(stderr, "ErotSMCPersistGet requires length == %u\n",
                     static_cast<unsigned>(sizeof(SMCPersistRecord)));
        return -EINVAL;
    }
    if (record == nullptr || recordLength == nullptr)
    {
        return -EINVAL;
    }
    Exchange<8, 25> x;
    const int r = x.send(op::smcPersistGet, pErrorCode);
    // The record is filled even when the device reports a status other than 0. Callers must check
    // *pErrorCode before they use it; after a failed exchange neither output is touched.
    if (r == 0)
    {
        std::memcpy(record->bytes, x.rep + 9, sizeof record->bytes);
        *recordLength = sizeof record->bytes;
    }
    return r;
}

int ErotSMCPersistSet(const SMCPersistRecord* record, size_t length,
                      uint8_t* pErrorCode)
{
    if (length != sizeof(SMCPersistRecord))
    {
        std::fprintf(stderr, "ErotSMCPersistSet requires length == %u\n",
                     static_cast<unsigned>(sizeof(SMCPersistRecord)));
        return -EINVAL;
    }
    if (record == nullptr)
    {
        return -EINVAL;
    }
    return sendOnly(op::smcPersistSet, record->bytes, sizeof record->bytes,
                    pErrorCode);
}

// Success without a token is possible: when byte 9 of the reply is 0, the call returns 0 and
// *token stays null. Otherwise the caller gets a malloc'd copy of erotTokenLength bytes and has to
// free it.
int ErotRetrieveToken(uint8_t** token, uint32_t* tokenLength,
                      uint8_t* pErrorCode)
{
    if (token == nullptr || tokenLength == nullptr)
    {
        std::printf("NULL pointer\n");
        return -EINVAL;
    }
    *token = nullptr;
    *tokenLength = 0;
    Exchange<8, 10 + erotTokenLength> x;
    const int r = x.send(op::retrieveToken, pErrorCode);
    if (r != 0 || *pErrorCode != 0 || x.rep[9] == 0)
    {
        return r;
    }
    *token = static_cast<uint8_t*>(std::malloc(erotTokenLength));
    if (*token == nullptr)
    {
        return -ENOMEM;
    }
    std::memcpy(*token, x.rep + 10, erotTokenLength);
    *tokenLength = erotTokenLength;
    // The token is an authorisation secret: no copy stays on the stack.
    explicit_bzero(x.rep, sizeof x.rep);
    return 0;
}

int ErotGetAutoARBCommit(uint8_t* enabled, uint8_t* pErrorCode)
{
    if (enabled == nullptr)
    {
        return -EINVAL;
    }
    Exchange<8, 10> x;
    const int r = x.send(op::getAutoARBCommit, pErrorCode);
    // *enabled is written only on full success, so otherwise the caller's earlier value remains.
    if (r == 0 && *pErrorCode == 0)
    {
        *enabled = x.rep[9] != 0;
    }
    return r;
}

int ErotSetAutoARBCommit(uint8_t enable, uint8_t* pErrorCode)
{
    return sendOnly(op::setAutoARBCommit, &enable, 1, pErrorCode);
}

// Hands over the identifier as lower-case hex text in a malloc'd string that the caller frees.
// *text stays null on any failure, including a non-zero device status.
int ErotGetTokenDeviceID(char** text, uint8_t* pErrorCode)
{
    if (text == nullptr)
    {
        return -EINVAL;
    }
    *text = nullptr;
    Exchange<8, 57> x;
    const int r = x.send(op::tokenDeviceId, pErrorCode);
    if (r != 0 || *pErrorCode != 0)
    {
        return r;
    }
    *text = static_cast<char*>(std::malloc(2 * erotDeviceIdLength + 1));
    if (*text == nullptr)
    {
        return -ENOMEM;
    }
    for (size_t i = 0; i < erotDeviceIdLength; ++i)
    {
        // Each call writes two digits and a terminator, hence the size of 3, and the next call
        // overwrites that terminator. Bytes 0x0a and 0xff become "0aff"; the last terminator fills
        // the extra byte allocated above.
        std::snprintf(*text + 2 * i, 3, "%02x", x.rep[9 + i]);
    }
    return 0;
}

int ErotGetPlatformConfigLockStatus(uint8_t* lockStatus, uint8_t* pErrorCode)
{
    if (lockStatus == nullptr)
    {
        return -EINVAL;
    }
    *lockStatus = 0;
    Exchange<8, 10> x;
    const int r = x.send(op::platformConfigLockStatus, pErrorCode);
    if (r == 0 && *pErrorCode == 0)
    {
        *lockStatus = x.rep[9];
    }
    return r;
}

int ErotPlatformConfigUnlock(uint8_t* pErrorCode)
{
    return sendOnly(op::platformConfigUnlock, nullptr, 0, pErrorCode);
}

int ErotPlatformConfigLock(uint8_t* pErrorCode)
{
    return sendOnly(op::platformConfigLock, nullptr, 0, pErrorCode);
}

int ErotSetPartnerTokenKeyHash(const uint8_t* hash, size_t length,
                               uint8_t* pErrorCode)
{
    if (hash == nullptr || length != erotHashLength)
    {
        return -EINVAL;
    }
    // The second byte is 1 when a hash follows. ErotClearPartnerTokenKeyHash uses the same opcode
    // and length but sends zeros throughout.
    uint8_t payload[2 + erotHashLength] = {0, 1};
    std::memcpy(payload + 2, hash, erotHashLength);
    return sendOnly(op::setPartnerTokenKeyHash, payload, sizeof payload,
                    pErrorCode);
}

int ErotClearPartnerTokenKeyHash(uint8_t* pErrorCode)
{
    const uint8_t payload[2 + erotHashLength] = {};
    return sendOnly(op::setPartnerTokenKeyHash, payload, sizeof payload,
                    pErrorCode);
}

int ErotGetPartnerTokenKeyHash(uint8_t* isSet, uint8_t* hash, size_t length,
                               uint8_t* pErrorCode)
{
    if (isSet == nullptr || hash == nullptr || length != erotHashLength)
    {
        return -EINVAL;
    }
    Exchange<9, 58> x;
    const int r = x.send(op::getPartnerTokenKeyHash, pErrorCode);
    if (r == 0 && *pErrorCode == 0)
    {
        *isSet = x.rep[9] != 0;
        // Without a stored hash the output is zeroed, so the caller never keeps stale bytes next
        // to *isSet == 0.
        if (*isSet)
            std::memcpy(hash, x.rep + 10, erotHashLength);
        else
            std::memset(hash, 0, erotHashLength);
    }
    return r;
}

namespace
{

// The revocation reads: a format byte, then the bits, copied whatever the
// status; another format is only a warning.
template <unsigned Size>
int readRevokeBits(uint8_t opcode, const char* name, uint8_t* bits,
                   uint16_t* bitsLength, uint8_t* pErrorCode)
{
    // bits must have room for Size bytes, which this helper cannot check. Size also fixes the
    // length of a successful reply at 10 + Size, for instance 22 bytes for 12 bytes of bits.
    if (bits == nullptr || bitsLength == nullptr)
    {
        return -EINVAL;
    }
    Exchange<8, 10 + Size> x;
    const int r = x.send(opcode, pErrorCode);
    if (r == 0)
    {
        if (x.rep[9] != 1)
        {
            std::fprintf(stderr,
                         "%s unknown format %d - erotlib update required\n",
                         name, x.rep[9]);
        }
        std::memcpy(bits, x.rep + 10, Size);
        *bitsLength = Size;
    }
    return r;
}

} // namespace

int ErotKeyRevokeBitsGet(uint8_t* bits, size_t length, uint16_t* bitsLength,
                         uint8_t* pErrorCode)
{
    constexpr unsigned size = 12;
    if (length != size)
    {
        std::fprintf(stderr, "ErotKeyRevokeBitsGet requires length == %u\n",
                     size);
        return -EINVAL;
    }
    return readRevokeBits<size>(op::keyRevokeBits, "ErotKeyRevokeBitsGet", bits,
                                bitsLength, pErrorCode);
}

// Takes no buffer length, unlike ErotKeyRevokeBitsGet, so the caller must provide at least 58
// bytes.
int ErotSvnRevokeBitsGet(uint8_t* bits, uint16_t* bitsLength,
                         uint8_t* pErrorCode)
{
    return readRevokeBits<58>(op::svnRevokeBits, "ErotSvnRevokeBitsGet", bits,
                              bitsLength, pErrorCode);
}

int ErotResetReasonGet(uint32_t* reason, uint8_t* pErrorCode)
{
    if (reason == nullptr)
    {
        return -EINVAL;
    }
    Exchange<8, 13> x;
    const int r = x.send(op::resetReasonGet, pErrorCode);
    // As with the revocation reads, the value is stored whatever the status, so *pErrorCode
    // decides whether it counts.
    if (r == 0)
    {
        *reason = le32(x.rep + 9);
    }
    return r;
}

int ErotResetReasonSet(uint32_t reason, uint8_t* pErrorCode)
{
    uint8_t payload[4];
    putLe32(payload, reason);
    return sendOnly(op::resetReasonSet, payload, sizeof payload, pErrorCode);
}

int ErotHealthStatusPoll(uint8_t* status, uint8_t* pErrorCode)
{
    if (status == nullptr)
    {
        return -EINVAL;
    }
    // Two bytes are written through status, so it must point to an array of at least two. Both
    // stay 0 unless the exchange and the device status succeed.
    status[0] = status[1] = 0;
    Exchange<8, 11> x;
    const int r = x.send(op::healthStatusPoll, pErrorCode);
    if (r == 0 && *pErrorCode == 0)
    {
        status[0] = x.rep[9];
        status[1] = 0xFF;
    }
    return r;
}

int ErotSendUnknownOpcode(uint8_t* pErrorCode)
{
    return sendOnly(op::unknown, nullptr, 0, pErrorCode);
}

int ErotDevelErase(uint32_t value, uint8_t* pErrorCode)
{
    uint8_t payload[4];
    putLe32(payload, value);
    return sendOnly(op::develErase, payload, sizeof payload, pErrorCode);
}
