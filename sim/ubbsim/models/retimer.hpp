#pragma once

// One PCIe retimer of the UBB.  The board has eight, each placed behind
// its own channel of the retimer switch (bus 13, 0x70) at the image port
// address 0x50, where the image library checks what the retimer holds:
//
//   0x00..0x03  length of the held image, little-endian (0: blank)
//   0x04        status: bit 0 set while an image is held
//   0x10..0x2F  SHA-256 of the held image (zeros when blank)
//
// The port is read-only: data written past the register pointer is
// refused (NACK).  The held image is what the retimer was last programmed
// with (`retimer N load FILE` from the programming script's stand-in).
//
// The state (the image, faults, counts) is kept apart from the port's bus
// protocol so another port of the same retimer (its management side, a
// model that finds "retimerN" in wire()) can serve from it.

#include "../device.hpp"
#include "../registry.hpp"
#include "retimer_monitor.hpp"

#include <array>
#include <string>
#include <vector>

namespace ubbsim
{

class Retimer : public RegisterDevice
{
  public:
    explicit Retimer(const ModelOptions& options);

    int transfer(std::span<Msg> msgs) override;
    void inEffect(const std::string& where, const std::string& id,
                  std::vector<std::string>& out) const override;

    // The retimer's image, as programmed.
    void program(const Bytes& image);
    const Bytes& image() const
    {
        return image_;
    }

    // "retimer N ..." requests past the index; the answer's value.
    std::string control(const std::vector<std::string>& args);

    // What its management side (RetimerMonitor, 0x20 + n) serves.
    RetimerMonitorState& monitor()
    {
        return monitor_;
    }

  protected:
    uint8_t readReg(unsigned reg) override;
    void writeReg(unsigned reg, uint8_t value) override;

  private:
    Bytes image_;
    std::array<uint8_t, 32> digest_{};
    bool nack_ = false;        // fault: the port answers no transfer
    bool refused_ = false;     // a write of data in the current transfer
    unsigned digestReads_ = 0; // transfers that read the digest
    unsigned programs_ = 0;
    RetimerMonitorState monitor_;
};

} // namespace ubbsim
