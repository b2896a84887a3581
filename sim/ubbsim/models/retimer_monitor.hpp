#pragma once

// The management side of one PCIe retimer: bus 13 at 0x20 + n, answering
// only while GPU_BASE_PWR_EN is high (the retimers' rails follow it).  The
// retimer vendor library stand-in (sim/retimer/aries_api.*) is its only
// client.  Byte registers behind a 1-byte pointer, multi-byte values
// little-endian:
//
//   0x00 firmware major   0x01 minor   0x02..0x03 build
//   0x10..0x11 current temperature, 0x12..0x13 highest seen
//                (signed, hundredths of a degree Celsius)
//   0x20 link block, 8 bytes: state, health flag, rate, width,
//                minimum FOM (int16), recovery count (uint16).  A read that
//                starts at 0x20 is one link-health check: afterwards every
//                field given as a sequence moves to its next value.
//   0x40 + 2k    scripted result code of library call k (int16), 0 none;
//                reading it uses one count up.  k: 0 open, 1 init,
//                2 current temperature, 3 highest temperature,
//                4 link health, 5 link dump.
//   0x60..0x61   length of the dump block; a read starting here counts one
//                dump.  0x80..0xFF the dump block.

#include "../device.hpp"
#include "../registry.hpp"

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace ubbsim
{

class Board;

// What the retimer shows its management side; held by the retimer model.
class RetimerMonitorState
{
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr unsigned calls = 6;

    RetimerMonitorState();

    // A read of reg at time now.
    uint8_t read(unsigned reg, Clock::time_point now);
    // After a transfer that started reading at reg.
    void afterRead(unsigned reg);

    // "retimer N <op> ..." for the monitoring ops; nullopt: not one.
    std::optional<std::string> control(const std::vector<std::string>& args,
                                       Clock::time_point now);

  private:
    double temperature(Clock::time_point now);

    // A field: its current value, or a sequence consumed per health check.
    struct Field
    {
        std::deque<int> values;
        int current() const
        {
            return values.front();
        }
        void advance()
        {
            if (values.size() > 1)
                values.pop_front();
        }
    };
    enum LinkField
    {
        state,
        health,
        rate,
        width,
        minFom,
        recoveries,
        linkFields
    };

    unsigned major_ = 2;
    unsigned minor_ = 5;
    unsigned build_ = 17;
    double temp_ = 48.0;
    double rampPerSecond_ = 0.0;
    Clock::time_point rampFrom_{};
    bool ramping_ = false;
    std::optional<double> maxTempSet_;
    double highest_ = -273.0;
    Field link_[linkFields];
    struct Script
    {
        int code = 0;
        unsigned count = 0;
    };
    Script script_[calls];
    std::string dump_;
    unsigned dumps_ = 0;
    unsigned checks_ = 0;
};

class RetimerMonitor : public RegisterDevice
{
  public:
    explicit RetimerMonitor(const ModelOptions& options);

    void wire(Board& board) override;
    int transfer(std::span<Msg> msgs) override;

  protected:
    uint8_t readReg(unsigned reg) override;
    void writeReg(unsigned reg, uint8_t value) override;

  private:
    std::string retimerId_;
    Board* board_ = nullptr;
    RetimerMonitorState* state_ = nullptr;
};

} // namespace ubbsim
