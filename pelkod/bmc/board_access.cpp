/*
 * Runs byte-level I2C transfers through the kernel's i2c-dev nodes, uses them to read two status
 * registers of the FPGA and to program its JTAG multiplexer, and reads or drives GPIO lines by
 * name through libgpiod. Nothing is kept between calls: a transfer opens and closes its own bus
 * descriptor, and a GPIO read or write finds, requests and releases its line. Control runs from
 * jtagMuxEnable through oamStatusRead and readRegister down to boardI2cTransfer, whose result code
 * travels back up.
 */
#include "bmc/board_access.hpp"

#include "debug_log.hpp"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gpiod.hpp>

#include <cstdio>

namespace bmc
{

using pelko::debugLog;

// Two or more bytes go out as one message; a single byte is just the register offset, which the
// read phase sends itself. With bytes {0x50, 0x01} and readCount 1 the bus sees a write of 0x50
// 0x01, a write of 0x50, then a one-byte read. writeBytes must hold at least one byte whenever
// readCount is positive.
int boardI2cTransfer(int bus, int address, int writeCount,
                     const uint8_t* writeBytes, int readCount,
                     uint8_t* readBuffer)
{
    // Nine fixed characters, up to five digits and the terminator fill the 15 bytes exactly;
    // snprintf cuts a longer number short instead of overrunning.
    char path[15];
    std::snprintf(path, sizeof path, "/dev/i2c-%d", bus);
    const int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0)
    {
        debugLog(1, "Failed to open the I2C bus.");
        return 1;
    }
    // The returns below go through this lambda, so the descriptor is closed on success and failure
    // alike.
    const auto done = [fd](int result) {
        close(fd);
        return result;
    };
    // Binds the address to this descriptor, because the plain read and write calls below carry
    // none. The kernel refuses an address that one of its own drivers has claimed.
    if (ioctl(fd, I2C_SLAVE, address) < 0)
    {
        debugLog(1, "Failed to acquire bus access and/or talk to slave.");
        return done(2);
    }
    if (writeCount > 1)
    {
        debugLog(3, "I2C writing...");
        for (int i = 0; i < writeCount; ++i)
        {
            debugLog(3, "W0x%02x ", writeBytes[i]);
        }
        if (write(fd, writeBytes, static_cast<size_t>(writeCount)) !=
            writeCount)
        {
            debugLog(1, "I2C write function failed.");
            return done(3);
        }
        debugLog(3, "I2C write function success.");
    }
    if (readCount <= 0)
    {
        return done(0);
    }
    debugLog(3, "I2C reading...");
    // Points the device at the register to read. This is a transaction of its own, so a stop
    // condition separates it from the read.
    if (write(fd, writeBytes, 1) != 1)
    {
        debugLog(1, "For Mapping offset, I2C write function failed.");
        return done(3);
    }
    debugLog(3, "For Mapping offset, I2C write function success.");
    if (read(fd, readBuffer, static_cast<size_t>(readCount)) != readCount)
    {
        debugLog(1, "I2C read function failed.\n");
        return done(4);
    }
    debugLog(3, "I2C read function success.\n");
    for (int i = 0; i < readCount; ++i)
    {
        debugLog(3, "R0x%02x ", readBuffer[i]);
    }
    return done(0);
}

namespace
{

int readRegister(uint8_t reg, uint8_t& value)
{
    return boardI2cTransfer(ubbFpgaBus, ubbFpgaAddress, 1, &reg, 1, &value);
}

} // namespace

// Each output is assigned only when its own read succeeds, so callers initialise both first, as
// jtagMuxEnable does.
int oamStatusRead(uint8_t& presence, uint8_t& powerGood)
{
    uint8_t value = 0;
    int rc = readRegister(regPresence, value);
    if (rc == 0)
    {
        debugLog(3, "OAM PRESENT status on register 0x63 is: 0x%02x", value);
        presence = value;
    }
    else
    {
        debugLog(1, "Error code: %d when got OAM present register 0x63", rc);
    }
    rc = readRegister(regPowerGood, value);
    if (rc == 0)
    {
        debugLog(3, "OAM POWER status on register 0x61 is: 0x%02x", value);
        powerGood = value;
    }
    else
    {
        debugLog(1,
                 "Error code: %d when got OAM Module power good register 0x61",
                 rc);
    }
    return rc;
}

