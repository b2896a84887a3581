#pragma once

// A PMBus-style device: PAGE (0x00) selects a page, CLEAR_FAULTS (send
// byte 0x03) clears the page's STATUS_* commands, every other command
// keeps the bytes last written to it (a write [cmd] alone only points the
// next read at cmd).  Reads return the stored bytes, zero-padded; an SMBus
// block read returns them behind a count byte.
// Control registers: (page << 8) | command, value little-endian.
//   options: {"pages": 2, "init": {"0x79": "0x0000", "0x1D1": 0}}

#include "../device.hpp"
#include "../registry.hpp"

#include <map>

namespace ubbsim
{

class PmbusDevice : public Device
{
  public:
    explicit PmbusDevice(const ModelOptions& options);

    int transfer(std::span<Msg> msgs) override;
    std::optional<unsigned> peek(unsigned reg) override;
    bool poke(unsigned reg, unsigned value) override;

  protected:
    // Bytes of command cmd on the current page after a write (hook for
    // models with command semantics).
    virtual void written(uint8_t /*cmd*/) {}
    Bytes& value(unsigned page, uint8_t cmd)
    {
        return commands_[page][cmd];
    }
    unsigned page() const
    {
        return page_;
    }

  private:
    void clearFaults();

    unsigned pages_;
    unsigned page_ = 0;
    uint8_t command_ = 0;
    std::map<unsigned, std::map<uint8_t, Bytes>> commands_;
};

} // namespace ubbsim
