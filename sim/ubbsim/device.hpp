#pragma once

// The device-model interface.  A model sees the bus as a real device does:
// one transfer (START .. STOP) of messages, each a write of bytes or a read
// of a given length.  The i2c-dev layer (i2c_dev.hpp) turns every ioctl
// into such transfers, so a model never knows which call the client made.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ubbsim
{

using Bytes = std::vector<uint8_t>;

struct Msg
{
    bool read = false;
    // SMBus block read: the device sends a count byte first, then that many
    // bytes (data is resized to what it sent).
    bool recvLen = false;
    // Write: the bytes sent.  Read: sized to the length asked; filled in.
    Bytes data;
};

class Board;

class Device
{
  public:
    virtual ~Device() = default;

    // One transfer; 0, or -EIO when the device NACKs data.
    virtual int transfer(std::span<Msg> msgs) = 0;

    // Control side: a register as the device holds it, and forcing it
    // regardless of write semantics.  nullopt/false: no such register.
    virtual std::optional<unsigned> peek(unsigned reg) = 0;
    virtual bool poke(unsigned reg, unsigned value) = 0;
    // Holds bits of reg at value until release() (or clearForces()).
    virtual bool force(unsigned reg, uint8_t mask, uint8_t value);
    virtual bool release(unsigned reg);
    virtual void clearForces() {}
    // The faults and forces the model holds now, each added to out as the
    // control request that would set it; where: the device as requests
    // name it ("BUS ADDR"), id: its board.json id.
    virtual void inEffect(const std::string& /*where*/,
                          const std::string& /*id*/,
                          std::vector<std::string>& /*out*/) const
    {}

    // Called once every device of the board exists, to find peers and
    // GPIO lines.
    virtual void wire(Board& /*board*/) {}
};

// A device of byte registers behind a 1- or 2-byte register pointer that
// auto-increments, as EEPROMs, expanders and FPGA register files do.
// Subclasses give registers meaning through readReg/writeReg.
class RegisterDevice : public Device
{
  public:
    explicit RegisterDevice(unsigned addressBytes = 1);

    int transfer(std::span<Msg> msgs) override;
    std::optional<unsigned> peek(unsigned reg) override;
    bool poke(unsigned reg, unsigned value) override;
    bool force(unsigned reg, uint8_t mask, uint8_t value) override;
    bool release(unsigned reg) override;
    void clearForces() override;
    void inEffect(const std::string& where, const std::string& id,
                  std::vector<std::string>& out) const override;

    unsigned addressBytes() const
    {
        return addressBytes_;
    }
    unsigned registerCount() const
    {
        return static_cast<unsigned>(regs_.size());
    }

  protected:
    // What a bus read of reg returns / what a bus write does.
    virtual uint8_t readReg(unsigned reg);
    virtual void writeReg(unsigned reg, uint8_t value);
    // Bits of reg the model computes from its state (power good, ...).
    // poke() stores the other bits and forces these where they differ.
    virtual uint8_t computedMask(unsigned /*reg*/)
    {
        return 0;
    }
    // Count byte of an SMBus block read starting at reg.
    virtual unsigned blockLength(unsigned /*reg*/)
    {
        return 32;
    }

    uint8_t stored(unsigned reg) const
    {
        return regs_[reg % regs_.size()];
    }
    void store(unsigned reg, uint8_t value)
    {
        regs_[reg % regs_.size()] = value;
    }

  private:
    struct Force
    {
        uint8_t mask;
        uint8_t value;
        uint8_t seen; // computed bits when the force was made
        bool sticky;  // false: ends per bit when the model's own value moves
    };

    uint8_t busRead(unsigned reg);
    uint8_t applyForce(unsigned reg, uint8_t raw);

    unsigned addressBytes_;
    unsigned pointer_ = 0;
    std::vector<uint8_t> regs_;
    std::map<unsigned, Force> forces_;
};

} // namespace ubbsim
