// The board's power monitor (bus 4, 0x12): register 0xD2 holds the board
// power as a 2-byte little-endian raw value.  A read that goes on past the
// data gets the device's PEC byte, as PMBus devices send it, so a client
// that reads one byte more checks the PEC itself (the kernel does not PEC
// I2C-block reads).  Other registers read 0xFF.  The raw value is
// register 0xD2 of "ubbsim-ctl reg set 4 0x12 0xD2 V".
//   options: {"bus": 4, "address": "0x12", "raw": 1697}

#include "../board.hpp"
#include "../device.hpp"
#include "../options.hpp"
#include "../pec.hpp"
#include "../registry.hpp"

#include <cerrno>

namespace ubbsim
{
namespace
{

constexpr unsigned powerRegister = 0xD2;

class BoardPowerMonitor : public Device
{
  public:
    explicit BoardPowerMonitor(const ModelOptions& options)
    {
        Options opts(options);
        bus_ = static_cast<int>(opts.number("bus", 4));
        address_ = opts.number("address", 0x12);
        raw_ = static_cast<uint16_t>(opts.number("raw", 1697));
    }

    void wire(Board& board) override
    {
        board_ = &board;
    }

    int transfer(std::span<Msg> msgs) override
    {
        for (Msg& msg : msgs)
        {
            if (!msg.read)
            {
                if (!msg.data.empty())
                {
                    command_ = msg.data[0];
                }
                continue;
            }
            msg.recvLen = false;
            fill(msg.data);
        }
        return 0;
    }

    std::optional<unsigned> peek(unsigned reg) override
    {
        if (reg != powerRegister)
        {
            return std::nullopt;
        }
        return raw_;
    }

    bool poke(unsigned reg, unsigned value) override
    {
        if (reg != powerRegister || value > 0xFFFF)
        {
            return false;
        }
        raw_ = static_cast<uint16_t>(value);
        return true;
    }

  private:
    void fill(Bytes& data)
    {
        if (command_ != powerRegister)
        {
            std::fill(data.begin(), data.end(), 0xFF);
            return;
        }
        const uint8_t value[2] = {static_cast<uint8_t>(raw_ & 0xFF),
                                  static_cast<uint8_t>(raw_ >> 8)};
        const uint8_t head[3] = {static_cast<uint8_t>(address_ << 1),
                                 static_cast<uint8_t>(command_),
                                 static_cast<uint8_t>(address_ << 1 | 1)};
        uint8_t pec = crc8(crc8(0, head), value);
        const Faults* f =
            board_ ? board_->faultsIfAny(bus_, address_) : nullptr;
        if (f != nullptr && f->pecError)
        {
            pec ^= 0xFF;
        }
        for (size_t i = 0; i < data.size(); ++i)
        {
            data[i] = i < 2 ? value[i] : i == 2 ? pec : 0xFF;
        }
    }

    Board* board_ = nullptr;
    int bus_;
    unsigned address_;
    uint16_t raw_;
    unsigned command_ = 0;
};

} // namespace

UBBSIM_MODEL("board-power-monitor", BoardPowerMonitor);

} // namespace ubbsim
