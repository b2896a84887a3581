#pragma once

// A plain register file (8- or 16-bit register addresses) with initial
// values from board.json: expanders, temperature sensors, the OAM
// power-manager devices, status registers that clear on writing 1.
//   options: {"address_bytes": 2, "init": {"0xF24E": "0x01"},
//             "w1c": ["0xE0"]}

#include "../device.hpp"
#include "../registry.hpp"

#include <set>

namespace ubbsim
{

class RegisterFile : public RegisterDevice
{
  public:
    explicit RegisterFile(const ModelOptions& options);

  protected:
    void writeReg(unsigned reg, uint8_t value) override;

  private:
    std::set<unsigned> writeOneToClear_;
};

// Loads "init" of the options into dev's registers.
void loadInit(RegisterDevice& dev, const ModelOptions& options);

} // namespace ubbsim
