#pragma once

// Back ends that keep their settings in memory and drive no hardware: the
// trigger channels, the debug multiplexer and the LPC ROM emulator.

#include "hal/gpu.hpp"
#include "hal/lpc.hpp"
#include "hal/relay.hpp"
#include "hal/tulka.hpp"

#include <map>

namespace bmc
{

class TriggersHw :
    public pelko::hal::ITriggers,
    public pelko::hal::ITriggers_manual
{
  public:
    int triggerSetupSet(const pelko::hal::TriggerSetup& setup) override;
    int triggerSetupGet(int channel, pelko::hal::TriggerSetup& setup) override;
    int triggerSet(int channel, bool asserted) override;
    int triggerGet(int channel, bool& asserted) override;

    static constexpr uint32_t pulseQuantum = 40;

  private:
    std::map<int, pelko::hal::TriggerSetup> setups_;
    std::map<int, bool> levels_;
    uint32_t pulseQuanta_ = 1;
};

class MuxHw : public pelko::hal::IMux
{
  public:
    int set(int setting) override;
    int get(int& setting) override;
    int options(std::map<int, std::string>& options) override;

  private:
    int setting_ = 0;
};

class LpcRomEmulationHw : public pelko::hal::ILpcRomEmulator
{
  public:
    static constexpr int sramSize = 0x200000;

    int enableSet(bool enable) override;
    int enableGet(bool& enable) override;
    int romInfoGet(int& size, const char*& romType) override;
    int romTypeSet(const char* romType) override;
    int romReload() override;
    int sramWrite(uint32_t start, const uint8_t* data, uint32_t count) override;
    int sramRead(uint32_t start, uint8_t* data, uint32_t count) override;
};

// The GPU debug header: built by no start-up; it scans no data.
class GpuDebugHw :
    public pelko::hal::IGpuDebug,
    public pelko::hal::IGpuDebug_sckFrequency
{
  public:
    int ioPxEnGet(bool& enabled) override;
    int headerModeGet(int& mode) override;
    int headerModeSet(int mode) override;
    int scan(int numBits, uint8_t* out) override;
    int sckFrequencySet(int& hz) override;
    int sckFrequencyGet(int& hz) override;

  private:
    int mode_ = 0;
    int sckHz_ = 1000;
};

} // namespace bmc
