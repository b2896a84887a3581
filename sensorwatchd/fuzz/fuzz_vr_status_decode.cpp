// The decoding of a rail's status registers on arbitrary device bytes:
// model, STATUS_WORD and one byte for each detail register.

#include "../vr/vr_status_decode.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace
{

void check(bool ok)
{
    if (!ok)
    {
        std::abort();
    }
}

void checkFlags(const sensorwatchd::VrFlags& flags, size_t expected)
{
    check(flags.count == expected);
    for (size_t i = 0; i < flags.count; ++i)
    {
        check(flags.flag[i].name != nullptr && *flags.flag[i].name != '\0');
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
    {
        return 0;
    }
    const int32_t model = static_cast<int8_t>(data[0]);
    const uint8_t lo = data[1];
    const uint8_t hi = data[2];
    const unsigned raw = lo | hi << 8U;
    const unsigned word = sensorwatchd::vrStatusWord(model, lo, hi);
    // Only the power-good bit may be turned around.
    check(((word ^ raw) & ~0x0800U) == 0);
    const auto mpc = sensorwatchd::mpc12109Flags(lo, hi);
    checkFlags(mpc, 7);
    check(mpc.flag[0].set == mpc.flag[1].set);
    for (size_t i = 3; i < size; ++i)
    {
        const uint8_t command = static_cast<uint8_t>(0x7A + (i - 3) % 4);
        const auto flags = sensorwatchd::vrDetailFlags(command, data[i]);
        checkFlags(flags, command == sensorwatchd::pmbusStatusIout ? 1 : 2);
        check(flags.flag[0].set == ((data[i] & 0x80) != 0));
        // STATUS_WORD is no detail register: no flags.
        check(
            sensorwatchd::vrDetailFlags(sensorwatchd::pmbusStatusWord, data[i])
                .count == 0);
    }
    return 0;
}
