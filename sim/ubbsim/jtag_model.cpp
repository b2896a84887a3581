/*
 * Models two devices as process-wide objects, each behind its own mutex and each reached from two
 * sides. The ioctl entry points act on a client's call and move bulk data through the PeerMemory
 * callbacks, while the text requests script what those calls will see: queued TDO, identity words,
 * faults or a whole KCS snapshot. A JTAG scan goes from jtagIoctl to xfer, which checks it,
 * fetches TDI, asks chainTdo for the answer and copies that back over the same client buffer. The
 * helpers take no lock, so their callers must already hold it.
 */
#include "jtag_model.hpp"

#include "parse.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>

namespace ubbsim
{

namespace
{

// The controller's requests (type 0xB2).
constexpr unsigned reqState = 0x4004B200;
constexpr unsigned reqFreqSet = 0x4004B201;
constexpr unsigned reqFreqGet = 0x8004B202;
// The number carries the payload size in its upper half, as Linux ioctl numbers do: 0xC018 means
// read and write with 0x18 = 24 bytes, which is the size asserted for Xfer below.
constexpr unsigned reqXfer = 0xC018B203;
constexpr unsigned reqStatus = 0xC004B204;
constexpr unsigned reqMode = 0x4008B205;
constexpr unsigned reqPulse = 0x4004B207;
constexpr size_t maxXferBytes = 4u << 20;

// Must match the client's binary layout, since xfer copies it straight from the payload. The
// compiler puts four padding bytes between length and tdio, so tdio starts at offset 16.
struct Xfer
{
    uint8_t type;
    uint8_t direction;
    uint8_t from;
    uint8_t endState;
    uint32_t reserved;
    uint32_t length;
    // A client address held as an integer; it is reached through PeerMemory and never dereferenced
    // here.
    uint64_t tdio;
};
static_assert(sizeof(Xfer) == 24);

// Switches stay on until "fault clear" and add up. The state switch also fails status requests,
// and freqZero lets a frequency read succeed with the answer 0.
struct JtagFaults
{
    bool xfer = false;
    bool state = false;
    bool freqRead = false;
    bool freqZero = false;
    bool mode = false;
};

struct Jtag
{
    std::mutex lock;
    int tap = 0;
    uint32_t hz = 0;
    uint32_t mode = 0;
    uint64_t pulses = 0;
    unsigned bypass = 1;
    uint32_t idLow = 0x1B2C3D4F;
    uint32_t idHigh = 0x0A1B2C3D;
    // Set by a state request and used up by the next scan of either type.
    bool idcodeNext = false; // the first DR read after a reset
    std::deque<std::vector<uint8_t>> tdoQueue;
    std::vector<std::string> log;
    JtagFaults faults;
};

// Built on first use and kept until exit; callers lock its mutex before touching the other fields.
Jtag& jtag()
{
    static Jtag j;
    return j;
}

// Empty input gives "-", so a zero-bit scan still has a visible value after "tdi=" and "tdo=" in
// the log.
std::string hex(const uint8_t* p, size_t n)
{
    std::string s;
    s.reserve(2 * n);
    for (size_t i = 0; i < n; ++i)
    {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", p[i]);
        s += two;
    }
    return s.empty() ? "-" : s;
}

// Empty text succeeds with no bytes. On failure out may hold the bytes decoded so far, so callers
// decode into a temporary.
bool unhex(const std::string& text, std::vector<uint8_t>& out)
{
    if (text.size() % 2 != 0)
    {
        return false;
    }
    out.clear();
    for (size_t i = 0; i < text.size(); i += 2)
    {
        unsigned v = 0;
        // The digit tests are needed because sscanf skips leading blanks and takes a sign: " f" or
        // "+f" would otherwise pass as one byte.
        if (std::sscanf(text.substr(i, 2).c_str(), "%2x", &v) != 1 ||
            !std::isxdigit(static_cast<unsigned char>(text[i])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 1])))
        {
            return false;
        }
        out.push_back(static_cast<uint8_t>(v));
    }
    return true;
}

