/*
 * Models a register block where setting an enable bit makes a power-good bit appear after a delay.
 * No timer runs: sync() stamps the time an enable bit rises, and readReg() compares that stamp
 * with the board's clock when a status register is read. sync() runs after bus writes and again
 * before status is worked out, because the control side may have changed a register in between.
 */
#include "smc_fpga.hpp"

#include "../board.hpp"
#include "../options.hpp"

namespace ubbsim
{

// Each row ties an enable bit to its good bit and rail: in the last one, bit 0x02 of 0x09 drives
// bit 0x10 of 0x04 for rail 13. Rails 10 and 11 have two rows each, so enable times are kept per
// row, while modes and delays are kept per rail.
const std::array<SmcFpga::RailBit, 15> SmcFpga::map_{{
    {0x08, 0x01, 0x01, 0x80, 1},
    {0x08, 0x10, 0x03, 0x40, 2},
    {0x08, 0x08, 0x03, 0x80, 3},
    {0x08, 0x04, 0x04, 0x01, 4},
    {0x08, 0x02, 0x04, 0x08, 5},
    {0x0A, 0x40, 0x03, 0x04, 6},
    {0x0A, 0x20, 0x03, 0x02, 7},
    {0x0A, 0x08, 0x04, 0x80, 8},
    {0x0A, 0x04, 0x04, 0x40, 9},
    {0x0A, 0x80, 0x03, 0x08, 10},
    {0x0A, 0x10, 0x03, 0x01, 11},
    {0x0B, 0x20, 0x02, 0x01, 10},
    {0x0B, 0x10, 0x04, 0x04, 11},
    {0x09, 0x04, 0x04, 0x20, 12},
    {0x09, 0x02, 0x04, 0x10, 13},
}};

SmcFpga::SmcFpga(const ModelOptions& options)
{
    Options opts(options);
    defaultDelay_ = opts.millis("rail_delay_ms", 200);
    hotswapDelay_ = opts.millis("hotswap_delay_ms", 300);
    // Keeps only bits 0x30, the ones computedMask() leaves out of 0x03; the others are worked out
    // on each read.
    store(0x03, static_cast<uint8_t>(opts.number("undefined_03", 0x30) & 0x30));
}

void SmcFpga::wire(Board& board)
{
    board_ = &board;
}

bool SmcFpga::setRailMode(unsigned rail, RailMode mode)
{
    // Rails count from 1, and the number indexes the array directly, so both ends are checked.
    if (rail == 0 || rail > railCount)
    {
        return false;
    }
    modes_[rail] = mode;
    return true;
}

bool SmcFpga::setRailDelay(unsigned rail, std::chrono::milliseconds delay)
{
    if (rail == 0 || rail > railCount)
    {
        return false;
    }
    // Looked up at each read, so it also applies to a rail that is already enabled.
    delays_[rail] = delay;
    return true;
}

// Notes when enable bits were set, whether by the bus or by the control
// side writing the register directly.
void SmcFpga::sync()
{
    const auto now = board_ ? board_->now() : Clock::time_point{};
    for (size_t i = 0; i < map_.size(); ++i)
    {
        const RailBit& r = map_[i];
        const uint8_t before = lastControl_[r.controlReg - 0x08];
        // Only a change from 0 to 1 takes a new stamp. Writing a bit that is already set does not
        // restart its delay, while clearing and setting it does, if a sync() sees it clear.
        if ((stored(r.controlReg) & r.controlBit) && !(before & r.controlBit))
        {
            enabledAt_[i] = now;
        }
    }
    // The hotswap bit, 0x01 of 0x09, has no row in the map and is tracked on its own.
    const uint8_t before09 = lastControl_[1];
    if ((stored(0x09) & 0x01) && !(before09 & 0x01))
    {
        hotswapAt_ = now;
    }
    // Done after all comparisons: several rows share a register, and updating it inside the loop
    // would hide the edges of later rows.
    for (unsigned reg = 0x08; reg <= 0x0B; ++reg)
    {
        lastControl_[reg - 0x08] = stored(reg);
    }
}

std::optional<SmcFpga::Clock::time_point> SmcFpga::hotswapGoodSince()
{
    sync();
    if (!(stored(0x09) & 0x01) || board_ == nullptr)
    {
        return std::nullopt;
    }
    // Gives the moment the delay ended, not the time of the call. Enabled at 1000 ms with a 300 ms
    // delay, it gives nothing up to 1299 and then 1300 on every call while the bit stays set.
    const auto since = hotswapAt_ + hotswapDelay_;
    if (board_->now() < since)
    {
        return std::nullopt;
    }
    return since;
}

// Marks the bits readReg() works out, and must cover every good bit in map_ for that register. 0
// means the register just returns what is stored.
uint8_t SmcFpga::computedMask(unsigned reg)
{
    switch (reg)
    {
        case 0x01:
            return 0x80;
        case 0x02:
            return 0x01;
        case 0x03:
            return 0xCF;
        case 0x04:
            return 0xFD;
        default:
            return 0;
    }
}

uint8_t SmcFpga::readReg(unsigned reg)
{
    const uint8_t computed = computedMask(reg);
    if (computed == 0)
    {
        return stored(reg);
    }
    sync();
    // Starts with the computed bits clear, so a good bit shows only if a row below earns it.
    uint8_t value = stored(reg) & static_cast<uint8_t>(~computed);
    const auto now = board_ ? board_->now() : Clock::time_point{};
    for (size_t i = 0; i < map_.size(); ++i)
    {
        const RailBit& r = map_[i];
        // Any mode other than normal keeps the good bit at 0, however long the rail has been
        // enabled.
        if (r.goodReg != reg || !(stored(r.controlReg) & r.controlBit) ||
            modes_[r.rail] != RailMode::normal)
        {
            continue;
        }
        const auto delay = delays_[r.rail].value_or(defaultDelay_);
        if (now - enabledAt_[i] >= delay)
        {
            value |= r.goodBit;
        }
    }
    return value;
}

void SmcFpga::writeReg(unsigned reg, uint8_t value)
{
    if (reg >= 0x01 && reg <= 0x04)
    {
        // The write is dropped without an error.
        return; // status registers: read only
    }
    store(reg, value);
    sync();
}

UBBSIM_MODEL("smc-fpga", SmcFpga);

void SmcFpga::inEffect(const std::string& where, const std::string& id,
                       std::vector<std::string>& out) const
{
    RegisterDevice::inEffect(where, id, out);
    for (unsigned rail = 0; rail <= railCount; ++rail)
    {
        const std::string name = "rail " + std::to_string(rail);
        if (modes_[rail] == RailMode::stuck)
        {
            out.push_back(name + " stuck");
        }
        else if (modes_[rail] == RailMode::drop)
        {
            out.push_back(name + " drop");
        }
        // Set back to the board's delay, it is no longer a fault.
        if (delays_[rail] && *delays_[rail] != defaultDelay_)
        {
            out.push_back(name + " delay " +
                          std::to_string(delays_[rail]->count()));
        }
    }
}

} // namespace ubbsim
