/*
 * Turns raw readings and names into values that metric cells and D-Bus strings can hold. Numeric
 * results that may exceed int32 pass through one saturating truncation, and unknown codes become
 * the not-available value. Text is walked one UTF-8 sequence at a time by a shared decoder, which
 * serves both the repairing and the checking function. Only the energy conversion carries state,
 * in a record the caller keeps between readings.
 */
#include "conversions.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <utility>

namespace gpumetricd
{

int32_t truncateToInt32(double value)
{
    // NaN fails both comparisons below and would reach the undefined cast, so it is handled first.
    if (std::isnan(value))
    {
        return 0;
    }
    if (value >= 2147483647.0)
    {
        return std::numeric_limits<int32_t>::max();
    }
    if (value <= -2147483648.0)
    {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(value);
}

int32_t milliDegrees(float temperature)
{
    const float product = temperature * 1000.0F;
    return truncateToInt32(static_cast<double>(product));
}

// For example, 0x17080384 gives memory 0x384 = 900, fabric 0x708 = 1800 and, with bit 28 set, a
// UCLK of 450.
DfPstateClocks decodeDfPstate(uint32_t word)
{
    const auto memory = static_cast<int32_t>(word & 0xFFFFU);
    const auto fabric = static_cast<int32_t>((word >> 16) & 0xFFFU);
    const bool halfUclk = (word & (1U << 28)) != 0;
    return {fabric, memory, halfUclk ? memory >> 1 : memory};
}

int32_t laneCount(uint8_t widthCode)
{
    switch (widthCode & 0x0F)
    {
        case 1:
            return 2;
        case 2:
            return 4;
        case 4:
            return 8;
        case 8:
            return 16;
        default:
            return i32NotAvailable;
    }
}

namespace
{

bool validCodePoint(uint32_t c)
{
    // The masks reject the surrogates D800-DFFF and the last two code points of every plane, such
    // as 0x1FFFE.
    return c < 0x110000 && (c & 0xFFFFF800U) != 0xD800 &&
           !(c >= 0xFDD0 && c <= 0xFDEF) && (c & 0xFFFEU) != 0xFFFE;
}

// The length of the valid UTF-8 sequence at text[at], or 0.
size_t sequenceLength(const std::string& text, size_t at)
{
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead == 0)
    {
        return 0;
    }
    if (lead < 0x80)
    {
        return 1;
    }
    size_t length = 0;
    uint32_t c = 0;
    if ((lead & 0xE0) == 0xC0)
    {
        length = 2;
        c = lead & 0x1FU;
    }
    else if ((lead & 0xF0) == 0xE0)
    {
        length = 3;
        c = lead & 0x0FU;
    }
    else if ((lead & 0xF8) == 0xF0)
    {
        length = 4;
        c = lead & 0x07U;
    }
    else
    {
        return 0;
    }
    // Checked before the loop, which would otherwise read past the end on a cut sequence.
    if (at + length > text.size())
    {
        return 0;
    }
    for (size_t i = 1; i < length; ++i)
    {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80)
        {
            return 0;
        }
        c = (c << 6) | (next & 0x3FU);
    }
    // Indexed by sequence length, this refuses overlong forms: C0 AF decodes to 0x2F, below the
    // 0x80 that two bytes need.
    static constexpr std::array<uint32_t, 5> smallest{0, 0, 0x80, 0x800,
                                                      0x10000};
    if (c < smallest[length] || !validCodePoint(c))
    {
        return 0;
    }
    return length;
}

} // namespace

std::string uuidText(const char* buffer, size_t size)
{
    size_t length = 0;
    while (length < size && buffer[length] != '\0')
    {
        ++length;
    }
    std::string text(buffer, length);
    for (size_t at = 0; at < text.size();)
    {
        const size_t n = sequenceLength(text, at);
        if (n == 0)
        {
            text[at] = '?';
            ++at;
        }
        else
        {
            at += n;
        }
    }
    return text;
}

bool isBusString(const std::string& text)
{
    for (size_t at = 0; at < text.size();)
    {
        const size_t n = sequenceLength(text, at);
        if (n == 0)
        {
            return false;
        }
        at += n;
    }
    return true;
}

void addEnergyReading(OamPowerRecord& record, uint64_t energy,
                      uint64_t timestampNs)
{
    // The old baseline stays, so the next later reading is measured from it.
    if (record.valid && energy >= record.prevEnergy &&
        timestampNs == record.prevTimestamp)
    {
        return; // no time has passed: nothing to derive a power from
    }
    // Restarting here also keeps the unsigned subtractions below from wrapping and dT above zero.
    if (!record.valid || energy < record.prevEnergy ||
        timestampNs < record.prevTimestamp)
    {
        record.cardPower = i32NotAvailable;
        record.valid = true;
    }
    else
    {
        const auto dE = static_cast<double>(energy - record.prevEnergy);
        const auto dT = static_cast<double>(timestampNs - record.prevTimestamp);
        // Nanoseconds become seconds: 600 more energy units over 2000000000 ns give 300.
        record.cardPower = truncateToInt32(dE / (dT / 1000000000.0));
    }
    record.prevEnergy = energy;
    record.prevTimestamp = timestampNs;
}

int modelFromProductName(const std::string& productName)
{
    static constexpr std::array<std::pair<const char*, int>, 9> keys{{
        {" QZ700X ", 1},
        {" QZ700XHF ", 3},
        {" QZ708X ", 2},
        {" QZ725 ", 5},
        {" QZ725DLC ", 6},
        {" QZ725X ", 4},
        {" QZ750 ", 7},
        {" QZ755 ", 8},
        {" QZ758 ", 9},
    }};
    // The spaces in the keys keep similar names apart: "A QZ725X B" matches model 4, not 5.
    for (const auto& [key, model] : keys)
    {
        if (productName.find(key) != std::string::npos)
        {
            return model;
        }
    }
    return 0;
}

} // namespace gpumetricd