// Enables the multiplexer bit of each module that is present and powered. Presence is active low,
// power good active high: presence 0xFC and powerGood 0x01 mark modules 0 and 1 as present but
// only 0 as powered, giving enable 0x01.
int jtagMuxEnable()
{
    uint8_t presence = 0;
    uint8_t powerGood = 0;
    uint8_t enable = 0;
    if (const int rc = oamStatusRead(presence, powerGood); rc != 0)
    {
        debugLog(1,
                 "JTAG Mux Control Failure, Error to get OAM Module Status, "
                 "Reture Code: %d",
                 rc);
    }
    else
    {
        for (int i = 0; i < 8; ++i)
        {
            if (!(presence & (1 << i)) && (powerGood & (1 << i)))
            {
                enable |= static_cast<uint8_t>(1 << i);
            }
        }
    }
    // When the status read reports an error, enable is still 0 and is written all the same, which
    // switches every multiplexer bit off.
    const uint8_t bytes[2] = {regJtagMux, enable};
    uint8_t back = 0;
    const int rc =
        boardI2cTransfer(ubbFpgaBus, ubbFpgaAddress, 2, bytes, 1, &back);
    if (rc == 0)
    {
        debugLog(3, "Enabled JTAG Mux (Reg: 0x%02x). Value: 0x%02x", regJtagMux,
                 back);
    }
    else
    {
        debugLog(1, "Error code: %d when enabled JTAG Mux (Reg: 0x%02x).", rc,
                 regJtagMux);
    }
    return rc;
}

namespace
{

// A lookup that throws yields the same empty line as an unknown name, so callers need a single
// test.
gpiod::line findLine(const std::string& name)
{
    try
    {
        return gpiod::find_line(name);
    }
    catch (const std::exception&)
    {
        return gpiod::line();
    }
}

} // namespace

bool gpioLineExists(const std::string& lineName)
{
    return static_cast<bool>(findLine(lineName));
}

int getGPIOValue(const std::string& lineName)
{
    gpiod::line line = findLine(lineName);
    if (!line)
    {
        debugLog(0, "Can't find line: %s\n", lineName.c_str());
        return -1;
    }
    try
    {
        line.request({"getGPIOValue", gpiod::line_request::DIRECTION_INPUT, 0});
    }
    catch (const std::exception& e)
    {
        debugLog(0, "Error setting gpio as Input:: %s, Err Message:%s\n",
                 lineName.c_str(), e.what());
        return -1;
    }
    int value = -1;
    try
    {
        value = line.get_value();
    }
    catch (const std::exception& e)
    {
        debugLog(0, "Error getting gpio value for: %s, Err Message:%s\n",
                 lineName.c_str(), e.what());
    }
    // Reached after a failed read too; a line left requested could not be requested again by the
    // next call.
    line.release();
    return value;
}

int setGPIOValue(const std::string& lineName, int value)
{
    gpiod::line line = findLine(lineName);
    if (!line)
    {
        debugLog(0, "Can't find line: %s\n", lineName.c_str());
        return 0;
    }
    try
    {
        // Requested with the level it is about to get: an active-low line
        // never shows a glitch at the request.
        line.request({"setGPIOValue", gpiod::line_request::DIRECTION_OUTPUT, 0},
                     value);
    }
    catch (const std::exception& e)
    {
        debugLog(0, "Error setting gpio as Output:: %s, Err Message:%s\n",
                 lineName.c_str(), e.what());
        return 0;
    }
    int result = 1;
    try
    {
        // The request has already driven this level; the explicit set repeats it, and its outcome
        // decides between 1 and 0.
        line.set_value(value);
    }
    catch (const std::exception& e)
    {
        debugLog(0, "Error setting gpio value for: %s, Err Message:%s\n",
                 lineName.c_str(), e.what());
        result = 0;
    }
    line.release();
    return result;
}

} // namespace bmc
