#pragma once

// The UBB FPGA's register file (bus 3, 0x56): OAM presence (0x63, active
// low, from the board's plugged OAMs), host power good (0x60) and the
// module power good (0x61) that follows it once the hot-swaps are good,
// resets, CTF (0xC0), SGPIO status (0xE0, write 1 to clear), and the
// retimers' enable bits (bit 4 of 0x91 + n, "retimer_enable_delay_ms"
// after GPU_BASE_PWR_EN goes high), the configuration handshake: after
// UBB_FPGA_PROG_B goes low -> high, TULKA_DBREQ_L goes high after
// "config_delay_ms" when the SPI select is 0 and the chosen flash side holds a
// good image.
//   options: {"module_pg_delay_ms": 300, "config_delay_ms": 200,
//             "smc": "smc_fpga", "bad_side": -1}

#include "../device.hpp"
#include "../registry.hpp"

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace ubbsim
{

// The SMC lines that steer the FPGA's SPI port and pick the flash side.
inline constexpr const char* spiSelLine = "SMC_UBB_FPGA_SPI_SEL";
inline constexpr const char* flashSelLine = "SMC_UBB_FLASH_AB_SEL";

class SmcFpga;

class UbbFpga : public RegisterDevice
{
  public:
    using Clock = std::chrono::steady_clock;

    explicit UbbFpga(const ModelOptions& options);

    void wire(Board& board) override;
    bool poke(unsigned reg, unsigned value) override;
    void inEffect(const std::string& where, const std::string& id,
                  std::vector<std::string>& out) const override;

    // -1: both flash sides good; 0 or 1: that side never configures.
    void setBadSide(int side)
    {
        badSide_ = side;
    }
    // How long after GPU_BASE_PWR_EN goes high the retimers' enable bits
    // (bit 4 of 0x91 + n) come; they go with the line.
    void setRetimerEnableDelay(std::chrono::milliseconds delay)
    {
        retimerEnableDelay_ = delay;
    }
    // The next n configurations never activate.
    void failConfigurations(unsigned n)
    {
        failConfigs_ = n;
    }

    // The SPI path model hears of every bus write (the IFWI select
    // registers 0x40/0x41 and the arming of 0x42) and reads and leaves the
    // select registers as they are stored.
    void setWriteListener(std::function<void(unsigned, uint8_t)> listener)
    {
        writeListener_ = std::move(listener);
    }
    // Since when PERST (0x62) has been released (0x00); nothing while it is
    // asserted.  Released from the start unless something asserts it.
    std::optional<Clock::time_point> resetReleasedSince() const
    {
        if (stored(perstReg) != 0)
        {
            return std::nullopt;
        }
        return perstReleasedAt_;
    }
    uint8_t storedRegister(unsigned reg) const
    {
        return stored(reg);
    }
    void storeRegister(unsigned reg, uint8_t value)
    {
        store(reg, value);
    }

  protected:
    uint8_t readReg(unsigned reg) override;
    void writeReg(unsigned reg, uint8_t value) override;
    uint8_t computedMask(unsigned reg) override;

  private:
    static constexpr unsigned perstReg = 0x62;

    void storePerst(uint8_t value);
    void programLine(int level);
    void basePowerLine(int level);
    void sync();
    uint8_t presentMask() const;

    Board* board_ = nullptr;
    SmcFpga* smc_ = nullptr;
    std::string smcId_;
    std::chrono::milliseconds modulePgDelay_;
    std::chrono::milliseconds configDelay_;
    std::chrono::milliseconds retimerEnableDelay_;
    unsigned basePowerGeneration_ = 0;
    int badSide_ = -1;
    unsigned failConfigs_ = 0;
    unsigned generation_ = 0;
    uint8_t lastHostPg_ = 0;
    std::array<Clock::time_point, 8> hostPgAt_{};
    Clock::time_point perstReleasedAt_{};
    std::function<void(unsigned, uint8_t)> writeListener_;
};

} // namespace ubbsim
