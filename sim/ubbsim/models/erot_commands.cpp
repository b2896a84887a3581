// The eROT's root-of-trust command set: each handler takes the whole
// request (8-byte header first) and returns the reply after the header,
// status byte first.  State changes are saved at once.

#include "../parse.hpp"
#include "erot.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <stdexcept>

namespace ubbsim
{
namespace
{

// These four statuses are shared by the handlers; 0x80 and 0x81 below belong to one handler each,
// imageVerify and systemReset.
constexpr uint8_t ok = 0x00;
constexpr uint8_t badLength = 0x02;
constexpr uint8_t badArgument = 0x03;
constexpr uint8_t notAvailable = 0x05;
constexpr uint8_t verifyRejected = 0x80;
constexpr uint8_t resetRefused = 0x81;
// Bits of the second byte of a paged reply, ORed together: the last page of a trace log that
// overflowed carries 0x06.
constexpr uint8_t lastPage = 0x02;
constexpr uint8_t overflowed = 0x04;
// The format 4 size. Entries are built at this size whatever format was asked for, and
// componentInfo then cuts them shorter.
constexpr size_t componentEntrySize = 334;
constexpr size_t traceEntrySize = 21;

// Callers check the request's length first, so b[at + 1] exists. The bytes 34 12 give 0x1234.
uint16_t le16(const Bytes& b, size_t at)
{
    return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

// Each byte is widened before its shift, so that a top byte of 0x80 or more does not land in the
// sign bit of an int.
uint32_t le32(const Bytes& b, size_t at)
{
    return static_cast<uint32_t>(b[at]) |
           static_cast<uint32_t>(b[at + 1]) << 8 |
           static_cast<uint32_t>(b[at + 2]) << 16 |
           static_cast<uint32_t>(b[at + 3]) << 24;
}

void put16(Bytes& b, size_t at, uint16_t v)
{
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}

// Overwrites in place, low byte first: b must already reach at + 3. Use append32 to grow a reply.
void put32(Bytes& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

void append32(Bytes& b, uint32_t v)
{
    b.resize(b.size() + 4);
    put32(b, b.size() - 4, v);
}

// Always 48 bytes, the width of the digest field in a component entry, and the same for the same
// text on every run.
Bytes digestOf(const std::string& text)
{
    Bytes d(SHA384_DIGEST_LENGTH);
    SHA384(reinterpret_cast<const uint8_t*>(text.data()), text.size(),
           d.data());
    return d;
}

// V is deduced from the fallback alone, so callers spell out its type, as in uint8_t{0}. The map
// is left as it is: looking up an unknown id adds no entry.
template <typename M, typename V>
V valueOr(const M& map, uint16_t id, V fallback)
{
    const auto it = map.find(id);
    return it == map.end() ? fallback : it->second;
}

// The fields a test set for one component and side: "1024" or "0x400",
// then "0" or "1".
const nlohmann::json* fieldsOf(const ErotState& s, uint16_t id, uint8_t side)
{
    // Base 0 lets both spellings of an id match. If both are present, the first in key order that
    // has this side wins: "0x400" comes before "1024". The pointer returned leads into the state
    // and lasts only until componentFields changes.
    for (const auto& [key, sides] : s.componentFields.items())
    {
        if (std::stoul(key, nullptr, 0) != id || !sides.is_object())
            continue;
        const std::string sideKey = std::to_string(side);
        if (sides.contains(sideKey))
            return &sides.at(sideKey);
    }
    return nullptr;
}

// Lays the test's values over a finished entry. A key that is missing leaves the byte offsets it
// stands for untouched, so one field can be changed alone; numbers wider than their field keep
// their low bytes.
void applyFields(Bytes& e, const nlohmann::json& f)
{
    auto number = [&f](const char* key, auto put) {
        if (f.contains(key))
            put(f.at(key).get<uint32_t>());
    };
    number("sw_version", [&e](uint32_t v) { put32(e, 5, v); });
    number("svn", [&e](uint32_t v) { put32(e, 9, v); });
    number("signing_key", [&e](uint32_t v) { put32(e, 13, v); });
    number("customer",
           [&e](uint32_t v) { put16(e, 17, static_cast<uint16_t>(v)); });
    number("variant",
           [&e](uint32_t v) { put16(e, 19, static_cast<uint16_t>(v)); });
    number("active", [&e](uint32_t v) { e[319] = static_cast<uint8_t>(v); });
    number("secure_boot_status",
           [&e](uint32_t v) { e[320] = static_cast<uint8_t>(v); });
    number("hash_compared",
           [&e](uint32_t v) { e[321] = static_cast<uint8_t>(v); });
    number("hash_correct",
           [&e](uint32_t v) { e[322] = static_cast<uint8_t>(v); });
    number("bkc_valid", [&e](uint32_t v) { e[323] = static_cast<uint8_t>(v); });
    number("key_revocation",
           [&e](uint32_t v) { e[324] = static_cast<uint8_t>(v); });
    number("svn_revocation",
           [&e](uint32_t v) { e[325] = static_cast<uint8_t>(v); });
    // The text field is 250 bytes, 21 to 270. It is cleared first, or the tail of a longer default
    // text would show behind a shorter one; longer text is cut so that it cannot run into the
    // digest at 271.
    if (f.contains("details"))
    {
        const std::string d = f.at("details").get<std::string>();
        std::fill(e.begin() + 21, e.begin() + 271, 0);
        std::copy_n(d.begin(), std::min<size_t>(d.size(), 250), e.begin() + 21);
    }
}

// One component on one side, in format 4 layout.
Bytes componentEntry(const ErotState& s, uint16_t id, uint8_t side)
{
    Bytes e(componentEntrySize, 0);
    put16(e, 0, 0x0001);
    put16(e, 2, id);
    e[4] = side;
    put32(e, 5, valueOr(s.swVersion, id, 0x00010000u));
    put32(e, 9, 1); // SVN
    const std::string details =
        std::string(erotComponentName(id)) + " side " + (side ? "B" : "A");
    std::copy(details.begin(), details.end(), e.begin() + 21);
    // The SMC FPGA's digest is its payload's, kept per side; the others
    // are only told apart.
    const Bytes hash =
        id == 0x300 ? s.smcFpgaHash[side ? 1 : 0] : digestOf(details);
    // 48 bytes from 271 end right before the active flag at 319, so a digest of any other length
    // would spoil the entry. erotStateFromJson refuses such lengths for the stored ones.
    std::copy(hash.begin(), hash.end(), e.begin() + 271);
    // Active means that this is the side the component booted from. With bpr[0x300] = 1 the entry
    // for side 1 gets 1 and the one for side 0 gets 0; an id without an entry counts as booted
    // from side 0.
    e[319] = valueOr(s.bpr, id, uint8_t{0}) == side;
    e[320] = 1; // passed the secure boot check
    e[321] = 1; // payload hash compared
    e[322] = 1; // and correct
    e[323] = 1; // BKC valid
    // Last, so that what a test set wins over every default above.
    if (const nlohmann::json* f = fieldsOf(s, id, side))
        applyFields(e, *f);
    return e;
}

// Entries [first, first + n) of a paged read; the next offset follows.
Bytes pageReply(uint8_t format, size_t first, size_t total, size_t perPage,
                bool overflow, const std::function<Bytes(size_t)>& entry)
{
    // With 24 entries and 10 to a page, first = 0 gives end = 10 and no last-page bit, first = 20
    // gives end = 24 and the bit. A first beyond the total yields no entries, just the header with
    // the last-page bit, so a reader that goes too far still stops.
    const size_t end = std::min(total, first + perPage);
    Bytes r{ok,
            static_cast<uint8_t>((end >= total ? lastPage : 0) |
                                 (overflow ? overflowed : 0)),
            0, 0, format};
    // The requester sends this offset back to get the next page. It has 16 bits, which the limit
    // of 20000 entries in the tracelog control stays within.
    put16(r, 2, static_cast<uint16_t>(end));
    for (size_t i = first; i < end; ++i)
    {
        const Bytes e = entry(i);
        r.insert(r.end(), e.begin(), e.end());
    }
    return r;
}

Bytes status(uint8_t s)
{
    return Bytes{s};
}

// The leading bytes, then tail, zero-padded to at least size bytes.  Sized
// once: growing a vector of one or two bytes makes GCC's bounds checks see
// copies past its end that never happen.
Bytes withTail(std::initializer_list<uint8_t> head, const Bytes& tail,
               size_t size = 0)
{
    // A reply with a fixed size keeps it when the tail is empty: {ok, 0} with no token and size
    // 636 gives two bytes and 634 zeros.
    Bytes r(std::max(head.size() + tail.size(), size), 0);
    std::copy(head.begin(), head.end(), r.begin());
    std::copy(tail.begin(), tail.end(), r.begin() + head.size());
    return r;
}

} // namespace

// Handlers call this after changing state_ and before they answer, so a change that was
// acknowledged is already written out.
void Erot::saveState()
{
    saveErotState(statePath_, state_);
}

// The body runs only for a request of exactly this length, header included, so it may index the
// request without further checks. It runs before this returns, which is why handlers may capture
// the request by reference.
Bytes Erot::fixedLength(const Bytes& request, size_t length,
                        const std::function<Bytes()>& then)
{
    return request.size() == length ? then() : status(badLength);
}

// Fills the table of vendor opcodes. The handlers hold a reference to state_ itself, so they see
// the new values when a control request assigns a whole new state to it.
void Erot::addRotCommands()
{
    auto& c = vendorCommands_;
    auto& s = state_;
    c[0x01] = [this, &s](const Bytes& q) {
        return fixedLength(q, 8, [&s] {
            return Bytes{ok, s.inUse, s.configured, s.updateOnReboot};
        });
    };
    c[0x02] = [this](const Bytes& q) { return imageVerify(q); };
    c[0x04] = [this, &s](const Bytes& q) {
        return fixedLength(q, 9, [this, &s, &q] {
            s.bootSuccesses++;
            // The boot is counted every time; a zero in the last byte also counts as a commit,
            // like opcode 0x0D.
            s.arbCommits += q[8] == 0;
            saveState();
            return status(ok);
        });
    };
    c[0x05] = [this, &s](const Bytes& q) {
        return fixedLength(q, 8, [&s] {
            std::vector<std::pair<uint16_t, uint8_t>> entries(s.bpr.begin(),
                                                              s.bpr.end());
            // A list set by a test replaces the map as a whole. Unlike the map it can repeat ids
            // or put them in any order, and it is sent just as it stands.
            if (s.bprEntries)
                entries = *s.bprEntries;
            Bytes r{ok, 1, static_cast<uint8_t>(entries.size())};
            for (const auto& [id, side] : entries)
            {
                r.insert(r.end(), {static_cast<uint8_t>(id),
                                   static_cast<uint8_t>(id >> 8), side});
            }
            return r;
        });
    };
    c[0x0F] = [this](const Bytes& q) { return componentInfo(q, 4); };
    c[0x0E] = [this](const Bytes& q) { return componentInfo(q, 3); };
    c[0x06] = [this](const Bytes& q) { return componentInfo(q, 2); };
    // Unlike opcode 0x05 this reply carries no count; the requester gets it from the length. Each
    // entry takes 6 bytes, so the 12 factory entries make 2 + 72 = 74.
    c[0x07] = [this, &s](const Bytes& q) {
        return fixedLength(q, 8, [&s] {
            Bytes r{ok, 1};
            std::vector<std::pair<uint16_t, uint32_t>> entries(s.bkc.begin(),
                                                               s.bkc.end());
            if (s.bkcEntries)
                entries = *s.bkcEntries;
            for (const auto& [id, version] : entries)
            {
                r.insert(r.end(), {static_cast<uint8_t>(id),
                                   static_cast<uint8_t>(id >> 8)});
                append32(r, version);
            }
            return r;
        });
    };
    c[0x08] = [this, &s](const Bytes& q) {
        return fixedLength(q, 8, [&s] {
            Bytes r{ok, 1};
            append32(r, s.securityMask);
            // Only whether a token is installed is told here; opcode 0x14 returns its bytes.
            r.push_back(!s.token.empty());
            append32(r, s.nvTokenSettings);
            return r;
        });
    };
    c[0x09] = [this, &s](const Bytes& q) {
        return fixedLength(q, 10, [this, &s, &q] {
            // A shift by 32 or more is undefined for a 32-bit value, so higher bit numbers are
            // refused before the shift.
            if (q[8] > 31)
                return status(badArgument);
            const uint32_t bit = 1u << q[8];
            // One bit changes and the others stay: bit 3 with value 0 turns a mask of 0x0F into
            // 0x07.
            s.securityMask =
                q[9] ? s.securityMask | bit : s.securityMask & ~bit;
            saveState();
            return status(ok);
        });
    };
    // The token is the 634 bytes from offset 9 on; byte 8 is not stored. The exact length is what
    // lets opcode 0x14 answer with a fixed size.
    c[0x0A] = [this, &s](const Bytes& q) {
        return fixedLength(q, 9 + 634, [this, &s, &q] {
            s.token.assign(q.begin() + 9, q.end());
            saveState();
            return status(ok);
        });
    };
    c[0x0B] = [this, &s](const Bytes& q) {
        return fixedLength(q, 8, [this, &s] {
            s.token.clear();
            saveState();
            return status(ok);
        });
    };
    // One handler under two opcodes. The identity is a digest of a constant text, so it is the
    // same for every instance and survives a state reset.
    c[0x0C] = c[0x17] = [this](const Bytes& q) {
        return fixedLength(q, 8, [] {
            Bytes r{ok};
            const Bytes id = digestOf("ubbsim eROT device identity");
            r.insert(r.end(), id.begin(), id.end());
            return r;
        });
    };
    c[0x0D] = [this, &s](const Bytes& q) {
        return fixedLength(q, 8, [this, &s] {
            s.arbCommits++;
            saveState();
            return status(ok);
        });
    };
    c[0x10] = [this, &s](const Bytes& q) {
        return fixedLength(q, 10, [this, &s, &q] {
            if (q[8] > 1)
                return status(badArgument);
            // Only the choice is recorded. The side in use stays until systemReset finds
            // updateOnReboot set and copies configured to inUse.
            s.configured = q[8];
            s.updateOnReboot = q[9] != 0;
            saveState();
            return status(ok);
        });
    };
    c[0x11] = [this](const Bytes& q) { return systemReset(q); };
    c[0x12] = [this, &s](const Bytes& q) {
        return fixedLength(q, 8, [&s] { return withTail({ok}, s.persist); });
    };
    // 8 header bytes and 16 of data, the same 16 that erotStateFromJson demands when the state is
    // read back.
    c[0x13] = [this, &s](const Bytes& q) {
        return fixedLength(q, 24, [this, &s, &q] {
            s.persist.assign(q.begin() + 8, q.end());
            saveState();
            return status(ok);
        });
    };
    c[0x14] = [this, &s](const Bytes& q) {
        return fixedLength(q, 8, [&s] {
            return withTail({ok, static_cast<uint8_t>(!s.token.empty())},
                            s.token, 2 + 634);
        });
    };
    c[0x15] = [this, &s](const Bytes& q) {
        return fixedLength(q, 8, [&s] { return Bytes{ok, s.autoArb}; });
    };
    c[0x16] = [this, &s](const Bytes& q) {
        return fixedLength(q, 9, [this, &s, &q] {
            s.autoArb = q[8] != 0;
            saveState();
            return status(ok);
        });
    };
    c[0x18] = [this, &s](const Bytes& q) {
        return fixedLength(q, 8, [&s] { return Bytes{ok, s.locked}; });
    };
    // Both opcodes share this handler and are told apart by the opcode byte at offset 7 of the
    // request: 0x1A locks, 0x19 unlocks.
    c[0x19] = c[0x1A] = [this, &s](const Bytes& q) {
        return fixedLength(q, 8, [this, &s, &q] {
            s.locked = q[7] == 0x1A;
            // Bit 30 of the security mask mirrors the lock, inverted. Both must change together,
            // since opcodes 0x18 and 0x08 report them separately: unlocking with a mask of 0
            // leaves 0x40000000.
            constexpr uint32_t unlockedState = 1u << 30;
            s.securityMask = s.locked ? s.securityMask & ~unlockedState
                                      : s.securityMask | unlockedState;
            saveState();
            return status(ok);
        });
    };
    c[0x1B] = [this, &s](const Bytes& q) {
        return fixedLength(q, 58, [this, &s, &q] {
            // A 1 in byte 9 stores the 48 bytes that follow; any other value removes the hash,
            // although the request must still have its full length.
            if (q[9] == 1)
                s.partnerKeyHash.assign(q.begin() + 10, q.end());
            else
                s.partnerKeyHash.clear();
            saveState();
            return status(ok);
        });
    };
    c[0x1C] = [this, &s](const Bytes& q) {
        return fixedLength(q, 9, [&s] {
            // Always 50 bytes. The second byte tells a missing hash, sent as zeros, from a stored
            // one.
            return withTail(
                {ok, static_cast<uint8_t>(!s.partnerKeyHash.empty())},
                s.partnerKeyHash, 2 + 48);
        });
    };
    c[0x20] = [this](const Bytes& q) { return certificateChain(q); };
    c[0x21] = [this, &s](const Bytes& q) {
        return fixedLength(q, 8, [&s] {
            return withTail({ok, 1}, s.keyRevokeBits);
        });
    };
    c[0x22] = [this, &s](const Bytes& q) {
        return fixedLength(q, 8, [&s] {
            return withTail({ok, 1}, s.svnRevokeBits);
        });
    };
    c[0x23] = [this, &s](const Bytes& q) {
        return fixedLength(q, 8, [&s] {
            Bytes r{ok};
            append32(r, s.resetReason);
            return r;
        });
    };
    // Replaces the reason that opcode 0x23 reports and also adds it to a history, so a test can
    // see values that a later reset overwrote.
    c[0x24] = [this, &s](const Bytes& q) {
        return fixedLength(q, 12, [this, &s, &q] {
            s.resetReason = le32(q, 8);
            s.reasonsSet.push_back(s.resetReason);
            saveState();
            return status(ok);
        });
    };
    c[0x30] = c[0x31] = [this](const Bytes& q) { return traceLog(q); };
    c[0x32] = [this, &s](const Bytes& q) {
        return fixedLength(q, 8, [&s] { return Bytes{ok, s.health, 0x00}; });
    };
    // Acknowledged without any effect on the state.
    c[0xF1] = [this](const Bytes& q) {
        return fixedLength(q, 12, [] { return status(ok); });
    };
}

// Accepted when the component id and the digest are those of the header.
Bytes Erot::imageVerify(const Bytes& q)
{
    // The first test guards the second: the header length is itself read from bytes 59 and 60. A
    // header of 482 bytes needs a request of exactly 543.
    if (q.size() < 61 || q.size() != 61u + le16(q, 59))
        return status(badLength);
    const size_t headerAt = 61;
    const size_t headerLength = le16(q, 59);
    // The digest compared below lies at 434 in the header and is 48 bytes long, so 482 is the
    // least that keeps both comparisons inside the request.
    if (headerLength < 482)
        return status(verifyRejected);
    const bool idMatches = le16(q, 9) == le16(q, headerAt + 10);
    const bool digestMatches =
        std::equal(q.begin() + 11, q.begin() + 59, q.begin() + headerAt + 434);
    return status(idMatches && digestMatches ? ok : verifyRejected);
}

Bytes Erot::systemReset(const Bytes& q)
{
    if (q.size() != 13)
        return status(badLength);
    // Both the guard word and the kind of reset must be right. The range check on the kind also
    // keeps the index into reasons below within its three entries. A refused request changes
    // nothing and is not recorded.
    if (le32(q, 8) != resetGuard_ || q[12] < 1 || q[12] > 3)
        return status(resetRefused);
    state_.resetRequests.push_back(q[12]);
    // A reboot of the eROT: a pending side switch takes effect, and the
    // components boot from the flash side now selected.
    if (state_.updateOnReboot)
    {
        // inUse comes first because bootFromSelectedSide copies it to every component. The pending
        // flag is cleared so that the next reset does not switch again.
        state_.inUse = state_.configured;
        state_.updateOnReboot = 0;
        bootFromSelectedSide();
    }
    static constexpr uint32_t reasons[] = {6, 2,
                                           4}; // watchdog, failover, factory
    // Kinds 1, 2 and 3 become reasons 6, 2 and 4, in place of any reason set through opcode 0x24.
    state_.resetReason = reasons[q[12] - 1];
    state_.resets++;
    // Saved before the SMC is restarted, so the notice that the restart writes never runs ahead of
    // the state on file.
    saveState();
    // Unless the SMC restarts (no answer then), the request returns: the
    // SMC goes on as if its reset were late.
    restartSmcAtReset();
    return status(ok);
}

Bytes Erot::componentInfo(const Bytes& q, uint8_t format)
{
    if (q.size() != 11)
        return status(badLength);
    // The shorter formats are the same entry cut off at the end: format 3 stops after the BKC byte
    // at 323, format 2 after the digest, before the active flag at 319.
    const size_t size = format == 4 ? 334 : format == 3 ? 324 : 319;
    std::vector<std::pair<uint16_t, uint8_t>> entries;
    // An explicit list of id and side pairs goes first, then a list of ids, then the built-in ids.
    // The last two give both sides of each id: 12 ids make 24 entries.
    if (state_.componentEntries)
        entries = *state_.componentEntries;
    else
        for (uint16_t id :
             state_.componentIds ? *state_.componentIds : erotComponents())
            entries.insert(entries.end(), {{id, 0}, {id, 1}});
    // The offset counts only when byte 8 is set; with 0 there the read starts over at the first
    // entry, whatever the offset says.
    const size_t first = q[8] ? le16(q, 9) : 0;
    return pageReply(format, first, entries.size(), componentPage_, false,
                     [this, &entries, size](size_t i) {
                         Bytes e = componentEntry(state_, entries[i].first,
                                                  entries[i].second);
                         e.resize(size);
                         return e;
                     });
}

Bytes Erot::traceLog(const Bytes& q)
{
    if (q.size() != 11)
        return status(badLength);
    const auto& log = state_.traceLog;
    const size_t first = q[8] ? le16(q, 9) : 0;
    return pageReply(2, first, log.size(), tracePage_, state_.traceOverflow,
                     [&log](size_t i) {
                         const ErotTraceEntry& t = log[i];
                         Bytes e(traceEntrySize, 0);
                         put32(e, 0, static_cast<uint32_t>(t.timestamp));
                         put32(e, 4, static_cast<uint32_t>(t.timestamp >> 32));
                         // A shorter identifier is padded with zeros, a longer one is cut to 4
                         // bytes.
                         for (size_t k = 0; k < 4 && k < t.identifier.size();
                              ++k)
                             e[8 + k] = static_cast<uint8_t>(t.identifier[k]);
                         put32(e, 12, t.data1);
                         put32(e, 16, t.data2);
                         e[20] = t.severity;
                         return e;
                     });
}

Bytes Erot::certificateChain(const Bytes& q)
{
    if (q.size() != 12)
        return status(badLength);
    const Bytes& chain = state_.certChain;
    if (chain.empty())
        return status(notAvailable);
    const size_t offset = le16(q, 8);
    const size_t room = le16(q, 10);
    // The smallest of the portion limit, the requester's room and what is left of the chain. With
    // 1000 bytes, offset 900, room 512 and a portion of 256, n is 100 and the remainder sent at
    // offset 3 is 0.
    const size_t n = std::min(
        {certPortion_, room, chain.size() - std::min(offset, chain.size())});
    Bytes r{ok, 0, 0, 0, 0};
    put16(r, 1, static_cast<uint16_t>(n));
    put16(r, 3, static_cast<uint16_t>(chain.size() - offset - n));
    r.insert(r.end(), chain.begin() + static_cast<long>(offset),
             chain.begin() + static_cast<long>(offset + n));
    return r;
}

// Control requests of the command set (see MODELS.md); nullopt when the
// request is not one of them.
std::optional<std::string> Erot::rotControl(const std::vector<std::string>& a)
{
    const std::string op = a.size() > 1 ? a[1] : "";
    const std::string what = a.size() > 2 ? a[2] : "";
    // Counts go back to zero with the state, while queued replies and page sizes stay as they were
    // set.
    if (op == "state" && what == "reset")
    {
        state_ = erotFactoryState();
        counts_.clear();
        saveState();
        return "";
    }
    if (op == "smcfpga" && (what == "active" || what == "inactive") &&
        a.size() > 3)
    {
        // A programmed SMC FPGA side: its digest becomes the image's.
        const bool activeB =
            valueOr(state_.bpr, uint16_t{0x300}, uint8_t{0}) != 0;
        // Going through JSON has the hex text checked for its 48 bytes. A bad digest throws before
        // state_ is assigned, so the old state stays.
        nlohmann::json j = toJson(state_);
        // Index 1 is side B. "active" with B active and "inactive" with A active both pick 1, the
        // other two cases pick 0.
        j["smc_fpga_hash"][(what == "active") == activeB ? 1 : 0] = a[3];
        state_ = erotStateFromJson(j);
        saveState();
        return "";
    }
    if (op == "state" && what == "set" && a.size() > 4)
    {
        nlohmann::json j = toJson(state_);
        // The request was split at spaces, so JSON text that contains them is joined again before
        // it is parsed.
        std::string value = a[4];
        for (size_t i = 5; i < a.size(); ++i)
            value += " " + a[i];
        j[a[3]] = nlohmann::json::parse(value);
        // Maps start from the factory values here: setting bpr to {"0x300": 1} puts every other
        // built-in id back to side 0. Keys that erotStateFromJson does not know have no effect.
        state_ = erotStateFromJson(j);
        saveState();
        return "";
    }
    if (op == "state" && (what.empty() || what == "get"))
    {
        nlohmann::json j = toJson(state_);
        j.erase("token"); // a secret, even here
        j.erase("cert_chain");
        j.erase("trace_log");
        j["token_present"] = !state_.token.empty();
        return j.dump();
    }
    if (op == "certs" && what == "clear")
    {
        state_.certChain.clear();
        saveState();
        return "";
    }
    if (op == "certs" && !what.empty())
    {
        std::ifstream in(what, std::ios::binary);
        if (!in)
            throw std::runtime_error("cannot read " + what);
        const Bytes der{std::istreambuf_iterator<char>(in),
                        std::istreambuf_iterator<char>()};
        // 52 is the size of the prefix that erotChainObject adds, which leaves 6092 bytes for the
        // certificates.
        if (der.size() + 52 > 6144)
            throw std::runtime_error("chain too long");
        state_.certChain = erotChainObject(der);
        saveState();
        return "";
    }
    if (op == "tracelog" && !what.empty())
    {
        const auto n = parseNumber(what);
        const auto severity = a.size() > 3 ? parseNumber(a[3]) : 5u;
        if (!n || *n > 20000 || !severity || *severity > 0xFF)
            throw std::runtime_error("tracelog N [SEVERITY] [OVERFLOW]");
        state_.traceLog.clear();
        for (unsigned i = 0; i < *n; ++i)
        {
            // Identifiers run from E100 to E999 and then start again, so each fills the 4-byte
            // field of a trace entry exactly.
            std::string id = "E";
            id += std::to_string(100 + i % 900);
            state_.traceLog.push_back({1000ull * (i + 1), id, i, ~i,
                                       static_cast<uint8_t>(*severity)});
        }
        state_.traceOverflow = a.size() > 4 && a[4] == "1";
        saveState();
        return "";
    }
    if (op == "reply" && what == "clear")
    {
        canned_.clear();
        return "";
    }
    if (op == "reply" && !what.empty())
    {
        // reply OPCODE BYTE...: the next request of OPCODE gets these bytes
        // after the header (status first); several queue up in order.
        // reply OPCODE pass: that request is answered as usual.
        const auto code = parseNumber(what);
        if (!code || *code > 0xFF)
            throw std::runtime_error("reply OPCODE BYTE...|pass | clear");
        if (a.size() == 4 && a[3] == "pass")
        {
            // "pass" queues an entry without a value, which keeps its place in the order; a reply
            // with no bytes listed queues an empty message instead.
            canned_[static_cast<uint8_t>(*code)].push_back(std::nullopt);
            return "";
        }
        Bytes data;
        for (size_t i = 3; i < a.size(); ++i)
        {
            const auto v = parseNumber(a[i]);
            if (!v || *v > 0xFF)
                throw std::runtime_error("bad byte " + a[i]);
            data.push_back(static_cast<uint8_t>(*v));
        }
        canned_[static_cast<uint8_t>(*code)].push_back(std::move(data));
        return "";
    }
    if (op == "count" && !what.empty())
    {
        const auto code = parseNumber(what);
        if (!code || *code > 0xFF)
            throw std::runtime_error("count OPCODE");
        // An opcode that was never requested gives 0.
        return std::to_string(counts_[static_cast<uint8_t>(*code)]);
    }
    if (op == "page" && a.size() > 3)
    {
        const auto n = parseNumber(a[3]);
        // A page of 0 would return the offset it was asked for, and a reader would never get to
        // the end.
        if (!n || *n == 0 || *n > 4000)
            throw std::runtime_error("page components|trace|certs N");
        (what == "components" ? componentPage_
         : what == "trace"    ? tracePage_
                              : certPortion_) = *n;
        return "";
    }
    return std::nullopt;
}

} // namespace ubbsim