// Bits count from the low end of each byte, so bit 9 is bit 1 of byte 1. The index is not checked
// and must lie inside the vector.
bool bitAt(const std::vector<uint8_t>& b, size_t i)
{
    return (b[i / 8] >> (i % 8) & 1) != 0;
}

// TDO of one scan through the chain.
std::vector<uint8_t> chainTdo(Jtag& j, const Xfer& x,
                              const std::vector<uint8_t>& tdi)
{
    std::vector<uint8_t> tdo(tdi.size(), 0);
    // The identity goes ahead of queued patterns, which stay queued for later scans. Its bytes run
    // low word first, low byte first, so a 32-bit scan returns idLow alone.
    if (x.type == 1 && j.idcodeNext)
    {
        const uint8_t id[8] = {static_cast<uint8_t>(j.idLow),
                               static_cast<uint8_t>(j.idLow >> 8),
                               static_cast<uint8_t>(j.idLow >> 16),
                               static_cast<uint8_t>(j.idLow >> 24),
                               static_cast<uint8_t>(j.idHigh),
                               static_cast<uint8_t>(j.idHigh >> 8),
                               static_cast<uint8_t>(j.idHigh >> 16),
                               static_cast<uint8_t>(j.idHigh >> 24)};
        std::copy_n(id, std::min<size_t>(8, tdo.size()), tdo.begin());
    }
    else if (!j.tdoQueue.empty())
    {
        // One pattern serves one scan: a short one is followed by zeros, and the excess of a long
        // one is dropped with it.
        const auto& p = j.tdoQueue.front();
        std::copy_n(p.begin(), std::min(p.size(), tdo.size()), tdo.begin());
        j.tdoQueue.pop_front();
    }
    else
    {
        // Moves TDI up by the bypass count. With bypass 1 and 8 bits of TDI 0x81, bit 0 lands in
        // bit 1 and bit 7 falls off the end, giving 0x02. The first bypass bits read 0, and so
        // does the whole scan when it is no longer than the bypass.
        for (size_t i = j.bypass; i < x.length; ++i)
        {
            if (bitAt(tdi, i - j.bypass))
            {
                tdo[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
            }
        }
    }
    // Cleared whichever branch ran, so a type 0 scan straight after a reset also uses up the
    // identity.
    j.idcodeNext = false;
    return tdo;
}

int xfer(Jtag& j, void* data, const PeerMemory& peer)
{
    Xfer x{};
    std::memcpy(&x, data, sizeof x);
    // Rounds bits up to bytes, so 9 bits take 2. Widening before the addition keeps a length near
    // the 32-bit limit from wrapping to a small size that would pass the check below.
    const size_t n = (static_cast<size_t>(x.length) + 7) / 8;
    char head[96];
    std::snprintf(head, sizeof head,
                  "xfer type=%u dir=%u from=%u end=%u bits=%u", x.type,
                  x.direction, x.from, x.endState, x.length);
    if (j.faults.xfer || n > maxXferBytes || x.type > 1 ||
        (x.direction != 1 && x.direction != 3))
    {
        j.log.push_back(std::string(head) + " !eio");
        return -EIO;
    }
    std::vector<uint8_t> tdi(n, 0);
    void* buffer = reinterpret_cast<void*>(static_cast<uintptr_t>(x.tdio));
    // The buffer is fetched for both directions, so a read-only scan also needs readable client
    // memory. A zero-bit scan skips both copies and can carry any address.
    if (n > 0 && peer.read(tdi.data(), buffer, n) != 0)
    {
        j.log.push_back(std::string(head) + " !efault");
        return -EFAULT;
    }
    if (x.direction == 1)
    {
        // Done before chainTdo and the log line, so both see zeros instead of the client's old
        // buffer contents.
        std::fill(tdi.begin(), tdi.end(), 0); // a read drives no TDI
    }
    const std::vector<uint8_t> tdo = chainTdo(j, x, tdi);
    if (n > 0 && peer.write(buffer, tdo.data(), n) != 0)
    {
        return -EFAULT;
    }
    j.tap = x.endState;
    j.log.push_back(std::string(head) + " tdi=" + hex(tdi.data(), n) +
                    " tdo=" + hex(tdo.data(), n));
    return 0;
}

} // namespace

