#pragma once

// An I2C switch (PCA9548-like): a send-byte sets the mask of open channels,
// a receive-byte reads it back.  Devices placed "behind" it answer only on
// an open channel.

#include "../device.hpp"
#include "../registry.hpp"

namespace ubbsim
{

class Mux : public Device
{
  public:
    explicit Mux(const ModelOptions& options);

    int transfer(std::span<Msg> msgs) override;
    std::optional<unsigned> peek(unsigned reg) override;
    bool poke(unsigned reg, unsigned value) override;

    unsigned selected() const
    {
        return selected_;
    }

  private:
    unsigned channels_;
    unsigned selected_ = 0;
};

} // namespace ubbsim
