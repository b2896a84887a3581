// The transfer shapes through /dev/i2c-N as daemons make them (plain
// read/write, libi2c, I2C_PEC, I2C_RDWR), in the board environment.

#include "control_client.hpp"

// Each test opens a bus node through Bus, drives it with plain system calls or libi2c, then asks
// the simulator over its control channel what arrived, as a wire trace or a register value. The
// simulator's state outlives the Bus objects, so the tests that inject a fault or take a bus away
// undo it before they end.
extern "C"
{
#include <i2c/smbus.h>
}
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace
{

using namespace std::chrono_literals;

// An open bus with a slave address, as the daemons' helpers make it.
class Bus
{
  public:
    Bus(int bus, int address) :
        fd_(::open(("/dev/i2c-" + std::to_string(bus)).c_str(), O_RDWR))
    {
        // EXPECT, because ASSERT returns from the function and does not compile in a constructor;
        // after a failed open the test goes on with fd -1.
        EXPECT_GE(fd_, 0) << std::strerror(errno);
        EXPECT_EQ(0, ::ioctl(fd_, I2C_SLAVE, address));
    }
    ~Bus()
    {
        ::close(fd_);
    }
    int fd() const
    {
        return fd_;
    }

  private:
    int fd_;
};

std::string trace(const std::string& device)
{
    return ubbsim::control("trace " + device);
}

TEST(FuseI2c, PlainWriteThenRegisterAddressWriteAndRead)
{
    Bus bus(3, 0x56);
    const uint8_t write[] = {0x91, 0x10, 0x10};
    ASSERT_EQ(3, ::write(bus.fd(), write, 3));
    const uint8_t reg = 0x91;
    ASSERT_EQ(1, ::write(bus.fd(), &reg, 1));
    uint8_t back[2] = {};
    ASSERT_EQ(2, ::read(bus.fd(), back, 2));
    EXPECT_EQ(0x10, back[0]);
    EXPECT_EQ(0x10, back[1]);
    // In a trace "; " separates transfers and ", " joins the messages of one combined transfer.
    // Here the register address and the read are two system calls, hence "; ".
    EXPECT_NE(std::string::npos,
              trace("3 0x56").find("w 91 10 10; w 91; r 10 10"));
}

TEST(FuseI2c, SmbusI2cBlockReadAndWrite)
{
    Bus bus(14, 0x20);
    const uint8_t table[] = {0x63, 0x18, 0xC6, 0x31, 0x8C};
    ASSERT_EQ(0, i2c_smbus_write_i2c_block_data(bus.fd(), 0x08, 5, table));
    uint8_t back[5] = {};
    ASSERT_EQ(5, i2c_smbus_read_i2c_block_data(bus.fd(), 0x08, 5, back));
    EXPECT_EQ(0, std::memcmp(table, back, 5));
    // Five bytes from register 0x08 fill 0x08 to 0x0c, so the last one, 0x8C, sits at 0x0c.
    EXPECT_EQ("0x8c", ubbsim::control("reg get 14 0x20 0x0c"));
}

TEST(FuseI2c, SendByteAndWriteByteWithPec)
{
    Bus bus(4, 0x1E);
    ASSERT_EQ(0, ::ioctl(bus.fd(), I2C_PEC, 1));
    EXPECT_EQ(0, i2c_smbus_write_byte_data(bus.fd(), 0x00, 0x00));
    EXPECT_EQ(0, i2c_smbus_write_byte(bus.fd(), 0x03));
    ASSERT_EQ(0, ::ioctl(bus.fd(), I2C_PEC, 0));
    EXPECT_NE(std::string::npos, trace("4 0x1e").find("w 03 pec 0c"));

    ubbsim::control("fault 4 0x1e pec-error");
    // Under this fault the ioctl that switches PEC on fails by itself, before a transfer is made.
    EXPECT_EQ(-1, ::ioctl(bus.fd(), I2C_PEC, 1));
    ubbsim::control("fault 4 0x1e clear");
}

TEST(FuseI2c, RdwrWithTwoByteRegister)
{
    Bus bus(5, 0x56);
    uint8_t reg[2] = {0xF2, 0x4B};
    uint8_t value = 0xAA;
    i2c_msg msgs[2] = {{0x56, 0, 2, reg}, {0x56, I2C_M_RD, 1, &value}};
    i2c_rdwr_ioctl_data data{msgs, 2};
    // I2C_RDWR returns the number of messages carried out, here the write and the read.
    ASSERT_EQ(2, ::ioctl(bus.fd(), I2C_RDWR, &data));
    EXPECT_EQ(0x00, value);
    EXPECT_NE(std::string::npos, trace("5 0x56").find("w f2 4b, r 00"));
}

TEST(FuseI2c, AbsentDeviceNacksAndMissingBusDoesNotOpen)
{
    Bus bus(4, 0x33);
    EXPECT_EQ(-ENXIO, i2c_smbus_read_byte_data(bus.fd(), 0));
    ubbsim::control("bus 9 missing");
    EXPECT_EQ(-1, ::open("/dev/i2c-9", O_RDWR));
    EXPECT_EQ(ENOENT, errno);
    ubbsim::control("bus 9 present");
}

TEST(FuseI2c, EnablingARailRaisesItsPowerGood)
{
    Bus bus(4, 0x25);
    ASSERT_EQ(0, i2c_smbus_write_byte_data(bus.fd(), 0x08, 0x10));
    EXPECT_EQ(0x00, i2c_smbus_read_byte_data(bus.fd(), 0x03) & 0x40);
    // The simulator runs on real time here, so the test polls, and the deadline keeps a rail that
    // never comes up from hanging it.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    int good = 0;
    while (good == 0 && std::chrono::steady_clock::now() < deadline)
    {
        good = i2c_smbus_read_byte_data(bus.fd(), 0x03) & 0x40;
    }
    EXPECT_EQ(0x40, good);
}

} // namespace
