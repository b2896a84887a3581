// The retimers behind the retimer switch in process: one answers only on
// its own open channel, its image port reports the held image, refuses
// data writes, and its fault silences it alone.

#include "board_config.hpp"
#include "control.hpp"
#include "i2c_dev.hpp"

#include <linux/i2c-dev.h>

#include <cerrno>
#include <fstream>

#include <gtest/gtest.h>

namespace ubbsim
{
namespace
{

constexpr int retimerBus = 13;

// The shipped board with retimer 5 holding a small image.
class RetimerFiveProgrammed : public ::testing::Test
{
  protected:
    RetimerFiveProgrammed()
    {
        loadBoardFile(board, UBBSIM_BOARD_JSON);
        std::ofstream("/tmp/ubbsim-retimer-test.bin", std::ios::binary)
            << "abc";
        EXPECT_EQ(ctl("retimer 5 load /tmp/ubbsim-retimer-test.bin"), "ok");
    }

    std::string ctl(const std::string& line)
    {
        return handleRequest(board, session, line);
    }

    int openChannels(uint8_t mask)
    {
        OpenFile f;
        f.address = 0x70;
        return I2cDev(board, retimerBus)
            .smbus(f, I2C_SMBUS_WRITE, mask, I2C_SMBUS_BYTE, nullptr);
    }

    // An I2C-block read of the image port; -errno on failure.
    int readPort(uint8_t reg, uint8_t length, uint8_t* out)
    {
        OpenFile f;
        f.address = 0x50;
        i2c_smbus_data d{};
        d.block[0] = length;
        const int rc =
            I2cDev(board, retimerBus)
                .smbus(f, I2C_SMBUS_READ, reg, I2C_SMBUS_I2C_BLOCK_DATA, &d);
        std::copy_n(d.block + 1, length, out);
        return rc;
    }

    int writePort(uint8_t reg, uint8_t value)
    {
        OpenFile f;
        f.address = 0x50;
        i2c_smbus_data d{};
        d.byte = value;
        return I2cDev(board, retimerBus)
            .smbus(f, I2C_SMBUS_WRITE, reg, I2C_SMBUS_BYTE_DATA, &d);
    }

    Board board;
    Session session;
};

TEST_F(RetimerFiveProgrammed, AnswersOnlyOnItsOwnChannel)
{
    uint8_t length[5]{};
    EXPECT_EQ(readPort(0x00, 5, length), -ENXIO); // switch closed
    ASSERT_EQ(openChannels(0x20), 0);
    ASSERT_EQ(readPort(0x00, 5, length), 0);
    EXPECT_EQ(length[0], 3);
    EXPECT_EQ(length[1] | length[2] | length[3], 0);
    EXPECT_EQ(length[4], 0x01); // an image is held
    // SHA-256 of "abc".
    uint8_t digest[32]{};
    ASSERT_EQ(readPort(0x10, 32, digest), 0);
    EXPECT_EQ(digest[0], 0xba);
    EXPECT_EQ(digest[31], 0xad);
    EXPECT_EQ(ctl("retimer 5 state").substr(0, 19), "ok size=3 sha256=ba");

    ASSERT_EQ(openChannels(0x10), 0); // retimer 4: blank
    ASSERT_EQ(readPort(0x00, 5, length), 0);
    EXPECT_EQ(length[0] | length[4], 0);
}

TEST_F(RetimerFiveProgrammed, RefusesWritesAndFaultsAlone)
{
    ASSERT_EQ(openChannels(0x20), 0);
    EXPECT_EQ(writePort(0x00, 0x10), -EIO);
    uint8_t length[1]{};
    ASSERT_EQ(readPort(0x00, 1, length), 0);
    EXPECT_EQ(length[0], 3);

    EXPECT_EQ(ctl("retimer 5 fault nack"), "ok");
    EXPECT_NE(readPort(0x00, 1, length), 0);
    ASSERT_EQ(openChannels(0x10), 0);
    EXPECT_EQ(readPort(0x00, 1, length), 0);
    EXPECT_EQ(ctl("retimer 5 fault clear"), "ok");
    EXPECT_EQ(ctl("retimer 8 state").substr(0, 5), "error");
}

} // namespace
} // namespace ubbsim
