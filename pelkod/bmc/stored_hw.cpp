/*
 * Settings are kept in member variables and handed back by the matching getters, without touching
 * a device. Trigger setups and levels are kept per channel, while one pulse width, held as a count
 * of 40-unit steps, is shared across channels. The ROM emulator and the GPU scan keep nothing from
 * their calls: they answer 0 and leave the caller's buffers untouched.
 */
#include "bmc/stored_hw.hpp"

#include "debug_log.hpp"

namespace bmc
{

int TriggersHw::triggerSetupSet(const pelko::hal::TriggerSetup& setup)
{
    // The unsigned cast refuses negative channels too: -1 becomes 4294967295, so only 0 and 1
    // pass.
    if (static_cast<uint32_t>(setup.channel) > 1)
    {
        pelko::debugLog(2, "Attempt to configure invalid channel: %d \n",
                        setup.channel);
        return 2008;
    }
    setups_[setup.channel] = setup;
    // Adding half of the 40-unit quantum rounds to the nearest step: 100 gives 120 / 40 = 3, which
    // reads back as 120.
    const uint32_t quanta =
        (static_cast<uint32_t>(setup.outputPulseWidth) + 20) / pulseQuantum;
    // A width of 10 gives 30 / 40 = 0, which is raised to one step and reads back as 40.
    pulseQuanta_ = quanta > 0 ? quanta : 1;
    return 0;
}

int TriggersHw::triggerSetupGet(int channel, pelko::hal::TriggerSetup& setup)
{
    setup = setups_[channel]; // a channel never set reads, and keeps, zeros
    setup.channel = channel;
    // The width of the last set on any channel, as the hardware has one.
    setup.outputPulseWidth = static_cast<int32_t>(pulseQuanta_ * pulseQuantum);
    return 0;
}

int TriggersHw::triggerSet(int channel, bool asserted)
{
    levels_[channel] = asserted;
    return 0;
}

int TriggersHw::triggerGet(int channel, bool& asserted)
{
    asserted = levels_[channel];
    return 0;
}

int MuxHw::set(int setting)
{
    setting_ = setting;
    return 0;
}

int MuxHw::get(int& setting)
{
    setting = setting_;
    return 0;
}

int MuxHw::options(std::map<int, std::string>& options)
{
    options = {{0, "DISABLED"}, {1, "TULKA/TULKA+"}, {2, "CSJTAG1"}};
    return 0;
}

int LpcRomEmulationHw::enableSet(bool)
{
    return 0;
}

int LpcRomEmulationHw::enableGet(bool& enable)
{
    enable = true;
    return 0;
}

int LpcRomEmulationHw::romInfoGet(int& size, const char*& romType)
{
    size = sramSize;
    romType = "SST49LF002B";
    return 0;
}

int LpcRomEmulationHw::romTypeSet(const char*)
{
    return 0;
}

int LpcRomEmulationHw::romReload()
{
    return 0;
}

int LpcRomEmulationHw::sramWrite(uint32_t, const uint8_t*, uint32_t)
{
    return 0;
}

int LpcRomEmulationHw::sramRead(uint32_t, uint8_t*, uint32_t)
{
    return 0;
}

int GpuDebugHw::ioPxEnGet(bool& enabled)
{
    enabled = true;
    return 0;
}

int GpuDebugHw::headerModeGet(int& mode)
{
    mode = mode_;
    return 0;
}

int GpuDebugHw::headerModeSet(int mode)
{
    mode_ = mode;
    return 0;
}

int GpuDebugHw::scan(int, uint8_t*)
{
    return 0;
}

int GpuDebugHw::sckFrequencySet(int& hz)
{
    sckHz_ = hz;
    return 0;
}

int GpuDebugHw::sckFrequencyGet(int& hz)
{
    hz = sckHz_;
    return 0;
}

} // namespace bmc
