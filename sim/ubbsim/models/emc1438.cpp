// The EMC1438 board temperature monitor (bus 14, 0x4C): the high byte of
// each channel's temperature in whole degrees, read-only to the bus
// (writes to them are ignored, as the device's are); bit 7 set marks a
// channel's reading invalid (a diode fault).  The board's channels:
// 0x00 internal, 0x01 UBB FPGA, 0x23 front, 0x2A back, 0x41 OAM 7,
// 0x43 IBC, 0x45 UFPGA, 0x47 OAM 1.  Product id 0xFD reads 0x59,
// manufacturer 0xFE 0x5D.
// A channel is set with "ubbsim-ctl reg set 14 0x4C REG DEGREES" (0x80 and
// up: invalid).
//   options: {"temps": {"0x23": 38}}

#include "../options.hpp"
#include "regfile.hpp"

#include <set>

namespace ubbsim
{
namespace
{

const std::set<unsigned> temperatureRegisters = {0x00, 0x01, 0x23, 0x2A,
                                                 0x41, 0x43, 0x45, 0x47};

class Emc1438 : public RegisterDevice
{
  public:
    explicit Emc1438(const ModelOptions& options)
    {
        unsigned degrees = 40;
        for (unsigned reg : temperatureRegisters)
        {
            store(reg, static_cast<uint8_t>(degrees++));
        }
        store(0xFD, 0x59);
        store(0xFE, 0x5D);
        Options opts(options);
        auto temps = opts.json().find("temps");
        if (temps != opts.json().end())
        {
            for (const auto& [reg, value] : temps->items())
            {
                store(toNumber(nlohmann::json(reg)),
                      static_cast<uint8_t>(toNumber(value)));
            }
        }
    }

  protected:
    void writeReg(unsigned reg, uint8_t value) override
    {
        if (temperatureRegisters.contains(reg) || reg == 0xFD || reg == 0xFE)
        {
            return;
        }
        store(reg, value);
    }
};

} // namespace

UBBSIM_MODEL("emc1438", Emc1438);

} // namespace ubbsim
