// The per-OAM DAC behind the bus-2 mux: an I2C-block read at command 0x60
// returns 5 bytes whose [3], [4] hold the setting; a 2-byte write
// (hi, lo) at 0x60 sets it to ((hi << 8) | lo) >> 4.
// Control registers 0..4 are the five bytes of that read.
//   options: {"value": "0x406", "prefix": [0, 0, 0]}

#include "../device.hpp"
#include "../options.hpp"
#include "../registry.hpp"

#include <array>

namespace ubbsim
{

namespace
{

constexpr uint8_t settingCommand = 0x60;

class Dac : public Device
{
  public:
    explicit Dac(const ModelOptions& options)
    {
        Options opts(options);
        value_ = opts.number("value", 0x406) & 0xFFFF;
        auto prefix = opts.json().find("prefix");
        for (size_t i = 0;
             prefix != opts.json().end() && i < 3 && i < prefix->size(); ++i)
        {
            prefix_[i] = static_cast<uint8_t>(toNumber((*prefix)[i]));
        }
    }

    int transfer(std::span<Msg> msgs) override
    {
        for (auto& msg : msgs)
        {
            if (!msg.read)
            {
                if (msg.data.empty())
                {
                    continue;
                }
                command_ = msg.data[0];
                if (command_ == settingCommand && msg.data.size() >= 3)
                {
                    value_ = ((msg.data[1] << 8) | msg.data[2]) >> 4;
                }
                continue;
            }
            for (size_t i = 0; i < msg.data.size(); ++i)
            {
                msg.data[i] = command_ == settingCommand && i < 5
                                  ? *peek(static_cast<unsigned>(i))
                                  : 0;
            }
        }
        return 0;
    }

    std::optional<unsigned> peek(unsigned reg) override
    {
        if (reg < 3)
        {
            return prefix_[reg];
        }
        if (reg == 3)
        {
            return value_ >> 8;
        }
        if (reg == 4)
        {
            return value_ & 0xFF;
        }
        return std::nullopt;
    }

    bool poke(unsigned reg, unsigned value) override
    {
        if (value > 0xFF || reg > 4)
        {
            return false;
        }
        if (reg < 3)
        {
            prefix_[reg] = static_cast<uint8_t>(value);
        }
        else if (reg == 3)
        {
            value_ = (value << 8) | (value_ & 0xFF);
        }
        else
        {
            value_ = (value_ & 0xFF00) | value;
        }
        return true;
    }

  private:
    std::array<uint8_t, 3> prefix_{};
    unsigned value_ = 0;
    uint8_t command_ = 0;
};

} // namespace

UBBSIM_MODEL("dac", Dac);

} // namespace ubbsim
