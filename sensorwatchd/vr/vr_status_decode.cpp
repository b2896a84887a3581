/*
 * Turns raw VR status bytes into named flags and a status word with one polarity, and tells which
 * models need a page write or PEC. Most detail registers are decoded through a table keyed by
 * command, while the MPC12109 has a bit layout of its own. The functions keep no state, so they
 * can be called in any order.
 */
#include "vr/vr_status_decode.hpp"

#include "vr/vr_info.hpp"

namespace sensorwatchd
{

namespace
{

struct FlagBit
{
    const char* name;
    uint8_t bit;
};

// count is the number of valid entries in bits; the rest is filler that must not be reported.
struct DetailLayout
{
    uint8_t command;
    std::array<FlagBit, 2> bits;
    size_t count;
};

constexpr std::array<DetailLayout, 4> detailLayouts = {{
    {pmbusStatusInput, {{{"OverVinFault", 7}, {"UnderVinFault", 4}}}, 2},
    {pmbusStatusVout, {{{"OverVoutFault", 7}, {"UnderVoutFault", 4}}}, 2},
    {pmbusStatusTemperature,
     {{{"OverTempFault", 7}, {"OverTempWarning", 6}}},
     2},
    {pmbusStatusIout, {{{"OverCurrentFault", 7}, {"", 0}}}, 1},
}};

bool bit(unsigned value, unsigned n)
{
    return ((value >> n) & 1U) != 0;
}

} // namespace

const std::array<VrDetailRegister, 4> vrDetailRegisters = {{
    {pmbusStatusInput, "Vorel Monitor: Reading VR VIN status Fail."},
    {pmbusStatusVout, "Vorel Monitor: Reading VR VOUT status Fail."},
    {pmbusStatusTemperature,
     "Vorel Monitor: Reading VR temperture status Fail."},
    {pmbusStatusIout, "Vorel Monitor: Reading VR Current status Fail."},
}};

bool vrModelPaged(int32_t model)
{
    return model == MP9941 || model == MPS2861 || model == MPS2862 ||
           model == MP2869 || model == XDPE;
}

bool vrModelUsesPec(int32_t model)
{
    return model != MPC12109;
}

// Bit 11 is inverted for the models outside the list, unknown ones included, so that it reads the
// same way for every model. With both bytes 0, an MP2869 gives 0x0800 and an MP9941 gives 0x0000.
uint16_t vrStatusWord(int32_t model, uint8_t lo, uint8_t hi)
{
    auto word = static_cast<uint16_t>(lo | hi << 8);
    const bool goodHigh = model == LM5066I || model == MP9941 ||
                          model == MPS2861 || model == MPS2862 ||
                          model == MPC12109;
    if (!goodHigh)
    {
        word ^= 0x0800;
    }
    return word;
}

// Flags are listed whether set or clear: pmbusStatusVout with 0x10 gives OverVoutFault false and
// UnderVoutFault true. A command without a layout adds no flags.
VrFlags vrDetailFlags(uint8_t command, uint8_t value)
{
    VrFlags out;
    for (const DetailLayout& layout : detailLayouts)
    {
        if (layout.command != command)
        {
            continue;
        }
        for (size_t i = 0; i < layout.count; ++i)
        {
            out.flag[out.count++] = {layout.bits[i].name,
                                     bit(value, layout.bits[i].bit)};
        }
    }
    return out;
}

// Some bits feed two flags, because the layout does not tell over from under: hi 0xA0 sets both
// Vout faults and OverVinFault, and bit 2 of lo sets both temperature flags.
VrFlags mpc12109Flags(uint8_t lo, uint8_t hi)
{
    VrFlags out;
    out.flag = {{{"OverVoutFault", bit(hi, 7)},
                 {"UnderVoutFault", bit(hi, 7)},
                 {"OverCurrentFault", bit(hi, 6)},
                 {"OverVinFault", bit(hi, 5)},
                 {"UnderVinFault", bit(hi, 4)},
                 {"OverTempFault", bit(lo, 2)},
                 {"OverTempWarning", bit(lo, 2)}}};
    out.count = 7;
    return out;
}

} // namespace sensorwatchd