void setJtagIdcode(uint32_t low, uint32_t high)
{
    // Held over both assignments so that a scan cannot see one old and one new word.
    std::lock_guard guard(jtag().lock);
    jtag().idLow = low;
    jtag().idHigh = high;
}

// The lock is held for the whole call, client memory copies included, so requests are handled one
// at a time. For the known requests data must point to a payload of the size coded in the number.
int jtagIoctl(unsigned cmd, void* /*arg*/, void* data, const PeerMemory& peer)
{
    Jtag& j = jtag();
    std::lock_guard guard(j.lock);
    uint32_t word = 0;
    if (data != nullptr)
    {
        // Frequency set and pulse use this word as their argument; the larger payloads are copied
        // again in full by their own cases.
        std::memcpy(&word, data, sizeof word);
    }
    char line[96];
    switch (cmd)
    {
        case reqState:
        {
            uint8_t s[4];
            std::memcpy(s, data, sizeof s);
            std::snprintf(line, sizeof line,
                          "state reset=%u from=%u end=%u tck=%u%s", s[0], s[1],
                          s[2], s[3], j.faults.state ? " !eio" : "");
            j.log.push_back(line);
            // The request is logged by now, but a failing one leaves the pulse count, TAP state
            // and identity flag as they were.
            if (j.faults.state)
            {
                return -EIO;
            }
            j.pulses += s[3];
            // A reset wins over the requested end state. Payload {1, 0, 4, 5} adds 5 pulses,
            // leaves the TAP in state 0 and arms the identity; {0, 0, 4, 5} ends in state 4 with
            // the identity not armed.
            j.tap = s[0] != 0 ? 0 : s[2];
            j.idcodeNext = s[0] != 0 || s[2] == 0;
            return 0;
        }
        case reqStatus:
            j.log.push_back(j.faults.state ? "status !eio" : "status");
            if (j.faults.state)
            {
                return -EIO;
            }
            word = static_cast<uint32_t>(j.tap);
            std::memcpy(data, &word, sizeof word);
            return 0;
        case reqFreqSet:
            j.hz = word;
            j.log.push_back("freq set " + std::to_string(word));
            return 0;
        case reqFreqGet:
            j.log.push_back(j.faults.freqRead ? "freq get !eio" : "freq get");
            if (j.faults.freqRead)
            {
                return -EIO;
            }
            // The stored frequency survives the fault, so reads show it again after "fault clear".
            word = j.faults.freqZero ? 0 : j.hz;
            std::memcpy(data, &word, sizeof word);
            return 0;
        case reqMode:
        {
            uint32_t m[2];
            std::memcpy(m, data, sizeof m);
            std::snprintf(line, sizeof line, "mode feature=%u mode=%u%s", m[0],
                          m[1], j.faults.mode ? " !eio" : "");
            j.log.push_back(line);
            if (j.faults.mode)
            {
                return -EIO;
            }
            // The feature word is logged but not stored.
            j.mode = m[1];
            return 0;
        }
        case reqPulse:
            j.pulses += word;
            j.log.push_back("pulse " + std::to_string(word));
            return 0;
        case reqXfer:
            // xfer works under the lock taken above; locking again there would deadlock, as
            // std::mutex is not recursive.
            return xfer(j, data, peer);
        default:
            return -ENOTTY;
    }
}

