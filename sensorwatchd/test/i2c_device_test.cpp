// I2cDevice against the simulated board's board power monitor (bus 4,
// 0x12) and the UBB FPGA (bus 3, 0x56), with the board's bus faults.

#include "control_client.hpp"
#include "hardware_utils.hpp"
#include "i2c_device.hpp"

#include <gtest/gtest.h>

#include <string>

namespace sensorwatchd
{
namespace
{

// Gives each test an open device on bus 4 and a known register value. Faults live in the simulator
// and outlast the device object, so they are cleared both before and after a test.
class BoardPowerMonitor : public testing::Test
{
  protected:
    void SetUp() override
    {
        ubbsim::control("fault 4 0x12 clear");
        ubbsim::control("reg set 4 0x12 0xD2 1697");
        device.OpenDevice(&status);
        ASSERT_EQ(0, status);
    }
    void TearDown() override
    {
        device.CloseDevice();
        ubbsim::control("fault 4 0x12 clear");
    }

    I2cDevice device{4};
    // Starts at -1 so that the check in SetUp passes only if OpenDevice has stored a 0.
    int status = -1;
};

TEST_F(BoardPowerMonitor, StatusCodesUnderFaults)
{
    struct Case
    {
        const char* fault; // "" for none
        bool usePec;
        int result;
        int status;
    };
    // The result is the number of bytes read, or -1. A short read still returns its count of 1,
    // with or without PEC, so callers need the status to notice it.
    const Case cases[] = {
        {"", true, 2, i2cOk},
        {"", false, 2, i2cOk},
        {"nack", true, -1, i2cAddressFailed}, // the board NACKs the address
        {"short-read", false, 1, i2cShortRead},
        {"short-read", true, 1, i2cShortRead},
        {"pec-error", true, -1, i2cPecFailed},
        {"fail-next 2", true, 2, i2cOk}, // the third try succeeds
    };
    for (const Case& c : cases)
    {
        // A fault stays set until cleared and would otherwise carry over into the next case.
        ubbsim::control("fault 4 0x12 clear");
        if (*c.fault != '\0')
        {
            ubbsim::control(std::string("fault 4 0x12 ") + c.fault);
        }
        // The filler shows whether a failed read has touched the caller's buffer.
        uint8_t buffer[2] = {0xAA, 0xAA};
        const int rc = device.ReadDevice(&status, 0x12, 0xD2, buffer, 2,
                                         c.usePec);
        EXPECT_EQ(c.result, rc) << c.fault << " pec " << c.usePec;
        EXPECT_EQ(c.status, status) << c.fault << " pec " << c.usePec;
        if (c.status == i2cOk)
        {
            // The low byte comes first: 1697 is 0x06A1, so buffer holds 0xA1 and then 0x06.
            EXPECT_EQ(1697, buffer[0] | buffer[1] << 8) << c.fault;
        }
        else if (c.status == i2cPecFailed)
        {
            // Nothing of a read whose PEC never matched reaches the caller.
            EXPECT_EQ(0xAA, buffer[0]);
        }
    }
}

TEST_F(BoardPowerMonitor, PecWriteReportsAFailedWrite)
{
    const uint8_t data[1] = {0x01};
    EXPECT_GE(device.WriteDevice(&status, 0x12, 0x10, data, 1, true), 0);
    EXPECT_EQ(i2cOk, status);
    ubbsim::control("fault 4 0x12 write-error");
    EXPECT_LT(device.WriteDevice(&status, 0x12, 0x10, data, 1, true), 0);
    EXPECT_EQ(i2cWriteFailed, status);
    // The fault is still active, so a write without PEC must report the same failure.
    EXPECT_LT(device.WriteDevice(&status, 0x12, 0x10, data, 1, false), 0);
    EXPECT_EQ(i2cWriteFailed, status);
}

TEST(UnopenedDevice, FailsAtTheAddressStep)
{
    I2cDevice device(4);
    int status = 0;
    uint8_t buffer[2];
    // Reading without OpenDevice is reported as an address failure; i2cOpenFailed comes from
    // OpenDevice itself, as for bus 42 below.
    EXPECT_EQ(-1, device.ReadDevice(&status, 0x12, 0xD2, buffer, 2, true));
    EXPECT_EQ(i2cAddressFailed, status);
    I2cDevice missing(42);
    missing.OpenDevice(&status);
    EXPECT_EQ(i2cOpenFailed, status);
}

TEST(UbbFpga, PresenceRegisterPlainRead)
{
    I2cDevice device(3);
    int status = 0;
    device.OpenDevice(&status);
    // Differs from the expected 0x00, so the last check proves that the read stored a byte.
    uint8_t presence = 0xAA;
    EXPECT_EQ(1, device.ReadDevice(&status, 0x56, 0x63, &presence, 1, false));
    EXPECT_EQ(0, status);
    EXPECT_EQ(0x00, presence);
    device.CloseDevice();
}

TEST(BaseEnableLine, GpioReadAtOffset69)
{
    ubbsim::control("line set GPU_BASE_PWR_EN 1");
    EXPECT_EQ(1, GetGPIOValue(69));
    ubbsim::control("line set GPU_BASE_PWR_EN 0");
    EXPECT_EQ(0, GetGPIOValue(69));
    // An offset that cannot be read gives -1, distinct from both line levels.
    EXPECT_EQ(-1, GetGPIOValue(300));
}

} // namespace
} // namespace sensorwatchd
