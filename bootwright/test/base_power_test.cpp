// Base power-on steps that must not go on from a register that was not
// read, on the simulated board with the D-Bus service on a thread of this
// program.

#include "power/power_base.hpp"
#include "power/rails.hpp"
#include "standby_board.hpp"

#include <gtest/gtest.h>

namespace
{

using namespace standby_board;

struct UnreadCase
{
    const char* name;
    const char* fault; // a device whose reads fail
};

class UnreadRegister : public ::testing::TestWithParam<UnreadCase>
{
  protected:
    void TearDown() override
    {
        ctl(std::string("fault ") + GetParam().fault + " clear");
    }
};

TEST_P(UnreadRegister, FailsTheSetUpStepWithoutWritingAGuess)
{
    coldBoard();
    setReg(smc, 0x09, 0x06); // OAM 3.3 V rails on, I2C switch in reset
    setReg(smc, 0x0A, 0x00);
    ctl(std::string("fault ") + GetParam().fault + " read-error");
    PowerContext context;
    context.modulePowerFault = true; // no wait for the host
    EXPECT_EQ(Base_Pwr_on_Sqnc(context), 0);
    EXPECT_EQ(context.lastPowerFaultEvent, baseSetupFailed);
    EXPECT_FALSE(context.baseOn);
    ctl(std::string("fault ") + GetParam().fault + " clear");
    EXPECT_EQ(reg(smc, 0x09), 0x06U) << "rails kept, hot-swaps not enabled";
    EXPECT_EQ(reg(smc, 0x0A), 0x00U) << "IO expanders still in reset";
}

INSTANTIATE_TEST_SUITE_P(Steps, UnreadRegister,
                         ::testing::Values(UnreadCase{"i2cSwitch", "4 0x25"},
                                           UnreadCase{"presence", "3 0x56"}),
                         [](const auto& info) {
                             return std::string(info.param.name);
                         });

} // namespace