std::string jtagModelRequest(const std::vector<std::string>& a)
{
    Jtag& j = jtag();
    std::lock_guard guard(j.lock);
    // Words are counted from the request name in a[0]. A known operation with the wrong number of
    // words matches no branch and ends in the usage text.
    const std::string op = a.size() > 1 ? a[1] : "";
    if (op == "state" && a.size() == 2)
    {
        return "ok tap=" + std::to_string(j.tap) +
               " freq=" + std::to_string(j.hz) +
               " mode=" + std::to_string(j.mode) +
               " pulses=" + std::to_string(j.pulses) +
               " bypass=" + std::to_string(j.bypass);
    }
    if (op == "log" && a.size() == 2)
    {
        std::string out = "ok";
        for (size_t i = 0; i < j.log.size(); ++i)
        {
            out += (i == 0 ? " " : " | ") + j.log[i];
        }
        return out;
    }
    if (op == "clear" && a.size() == 2)
    {
        // Resets what a test run gathers or queues; TAP state, frequency, mode, bypass, identity
        // and faults are kept.
        j.log.clear();
        j.pulses = 0;
        j.tdoQueue.clear();
        return "ok";
    }
    if (op == "idcode" && a.size() == 4)
    {
        const auto low = parseNumber(a[2]);
        const auto high = parseNumber(a[3]);
        if (!low || !high)
        {
            return "error jtag idcode LOW HIGH";
        }
        j.idLow = *low;
        j.idHigh = *high;
        return "ok";
    }
    if (op == "bypass" && a.size() == 3)
    {
        const auto bits = parseNumber(a[2]);
        if (!bits || *bits > 64)
        {
            return "error jtag bypass 0..64";
        }
        j.bypass = *bits;
        return "ok";
    }
    // Must come before the general tdo branch, which would try to decode "clear" as hex and refuse
    // it.
    if (op == "tdo" && a.size() == 3 && a[2] == "clear")
    {
        j.tdoQueue.clear();
        return "ok";
    }
    if (op == "tdo" && a.size() >= 3)
    {
        // Collected apart first, so one bad word leaves the queue untouched. Accepted patterns go
        // behind those still waiting.
        std::deque<std::vector<uint8_t>> patterns;
        for (size_t i = 2; i < a.size(); ++i)
        {
            std::vector<uint8_t> p;
            if (!unhex(a[i], p))
            {
                return "error bad hex " + a[i];
            }
            patterns.push_back(std::move(p));
        }
        j.tdoQueue.insert(j.tdoQueue.end(), patterns.begin(), patterns.end());
        return "ok";
    }
    if (op == "fault" && a.size() == 3)
    {
        const std::string& kind = a[2];
        if (kind == "clear")
            j.faults = JtagFaults{};
        else if (kind == "xfer")
            j.faults.xfer = true;
        else if (kind == "state")
            j.faults.state = true;
        else if (kind == "freq-read")
            j.faults.freqRead = true;
        else if (kind == "freq-zero")
            j.faults.freqZero = true;
        else if (kind == "mode")
            j.faults.mode = true;
        else
            return "error jtag fault xfer|state|freq-read|freq-zero|mode|clear";
        return "ok";
    }
    return "error jtag missing|present|state|log|clear|idcode LOW HIGH|bypass "
           "N|tdo HEX...|tdo clear|fault KIND";
}

