/*
 * Holds one channel mask that bus messages, peek and poke share. The mask outlives a transfer, so
 * a later transfer can read back what an earlier one selected.
 */
#include "mux.hpp"

#include "../options.hpp"

namespace ubbsim
{

Mux::Mux(const ModelOptions& options) :
    channels_(Options(options).number("channels", 8))
{}

int Mux::transfer(std::span<Msg> msgs)
{
    // Four channels give 0x0F; from eight up the mask stays 0xFF, since the selection is one byte.
    const unsigned valid = channels_ >= 8 ? 0xFF : (1U << channels_) - 1;
    for (auto& msg : msgs)
    {
        if (msg.read)
        {
            std::fill(msg.data.begin(), msg.data.end(),
                      static_cast<uint8_t>(selected_));
        }
        else if (!msg.data.empty())
        {
            // With several bytes in one message the last one wins.
            selected_ = msg.data.back() & valid;
        }
    }
    return 0;
}

std::optional<unsigned> Mux::peek(unsigned reg)
{
    if (reg != 0)
    {
        return std::nullopt;
    }
    return selected_;
}

bool Mux::poke(unsigned reg, unsigned value)
{
    if (reg != 0 || value > 0xFF)
    {
        return false;
    }
    selected_ = value;
    return true;
}

UBBSIM_MODEL("mux", Mux);

} // namespace ubbsim
