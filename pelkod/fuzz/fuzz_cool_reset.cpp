// Cool-reset scripts into the playback: every shift it asks for fits the
// 64-byte buffers.

#include "bmc/jtag_hw.hpp"
#include "debug_log.hpp"

#include <cstdio>
#include <vector>

namespace
{

// Replaces the hardware during playback: resets and waits do nothing, and a shift is only checked,
// with a trap ending the run on a bad one.
class CheckingTarget : public bmc::CoolResetTarget
{
  public:
    void tapReset() override {}
    void sleepMs(int) override {}
    void shift(int direction, uint8_t* in, uint8_t* out, uint32_t bits) override
    {
        // Zero bits must be refused here, since bits - 1 below would wrap.
        if (direction < 0 || direction > 1 || bits == 0 ||
            bits > bmc::coolResetBufferSize * 8)
        {
            __builtin_trap();
        }
        // Touches the last byte the shift covers in both buffers, so 9 bits reach index 1;
        // volatile keeps the read.
        volatile uint8_t sink = in[(bits - 1) / 8];
        out[(bits - 1) / 8] = sink;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    pelko::verbosity = -1;
    if (size == 0)
    {
        return 0;
    }
    // fmemopen takes a non-const buffer, while the fuzzer's input must stay unchanged.
    std::vector<uint8_t> copy(data, data + size);
    std::FILE* script = fmemopen(copy.data(), copy.size(), "r");
    if (script == nullptr)
    {
        return 0;
    }
    CheckingTarget target;
    bmc::playCoolReset(script, target);
    std::fclose(script);
    return 0;
}
