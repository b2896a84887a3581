// The conversions of the sideband library's out-values on arbitrary input:
// UUID bytes always become a string D-Bus carries, the bit fields stay in
// their ranges, temperatures never overflow, a counter that went back never
// gives a card power, and the model keys need their spaces.

#include "../conversions.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

using namespace gpumetricd;

// Aborting makes a broken property a crash the fuzzer can see, in builds with NDEBUG too.
void check(bool condition)
{
    if (!condition)
    {
        std::abort();
    }
}

// Well-formed UTF-8 by the byte ranges of each sequence length, written
// apart from the daemon's decoder; D-Bus also refuses the non-characters.
bool wellFormed(const std::string& s)
{
    size_t i = 0;
    // A position past the end counts as out of range, so a truncated sequence fails without being
    // read.
    auto in = [&s](size_t at, unsigned lo, unsigned hi) {
        if (at >= s.size())
        {
            return false;
        }
        const auto b = static_cast<unsigned char>(s[at]);
        return b >= lo && b <= hi;
    };
    while (i < s.size())
    {
        const auto b = static_cast<unsigned char>(s[i]);
        uint32_t c = 0;
        // Stays 0 unless a branch accepts the whole sequence, so it is both the length and the
        // verdict.
        size_t n = 0;
        // The narrowed second-byte ranges do the work of code point checks: E0 needs A0 or more
        // (no overlong form), ED at most 9F (no surrogates), F4 at most 8F (nothing above
        // 0x10FFFF).
        if (b >= 0x01 && b <= 0x7F)
        {
            c = b;
            n = 1;
        }
        else if (b >= 0xC2 && b <= 0xDF && in(i + 1, 0x80, 0xBF))
        {
            n = 2;
        }
        else if ((b == 0xE0 && in(i + 1, 0xA0, 0xBF)) ||
                 (((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) &&
                  in(i + 1, 0x80, 0xBF)) ||
                 (b == 0xED && in(i + 1, 0x80, 0x9F)))
        {
            n = in(i + 2, 0x80, 0xBF) ? 3 : 0;
        }
        else if ((b == 0xF0 && in(i + 1, 0x90, 0xBF)) ||
                 (b >= 0xF1 && b <= 0xF3 && in(i + 1, 0x80, 0xBF)) ||
                 (b == 0xF4 && in(i + 1, 0x80, 0x8F)))
        {
            n = in(i + 2, 0x80, 0xBF) && in(i + 3, 0x80, 0xBF) ? 4 : 0;
        }
        if (n == 0)
        {
            return false;
        }
        if (n > 1)
        {
            // The shift leaves the lead byte's payload bits: 0x1F for two bytes, 0x0F for three,
            // 0x07 for four.
            c = b & (0xFFU >> (n + 1));
            for (size_t k = 1; k < n; ++k)
            {
                c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3FU);
            }
        }
        if ((c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE)
        {
            return false;
        }
        i += n;
    }
    return true;
}

void uuid(const uint8_t* data, size_t size)
{
    char buffer[uuidBufferSize] = {};
    // Input beyond the buffer is dropped and a shorter one is zero-filled. Sixty-four bytes
    // without a NUL exercise the scan that must stop at the size.
    std::memcpy(buffer, data, std::min(size, sizeof buffer));
    const std::string text = uuidText(buffer, sizeof buffer);
    check(text.size() <= sizeof buffer);
    check(wellFormed(text));
    check(isBusString(text));
    const std::string raw(buffer, strnlen(buffer, sizeof buffer));
    // Equal lengths let the loop below compare byte by byte, where each byte is either kept or
    // turned into '?'.
    check(text.size() == raw.size());
    if (wellFormed(raw))
    {
        check(text == raw);
    }
    for (size_t i = 0; i < raw.size(); ++i)
    {
        check(text[i] == raw[i] || text[i] == '?');
    }
}

// Reads big-endian and advances the caller's pointer and size. Short input gives fewer bytes: 01
// 02 with four requested yields 0x0102, and empty input yields 0.
uint64_t word(const uint8_t*& data, size_t& size, size_t bytes)
{
    uint64_t v = 0;
    for (size_t i = 0; i < bytes && size > 0; ++i, ++data, --size)
    {
        v = (v << 8) | *data;
    }
    return v;
}

void fields(const uint8_t* data, size_t size)
{
    const auto w = static_cast<uint32_t>(word(data, size, 4));
    const DfPstateClocks c = decodeDfPstate(w);
    check(c.memoryClock == static_cast<int32_t>(w & 0xFFFF));
    check(c.fabricClock >= 0 && c.fabricClock <= 0xFFF);
    // Halving by division matches the decoder's shift because the memory clock is never negative.
    check(c.uclk == ((w >> 28) & 1 ? c.memoryClock / 2 : c.memoryClock));
    const int32_t lanes = laneCount(static_cast<uint8_t>(w));
    const unsigned code = w & 0x0F;
    check(code == 1 || code == 2 || code == 4 || code == 8
              ? lanes == static_cast<int32_t>(2 * code)
              : lanes == -2);

    float t = 0;
    // The same word is reused as float bits, which reaches NaN, infinities and huge values that
    // plain numbers would seldom hit.
    std::memcpy(&t, &w, sizeof t);
    const int32_t milli = milliDegrees(t);
    const float product = t * 1000.0F;
    if (std::isnan(product))
    {
        check(milli == 0);
    }
    else if (product >= 2147483647.0F)
    {
        // As a float, 2147483647 rounds up to 2147483648, and the next lower float is 2147483520,
        // so this boundary agrees with the double comparison in truncateToInt32 and keeps the cast
        // below defined.
        check(milli == INT32_MAX);
    }
    else if (product <= -2147483648.0F)
    {
        check(milli == INT32_MIN);
    }
    else
    {
        check(milli == static_cast<int32_t>(std::trunc(product)));
    }
}

void energy(const uint8_t* data, size_t size)
{
    OamPowerRecord record;
    while (size > 0)
    {
        // The width of 1 to 8 bytes follows from what is left, so values jump in magnitude and go
        // backwards often. At least one byte is consumed per round, which ends the loop.
        const uint64_t e = word(data, size, 1 + (size % 8));
        const uint64_t t = word(data, size, 1 + (size % 8));
        const OamPowerRecord before = record;
        addEnergyReading(record, e, t);
        check(record.valid);
        if (before.valid && (e < before.prevEnergy || t < before.prevTimestamp))
        {
            check(record.cardPower == -2);
        }
        if (before.valid && t == before.prevTimestamp && e >= before.prevEnergy)
        {
            // A repeated timestamp must leave the record as it was, keeping the earlier power.
            check(record.cardPower == before.cardPower);
            check(record.prevEnergy == before.prevEnergy);
        }
        else
        {
            check(record.prevEnergy == e && record.prevTimestamp == t);
        }
    }
}

void model(const uint8_t* data, size_t size)
{
    const std::string name(reinterpret_cast<const char*>(data), size);
    const char* const keys[] = {" QZ700X ", " QZ700XHF ", " QZ708X ",
                                " QZ725 ",  " QZ725DLC ", " QZ725X ",
                                " QZ750 ",  " QZ755 ",    " QZ758 "};
    // Parallel to keys and in the same order as the daemon's table. Order matters when several
    // keys occur: " QZ725 QZ750 " must give 5.
    const int ids[] = {1, 3, 2, 5, 6, 4, 7, 8, 9};
    int expected = 0;
    for (size_t i = 0; i < 9 && expected == 0; ++i)
    {
        if (name.find(keys[i]) != std::string::npos)
        {
            expected = ids[i];
        }
    }
    check(modelFromProductName(name) == expected);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The selector byte below needs at least one byte of input.
    if (size == 0)
    {
        return 0;
    }
    // The first byte picks the target and the rest is its input: 6 % 4 = 2 runs the energy check.
    // The rest may be empty.
    const uint8_t which = data[0] % 4;
    ++data;
    --size;
    switch (which)
    {
        case 0:
            uuid(data, size);
            break;
        case 1:
            fields(data, size);
            break;
        case 2:
            energy(data, size);
            break;
        default:
            model(data, size);
            break;
    }
    return 0;
}