namespace
{

constexpr unsigned reqKcsSnapshot = 0x1556;
// Room for a two-byte count, 1024 records of 10 bytes up to offset 10242, two bytes left zero,
// then 4096 code bytes from 10244 to the end.
constexpr size_t kcsSize = 14340;

struct Kcs
{
    std::mutex lock;
    bool present = true;
    std::vector<uint8_t> snapshot = std::vector<uint8_t>(kcsSize, 0);
};

Kcs& kcs()
{
    static Kcs k;
    return k;
}

// Stores in host byte order and keeps the low 16 bits, so 70000 becomes 4464. The caller must make
// sure that both bytes fit.
void putU16(std::vector<uint8_t>& b, size_t at, unsigned v)
{
    const uint16_t w = static_cast<uint16_t>(v);
    std::memcpy(b.data() + at, &w, sizeof w);
}

// "END:T1:T2 ... codes HEX..." into the device's layout.
std::string buildSnapshot(const std::vector<std::string>& a,
                          std::vector<uint8_t>& out)
{
    out.assign(kcsSize, 0);
    size_t i = 2;
    unsigned records = 0;
    for (; i < a.size() && a[i] != "codes"; ++i, ++records)
    {
        unsigned end = 0, t1 = 0, t2 = 0;
        char tail = 0;
        // The trailing %c catches leftovers: "1:2:3" converts three fields, while "1:2:3x"
        // converts four and is refused.
        if (std::sscanf(a[i].c_str(), "%u:%u:%u%c", &end, &t1, &t2, &tail) !=
                3 ||
            records >= 1024)
        {
            return "error bad record " + a[i];
        }
        // Record 1 starts at 12, with its end value at 14 and the two times at 18 and 20. The
        // bytes between stay zero from the assign above.
        const size_t at = 2 + 10 * static_cast<size_t>(records);
        putU16(out, at + 2, end);
        putU16(out, at + 6, t1);
        putU16(out, at + 8, t2);
    }
    putU16(out, 0, records);
    size_t code = 0;
    // Steps over the word "codes"; without that word i is already at the end and the loop does not
    // run. Several hex words join into one run, limited to 4096 bytes in total.
    for (++i; i < a.size(); ++i)
    {
        std::vector<uint8_t> bytes;
        if (!unhex(a[i], bytes) || code + bytes.size() > 4096)
        {
            return "error bad codes " + a[i];
        }
        std::copy(bytes.begin(), bytes.end(), out.begin() + 10244 + code);
        code += bytes.size();
    }
    return "ok";
}

} // namespace

bool kcsPresent()
{
    std::lock_guard guard(kcs().lock);
    return kcs().present;
}

// Presence is not tested here; kcsPresent reports it separately. The lock keeps the snapshot from
// being replaced during the copy.
int kcsIoctl(unsigned cmd, void* arg, const PeerMemory& peer)
{
    if (cmd != reqKcsSnapshot)
    {
        return -ENOTTY;
    }
    std::lock_guard guard(kcs().lock);
    return peer.write(arg, kcs().snapshot.data(), kcsSize);
}

std::string kcsRequest(const std::vector<std::string>& a)
{
    Kcs& k = kcs();
    std::lock_guard guard(k.lock);
    const std::string op = a.size() > 1 ? a[1] : "";
    if ((op == "missing" || op == "present") && a.size() == 2)
    {
        k.present = op == "present";
        return "ok";
    }
    if (op == "snapshot")
    {
        // Built in a scratch vector, so a refused request leaves the served snapshot as it was.
        std::vector<uint8_t> s;
        std::string result = buildSnapshot(a, s);
        if (result == "ok")
        {
            k.snapshot = std::move(s);
        }
        return result;
    }
    if (op == "raw" && a.size() == 3)
    {
        std::vector<uint8_t> bytes;
        if (!unhex(a[2], bytes) || bytes.size() > kcsSize)
        {
            return "error bad hex";
        }
        // Short input is padded with zeros because kcsIoctl copies kcsSize bytes whatever was
        // given.
        bytes.resize(kcsSize, 0);
        k.snapshot = std::move(bytes);
        return "ok";
    }
    return "error kcs snapshot END:T1:T2 ... codes HEX... | raw HEX | "
           "missing | present";
}

void debugFaultsInEffect(std::vector<std::string>& out)
{
    {
        // The inner block drops the JTAG lock before the KCS lock is taken, so the two are never
        // held together and no lock order arises. The kind names must match those jtagModelRequest
        // accepts.
        Jtag& j = jtag();
        std::lock_guard guard(j.lock);
        const std::pair<bool, const char*> kinds[] = {
            {j.faults.xfer, "xfer"},          {j.faults.state, "state"},
            {j.faults.freqRead, "freq-read"}, {j.faults.freqZero, "freq-zero"},
            {j.faults.mode, "mode"},
        };
        for (const auto& [on, kind] : kinds)
        {
            if (on)
            {
                out.push_back(std::string("jtag fault ") + kind);
            }
        }
    }
    std::lock_guard guard(kcs().lock);
    if (!kcs().present)
    {
        out.push_back("kcs missing");
    }
}

} // namespace ubbsim
