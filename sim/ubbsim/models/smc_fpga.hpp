#pragma once

// The SMC FPGA's register file (bus 4, 0x25): rail enables in 0x08-0x0B,
// power-good bits in 0x01-0x04 that follow them after a delay, the
// hot-swap enable in 0x09 bit 0, and the host-plug bit 0x04 bit 1.
// Bits 0x30 of 0x03 are not wired to a rail; they read as "undefined_03"
// (default 0x30: high, as an undriven input with pull-ups), so a powered
// board reads 0xFF there.
//   options: {"rail_delay_ms": 200, "hotswap_delay_ms": 300,
//             "undefined_03": "0x30"}

#include "../device.hpp"
#include "../registry.hpp"

#include <array>
#include <chrono>
#include <optional>

namespace ubbsim
{

class SmcFpga : public RegisterDevice
{
  public:
    using Clock = std::chrono::steady_clock;

    enum class RailMode
    {
        normal,
        stuck, // power good never comes
        drop,  // power good lost while enabled
    };

    static constexpr unsigned railCount = 13;

    explicit SmcFpga(const ModelOptions& options);

    void wire(Board& board) override;

    bool setRailMode(unsigned rail, RailMode mode);
    bool setRailDelay(unsigned rail, std::chrono::milliseconds delay);
    void inEffect(const std::string& where, const std::string& id,
                  std::vector<std::string>& out) const override;

    // Since when the hot-swap controllers report power good (0x09 bit 0
    // plus their delay); nullopt while they do not.
    std::optional<Clock::time_point> hotswapGoodSince();

  protected:
    uint8_t readReg(unsigned reg) override;
    void writeReg(unsigned reg, uint8_t value) override;
    uint8_t computedMask(unsigned reg) override;

  private:
    struct RailBit
    {
        uint8_t controlReg, controlBit, goodReg, goodBit;
        unsigned rail;
    };
    static const std::array<RailBit, 15> map_;

    void sync();

    Board* board_ = nullptr;
    std::chrono::milliseconds defaultDelay_;
    std::chrono::milliseconds hotswapDelay_;
    std::array<RailMode, railCount + 1> modes_{};
    std::array<std::optional<std::chrono::milliseconds>, railCount + 1>
        delays_{};
    std::array<Clock::time_point, 15> enabledAt_{};
    std::array<uint8_t, 4> lastControl_{}; // 0x08..0x0B as last seen
    Clock::time_point hotswapAt_{};
};

} // namespace ubbsim
