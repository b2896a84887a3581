/*
 * Models an FPGA as a register file whose readings depend on time and on the board's state. Board
 * lines drive two delayed effects, the ready line and the retimer enable bits, and each delayed
 * callback carries a generation number so that a later edge cancels it. Module power good is
 * computed on read from stored host power good, OAM presence and the hot-swap time of the SMC
 * model. wire() has to run first for any of this; without a board, register reads return the
 * stored bytes.
 */
#include "ubb_fpga.hpp"

#include "../board.hpp"
#include "../options.hpp"
#include "smc_fpga.hpp"

#include <algorithm>

namespace ubbsim
{

namespace
{

constexpr const char* progLine = "UBB_FPGA_PROG_B";
constexpr const char* readyLine = "TULKA_DBREQ_L";
constexpr const char* basePowerLineName = "GPU_BASE_PWR_EN";
constexpr unsigned retimerEnableReg = 0x91;
constexpr uint8_t retimerEnableBit = 0x10;

} // namespace

UbbFpga::UbbFpga(const ModelOptions& options)
{
    Options opts(options);
    modulePgDelay_ = opts.millis("module_pg_delay_ms", 300);
    configDelay_ = opts.millis("config_delay_ms", 200);
    retimerEnableDelay_ = opts.millis("retimer_enable_delay_ms", 2000);
    smcId_ = opts.text("smc", "smc_fpga");
    auto bad = opts.json().find("bad_side");
    if (bad != opts.json().end() && bad->is_number_integer())
    {
        badSide_ = bad->get<int>();
    }
    // The FPGA version, big-endian in 0x23..0x26.
    const auto version =
        static_cast<uint32_t>(opts.number("version", 0x00010000));
    // The shift falls from 24 to 0, so the default 0x00010000 stores 0x00, 0x01, 0x00, 0x00 in
    // 0x23 to 0x26.
    for (unsigned i = 0; i < 4; ++i)
    {
        store(0x23 + i, static_cast<uint8_t>(version >> (24 - 8 * i)));
    }
    store(0x70, 0x01); // host server reset idle
    store(0xC0, 0xFF); // no critical temperature fault
}

void UbbFpga::wire(Board& board)
{
    board_ = &board;
    smc_ = board.find<SmcFpga>(smcId_);
    board.lines().listen(progLine, [this](int level) { programLine(level); });
    board.lines().listen(basePowerLineName,
                         [this](int level) { basePowerLine(level); });
    // Applies the level the line has at wiring time, with an unset line counting as low; a line
    // that is already high starts the enable delay here.
    basePowerLine(board.lines().get(basePowerLineName).value_or(0));
}

void UbbFpga::basePowerLine(int level)
{
    // Both edges bump the number, which cancels a pending enable. If the line goes high (1) and
    // then low (2) within the delay, the timer compares 1 with 2 and leaves the bits cleared.
    const unsigned gen = ++basePowerGeneration_;
    auto setBits = [this](bool on) {
        for (unsigned n = 0; n < 8; ++n)
        {
            // Read-modify-write, since the other seven bits of 0x91 to 0x98 belong to whoever
            // wrote them.
            const uint8_t v = stored(retimerEnableReg + n);
            store(retimerEnableReg + n,
                  on ? static_cast<uint8_t>(v | retimerEnableBit)
                     : static_cast<uint8_t>(v & ~retimerEnableBit));
        }
    };
    if (level == 0)
    {
        setBits(false);
        return;
    }
    board_->after(retimerEnableDelay_, [this, gen, setBits] {
        if (gen == basePowerGeneration_)
        {
            setBits(true);
        }
    });
}

void UbbFpga::programLine(int level)
{
    // Counted on both levels, so a new low pulse during the configuration delay keeps the earlier
    // attempt from raising the ready line.
    ++generation_;
    Lines& lines = board_->lines();
    if (level == 0)
    {
        lines.set(readyLine, 0);
        return;
    }
    // The select lines are sampled at the rising edge, not when the delay ends; unset lines read
    // as 0. A badSide_ of -1 matches neither side.
    const int side = lines.get(flashSelLine).value_or(0);
    const bool spiOk = lines.get(spiSelLine).value_or(0) == 0;
    if (!spiOk || side == badSide_)
    {
        return;
    }
    // Only an attempt that passed the select and side checks uses up one of the forced failures.
    if (failConfigs_ > 0)
    {
        --failConfigs_;
        return;
    }
    const unsigned gen = generation_;
    board_->after(configDelay_, [this, gen] {
        if (gen == generation_)
        {
            board_->lines().set(readyLine, 1);
        }
    });
}

uint8_t UbbFpga::presentMask() const
{
    uint8_t mask = 0;
    for (unsigned oam = 0; board_ && oam < board_->oamCount(); ++oam)
    {
        if (board_->oamPresent(oam))
        {
            mask |= static_cast<uint8_t>(1U << oam);
        }
    }
    return mask;
}

// Stamps the OAMs whose host power good bit has newly risen: with 0x05 before and 0x07 now, only
// OAM 1 gets a new time. Bits that stay set keep their old stamp, so repeated calls do not restart
// the module delay.
void UbbFpga::sync()
{
    const uint8_t now = stored(0x60);
    const uint8_t rising = now & static_cast<uint8_t>(~lastHostPg_);
    for (unsigned oam = 0; oam < 8; ++oam)
    {
        if (rising & (1U << oam))
        {
            hostPgAt_[oam] = board_->now();
        }
    }
    lastHostPg_ = now;
}

uint8_t UbbFpga::computedMask(unsigned reg)
{
    return reg == 0x61 ? 0xFF : 0;
}

uint8_t UbbFpga::readReg(unsigned reg)
{
    if (board_ == nullptr)
    {
        return stored(reg);
    }
    if (reg == 0x63)
    {
        // Active low: with OAMs 0 and 1 plugged the mask is 0x03 and the register reads 0xFC.
        return static_cast<uint8_t>(~presentMask());
    }
    if (reg != 0x61)
    {
        return stored(reg);
    }
    // Catches changes of 0x60 that did not come through writeReg, before their stamps are used
    // below.
    sync();
    auto hotswap = smc_ ? smc_->hotswapGoodSince() : std::nullopt;
    if (!hotswap)
    {
        return 0;
    }
    uint8_t good = 0;
    const uint8_t wanted = stored(0x60) & presentMask();
    for (unsigned oam = 0; oam < 8; ++oam)
    {
        // The delay runs from the later of the two events: host power good at 1000 ms and hot-swap
        // good at 1200 ms give module power good at 1500 ms with the default 300 ms.
        if ((wanted & (1U << oam)) &&
            board_->now() >=
                std::max(hostPgAt_[oam], *hotswap) + modulePgDelay_)
        {
            good |= static_cast<uint8_t>(1U << oam);
        }
    }
    return good;
}

void UbbFpga::writeReg(unsigned reg, uint8_t value)
{
    // The listener runs before the store, so it still sees the old value through storedRegister(),
    // and it also hears writes to read-only registers.
    if (writeListener_)
    {
        writeListener_(reg, value);
    }
    switch (reg)
    {
        case 0x23:
        case 0x24:
        case 0x25:
        case 0x26:
        case 0x61:
        case 0x63:
            return; // read only
        case 0xE0:
            // Write 1 to clear: 0x0F stored and 0x05 written leaves 0x0A.
            store(reg, stored(reg) & static_cast<uint8_t>(~value));
            return;
        case perstReg:
            storePerst(value);
            return;
        default:
            store(reg, value);
            if (reg == 0x60 && board_ != nullptr)
            {
                // Stamps the rise at the write itself; otherwise the delay would start at the
                // first later read of 0x61.
                sync();
            }
    }
}

void UbbFpga::storePerst(uint8_t value)
{
    // Only the change from nonzero to zero sets the release time, so writing 0 again does not move
    // it. Bus writes and pokes both come through here.
    if (stored(perstReg) != 0 && value == 0 && board_ != nullptr)
    {
        perstReleasedAt_ = board_->now();
    }
    store(perstReg, value);
}

bool UbbFpga::poke(unsigned reg, unsigned value)
{
    if (reg == perstReg && value <= 0xFF)
    {
        storePerst(static_cast<uint8_t>(value));
        return true;
    }
    if (reg != 0x63 || board_ == nullptr)
    {
        return RegisterDevice::poke(reg, value);
    }
    // Rejected before the loop, so a value out of range changes no OAM.
    if (value > 0xFF)
    {
        return false;
    }
    // Presence is the board's: plugging changes what answers on the buses.
    for (unsigned oam = 0; oam < board_->oamCount(); ++oam)
    {
        // A clear bit plugs the OAM: 0xFC plugs OAMs 0 and 1 and unplugs the others the board has.
        board_->setOamPresent(oam, !(value & (1U << oam)));
    }
    return true;
}

UBBSIM_MODEL("ubb-fpga", UbbFpga);

void UbbFpga::inEffect(const std::string& where, const std::string& id,
                       std::vector<std::string>& out) const
{
    RegisterDevice::inEffect(where, id, out);
    if (badSide_ >= 0)
    {
        out.push_back("ubbfpga bad-side " + std::to_string(badSide_));
    }
    if (failConfigs_ != 0)
    {
        // The number is what remains, as programLine() counts it down.
        out.push_back("ubbfpga fail-configs " + std::to_string(failConfigs_));
    }
}

} // namespace ubbsim
