// The module-ID IO expander (bus 14, 0x27): a register file whose input
// bank 4 carries the hot-swap controllers' power good in bits 0-3, all
// high once the SMC FPGA has enabled them and their delay has passed.
//   options: regfile's, plus {"smc": "smc_fpga"}

#include "../board.hpp"
#include "../options.hpp"
#include "regfile.hpp"
#include "smc_fpga.hpp"

namespace ubbsim
{

namespace
{

constexpr unsigned hotswapBank = 0x04;
constexpr uint8_t hotswapBits = 0x0F;

class ModuleIdExpander : public RegisterFile
{
  public:
    explicit ModuleIdExpander(const ModelOptions& options) :
        RegisterFile(options), smcId_(Options(options).text("smc", "smc_fpga"))
    {}

    void wire(Board& board) override
    {
        smc_ = board.find<SmcFpga>(smcId_);
    }

  protected:
    uint8_t readReg(unsigned reg) override
    {
        if (reg != hotswapBank)
        {
            return stored(reg);
        }
        const bool good = smc_ != nullptr && smc_->hotswapGoodSince();
        return static_cast<uint8_t>((stored(reg) & ~hotswapBits) |
                                    (good ? hotswapBits : 0));
    }
    void writeReg(unsigned reg, uint8_t value) override
    {
        if (reg != hotswapBank) // an input bank
        {
            RegisterFile::writeReg(reg, value);
        }
    }
    uint8_t computedMask(unsigned reg) override
    {
        return reg == hotswapBank ? hotswapBits : 0;
    }

  private:
    std::string smcId_;
    SmcFpga* smc_ = nullptr;
};

} // namespace

UBBSIM_MODEL("module-id-expander", ModuleIdExpander);

} // namespace ubbsim
