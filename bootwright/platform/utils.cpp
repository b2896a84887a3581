/*
 * Gives the program its low-level access to I2C devices through /dev/i2c-N, to GPIO lines through
 * libgpiod and to an MCTP endpoint service through sd-bus. The I2C part has two layers: functions
 * that work on an already opened channel, and Bus functions that open a channel, run one of the
 * former and close it again. On a channel the slave address is selected before the transfer,
 * because the kernel remembers it per descriptor. Where a function takes a status pointer it may
 * be null; otherwise it receives a code for the step that failed, which WriteReadWithRetry also
 * uses as the event code for the log. The GPIO functions request a line for one access and release
 * it, and an MCTP call uses a bus connection of its own.
 */
#include "platform/utils.hpp"

#include "logging.hpp"
#include "platform/events.hpp"
#include "time.hpp"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <gpiod.hpp>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <system_error>

// C linkage makes the calls below bind to the unmangled symbols of the C library.
extern "C"
{
#include <i2c/smbus.h>
}

using phosphor::logging::level;

// Console lines of the helpers, with the prefix and the caller's position.
#define CONSOLE_LINE(lvl)                                                      \
    Logger(level::lvl, __FILE__, __LINE__, true, false, true, "", "", "", "")

namespace
{

void setStatus(int* status, int value)
{
    if (status != nullptr)
    {
        *status = value;
    }
}

// Returns false so that a caller can store the code and leave in one statement.
bool fail(int* status, int value)
{
    setStatus(status, value);
    return false;
}

bool succeed(int* status)
{
    setStatus(status, i2cOk);
    return true;
}

// " errno=N (text)" with the number in the stream's current base.
struct ErrnoText
{
    // An errno saved before the log line is begun, since building that line may itself change
    // errno.
    int number;
};

std::ostream& operator<<(std::ostream& out, ErrnoText e)
{
    return out << " errno=" << e.number << " (" << std::strerror(e.number)
               << ")";
}

// A byte as a number rather than a character.
unsigned num(uint8_t value)
{
    return value;
}

// SetSlaveAddr for the operations that add a line of their own when it
// fails.
bool setSlaveAddrNamed(I2cChannel& channel, int* status, int address)
{
    if (!SetSlaveAddr(channel, status, address))
    {
        CONSOLE_LINE(ERR) << "Fail to SetSlaveAddr 0x" << std::hex << address;
        return false;
    }
    return true;
}

// Keeps the operation's result in a local so that the channel is closed on success and failure
// alike. The operation stores its own status through the pointer it captured; only a failed open
// is recorded here.
template <typename Operation>
bool onBus(int* status, int bus, Operation operation)
{
    I2cChannel channel(bus);
    if (!OpenChannel(channel, status))
    {
        CONSOLE_LINE(ERR) << "Fail to OpenCHannel";
        return fail(status, i2cOpenFailed);
    }
    bool ok = operation(channel);
    CloseChannel(channel);
    return ok;
}

} // namespace

// Bus 3 opens "/dev/i2c-3". O_CLOEXEC keeps the descriptor out of programs this process executes.
// After a failure fd is negative, which CloseChannel accepts.
bool OpenChannel(I2cChannel& channel, int* status)
{
    const std::string path = "/dev/i2c-" + std::to_string(channel.bus);
    channel.fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (channel.fd < 0)
    {
        CONSOLE_LINE(ERR) << "Failed to open the I2C bus";
        return fail(status, i2cOpenFailed);
    }
    return succeed(status);
}

void CloseChannel(I2cChannel& channel)
{
    if (channel.fd >= 0)
    {
        close(channel.fd);
        // Marks the channel closed, so a second CloseChannel cannot close an unrelated file that
        // was given the same descriptor number meanwhile.
        channel.fd = -1;
    }
}

// The address stays set on the descriptor and applies to later read(), write() and SMBus calls on
// it, so every transfer to another device needs this call again. The kernel refuses an address
// that one of its own drivers has claimed (EBUSY).
bool SetSlaveAddr(I2cChannel& channel, int* status, int address)
{
    if (ioctl(channel.fd, I2C_SLAVE, static_cast<long>(address)) < 0)
    {
        const int err = errno;
        CONSOLE_LINE(ERR)
            << "Failed to acquire bus access and/or talk to slave, addr=0x"
            << std::hex << address << ErrnoText{err};
        return fail(status, i2cSlaveAddressFailed);
    }
    return succeed(status);
}

// Packet-error checking is also a setting of the descriptor and lasts until it is changed or the
// channel is closed. It affects SMBus transfers, not plain read() and write().
bool SetPec(I2cChannel& channel, int* status, int value)
{
    if (ioctl(channel.fd, I2C_PEC, static_cast<long>(value)) < 0)
    {
        const int err = errno;
        CONSOLE_LINE(ERR) << "Failed to set the PEC, value=" << value
                          << ErrnoText{err};
        return fail(status, i2cPecFailed);
    }
    return succeed(status);
}

bool WriteMemByte(I2cChannel& channel, int* status, int address, uint8_t reg,
                  uint8_t data)
{
    if (!SetSlaveAddr(channel, status, address))
    {
        return false;
    }
    // Register and data must go out in one write(), which is one I2C message: register 0xE0 with
    // data 0x77 is sent as the bytes E0 77. Two separate writes would make the device take the
    // data byte for a register number.
    const std::array<uint8_t, 2> bytes{reg, data};
    const ssize_t ret = write(channel.fd, bytes.data(), bytes.size());
    if (ret != static_cast<ssize_t>(bytes.size()))
    {
        const int err = errno;
        CONSOLE_LINE(ERR) << "I2C write to memory failed, addr=0x" << std::hex
                          << address << " mem_addr=0x" << num(reg) << " data=0x"
                          << num(data) << std::dec << " ret=" << ret
                          << " expected=" << 2U << ErrnoText{err};
        return fail(status, i2cWriteFailed);
    }
    return succeed(status);
}

bool WriteMemBuffer(I2cChannel& channel, int* status, int address, uint8_t reg,
                    uint8_t count, const uint8_t* data)
{
    if (!SetSlaveAddr(channel, status, address))
    {
        return false;
    }
    // Room for the register byte and the largest count a uint8_t can hold: 1 + 255 = 256.
    std::array<uint8_t, 256> bytes{};
    bytes[0] = reg;
    // With count 0 just the register byte is sent, and data may then be null because it is not
    // touched.
    if (count != 0)
    {
        std::memcpy(&bytes[1], data, count);
    }
    const size_t expected = count + 1U;
    const ssize_t ret = write(channel.fd, bytes.data(), expected);
    // A short write counts as a failure too, since the device then holds part of the data at most.
    if (ret != static_cast<ssize_t>(expected))
    {
        const int err = errno;
        CONSOLE_LINE(ERR) << "I2C write to memory from buffer failed, addr=0x"
                          << std::hex << address << " mem_addr=0x" << num(reg)
                          << std::dec << " n_bytes=" << num(count)
                          << " ret=" << ret << " expected=" << expected
                          << ErrnoText{err};
        return fail(status, i2cWriteFailed);
    }
    return succeed(status);
}

// Answers 1 for a byte read and 0 for a failure, so callers compare with 1. Selecting the register
// and reading it are two separate transactions with a stop between them: the device has to keep
// its register pointer across the stop. Use ReadMem16's combined transfer as the model for a
// device that does not. On a failed register write, data is left as it was.
int ReadMemByte(I2cChannel& channel, int* status, int address, uint8_t reg,
                uint8_t* data)
{
    if (!SetSlaveAddr(channel, status, address))
    {
        return 0;
    }
    ssize_t ret = write(channel.fd, &reg, 1);
    if (ret != 1)
    {
        const int err = errno;
        CONSOLE_LINE(ERR) << "I2C write register address failed, addr=0x"
                          << std::hex << address << " mem_addr=0x" << num(reg)
                          << std::dec << " write_ret=" << ret
                          << " expected=" << 1U << ErrnoText{err};
        setStatus(status, i2cWriteFailed);
        return 0;
    }
    ret = read(channel.fd, data, 1);
    if (ret != 1)
    {
        const int err = errno;
        CONSOLE_LINE(ERR) << "I2C read from memory failed, addr=0x" << std::hex
                          << address << " mem_addr=0x" << num(reg) << std::dec
                          << " read_ret=" << ret << " expected=" << 1U
                          << ErrnoText{err};
        setStatus(status, i2cReadFailed);
        return 0;
    }
    setStatus(status, i2cOk);
    return 1;
}

// Works in two transactions like ReadMemByte and relies on the device advancing its register
// pointer by itself for the count bytes. A failed register write is reported through status alone,
// without a log line here.
bool ReadMemBlock(I2cChannel& channel, int* status, int address, uint8_t reg,
                  uint8_t count, uint8_t* data)
{
    if (!SetSlaveAddr(channel, status, address))
    {
        return false;
    }
    if (write(channel.fd, &reg, 1) != 1)
    {
        return fail(status, i2cWriteFailed);
    }
    if (read(channel.fd, data, count) != static_cast<ssize_t>(count))
    {
        CONSOLE_LINE(ERR) << "I2C read from memory failed";
        return fail(status, i2cReadFailed);
    }
    return succeed(status);
}

bool SmbusReadBlock(I2cChannel& channel, int* status, int address,
                    uint8_t command, uint8_t* data, uint8_t count)
{
    if (!setSlaveAddrNamed(channel, status, address))
    {
        return false;
    }
    // The library limits one block read to 32 bytes. A count of 40 therefore yields at most 32,
    // which differs from count and is reported as a read failure; split longer reads.
    const int32_t got =
        i2c_smbus_read_i2c_block_data(channel.fd, command, count, data);
    if (got != static_cast<int32_t>(count))
    {
        const int err = errno;
        CONSOLE_LINE(ERR) << "I2C SMbus read failed, addr=0x" << std::hex
                          << address << " cmd=0x" << num(command) << std::dec
                          << " readsize=" << static_cast<uint32_t>(got)
                          << " expected=" << num(count) << ErrnoText{err};
        return fail(status, i2cReadFailed);
    }
    return succeed(status);
}

namespace
{

// The SMBus write of SmbusWriteByte / SmbusWriteByteData, with packet-error
// checking switched on around it when asked.  write() returns the transfer's
// result and logs its own failure line.
template <typename Write>
bool smbusWrite(I2cChannel& channel, int* status, int address, bool pec,
                Write write)
{
    if (!setSlaveAddrNamed(channel, status, address))
    {
        return false;
    }
    // The order matters: checking is switched on after the address is set and before the transfer
    // it is to protect. When this step fails nothing has been written, and status keeps the code
    // SetPec stored.
    if (pec && !SetPec(channel, status, 1))
    {
        CONSOLE_LINE(ERR) << "Fail to enable the PEC";
        return false;
    }
    if (!write())
    {
        return fail(status, i2cWriteFailed);
    }
    // Restores the channel for later transfers without packet-error checking. A failure here makes
    // the whole call fail although the device has already taken the write, so false does not prove
    // that nothing was sent.
    if (pec && !SetPec(channel, status, 0))
    {
        CONSOLE_LINE(ERR) << "Fail to disable the PEC";
        return false;
    }
    return succeed(status);
}

} // namespace

// Sends the command as the single byte of the message, with no data after it. The lambda may
// capture by reference because smbusWrite runs it before returning.
bool SmbusWriteByte(I2cChannel& channel, int* status, int address,
                    uint8_t command, bool pec)
{
    return smbusWrite(channel, status, address, pec, [&] {
        const int32_t ret = i2c_smbus_write_byte(channel.fd, command);
        if (ret < 0)
        {
            const int err = errno;
            CONSOLE_LINE(ERR) << "I2C Write byte failed, addr=0x" << std::hex
                              << address << " cmd=0x" << num(command)
                              << std::dec << " ret=" << ret << ErrnoText{err};
            return false;
        }
        return true;
    });
}

bool SmbusWriteByteData(I2cChannel& channel, int* status, int address,
                        uint8_t command, uint8_t data, bool pec)
{
    return smbusWrite(channel, status, address, pec, [&] {
        const int32_t ret =
            i2c_smbus_write_byte_data(channel.fd, command, data);
        if (ret < 0)
        {
            const int err = errno;
            CONSOLE_LINE(ERR)
                << "I2C Write byte data failed, addr=0x" << std::hex << address
                << " cmd=0x" << num(command) << " data=0x" << num(data)
                << std::dec << " ret=" << ret << ErrnoText{err};
            return false;
        }
        return true;
    });
}

namespace
{

// One I2C_RDWR transfer: write the bytes, then read count bytes.
bool writeThenRead(int fd, int address, uint8_t* out, uint16_t outCount,
                   uint8_t* in, uint16_t inCount)
{
    // Both messages go to the kernel in one ioctl, which joins them with a repeated start instead
    // of a stop, so no other master can slip in between selecting the register and reading it. The
    // address travels in the messages, so the descriptor needs no I2C_SLAVE call for this.
    std::array<i2c_msg, 2> messages{};
    messages[0].addr = static_cast<uint16_t>(address);
    messages[0].flags = 0;
    messages[0].len = outCount;
    messages[0].buf = out;
    messages[1].addr = static_cast<uint16_t>(address);
    messages[1].flags = I2C_M_RD;
    messages[1].len = inCount;
    messages[1].buf = in;
    i2c_rdwr_ioctl_data transfer{messages.data(), messages.size()};
    // The ioctl answers the number of messages carried out; anything but 2 means the transfer is
    // incomplete.
    return ioctl(fd, I2C_RDWR, &transfer) == static_cast<int>(messages.size());
}

} // namespace

bool ReadMem16(I2cChannel& channel, int* status, int address, uint16_t reg,
               uint8_t* data, uint16_t count)
{
    // The combined transfer below carries its own address; this step adds the kernel's check that
    // no driver has claimed the device, with its own status code.
    if (!setSlaveAddrNamed(channel, status, address))
    {
        return false;
    }
    // The register number goes out high byte first: 0xF24E becomes F2 4E.
    std::array<uint8_t, 2> regBytes{static_cast<uint8_t>(reg >> 8),
                                    static_cast<uint8_t>(reg & 0xFF)};
    if (!writeThenRead(channel.fd, address, regBytes.data(), regBytes.size(),
                       data, count))
    {
        // A refused register number and a failed read are the same single transfer, so both report
        // i2cReadFailed.
        return fail(status, i2cReadFailed);
    }
    return succeed(status);
}

// Like the other Bus functions, opens and closes the bus for this one operation. For several
// accesses in a row, opening a channel once and using the channel functions saves the repeated
// opens.
bool BusWriteMemByte(int* status, int bus, int address, uint8_t reg,
                     uint8_t data)
{
    return onBus(status, bus, [&](I2cChannel& channel) {
        return WriteMemByte(channel, status, address, reg, data);
    });
}

bool BusWriteMemBuffer(int* status, int bus, int address, uint8_t reg,
                       uint8_t count, const uint8_t* data)
{
    return onBus(status, bus, [&](I2cChannel& channel) {
        return WriteMemBuffer(channel, status, address, reg, count, data);
    });
}

bool BusReadMemByte(int* status, int bus, int address, uint8_t reg,
                    uint8_t* data)
{
    return onBus(status, bus, [&](I2cChannel& channel) {
        return ReadMemByte(channel, status, address, reg, data) == 1;
    });
}

bool BusSmbusReadBlock(int* status, int bus, int address, uint8_t command,
                       uint8_t* data, uint8_t count)
{
    return onBus(status, bus, [&](I2cChannel& channel) {
        return SmbusReadBlock(channel, status, address, command, data, count);
    });
}

bool BusSmbusWriteByte(int* status, int bus, int address, uint8_t command,
                       bool pec)
{
    return onBus(status, bus, [&](I2cChannel& channel) {
        return SmbusWriteByte(channel, status, address, command, pec);
    });
}

bool BusSmbusWriteByteData(int* status, int bus, int address, uint8_t command,
                           uint8_t data, bool pec)
{
    return onBus(status, bus, [&](I2cChannel& channel) {
        return SmbusWriteByteData(channel, status, address, command, data, pec);
    });
}

bool BusReadMem16(int* status, int bus, int address, uint16_t reg,
                  uint8_t* data, uint16_t count)
{
    return onBus(status, bus, [&](I2cChannel& channel) {
        return ReadMem16(channel, status, address, reg, data, count);
    });
}

// Writes the register and reads the same one back on one channel. The two values are not compared:
// success means that both transfers went through, and the caller judges what data now holds. After
// a failed write no read is tried.
bool BusWriteReadMemByte(int* status, int bus, int address, uint8_t reg,
                         uint8_t writeData, uint8_t* data)
{
    return onBus(status, bus, [&](I2cChannel& channel) {
        if (!WriteMemByte(channel, status, address, reg, writeData))
        {
            std::printf("Write 0x%02x fail\n", reg);
            return false;
        }
        if (ReadMemByte(channel, status, address, reg, data) != 1)
        {
            std::printf("Read 0x%02x fail\n", reg);
            return false;
        }
        return true;
    });
}

namespace
{

// The arguments of one WriteReadWithRetry call, passed on unchanged to every attempt. The buffers
// are borrowed from the caller.
struct Transfer
{
    int bus;
    int address;
    uint8_t reg;
    uint8_t writeCount;
    const uint8_t* writeBuffer;
    uint8_t readCount;
    uint8_t* readBuffer;
};

// A count and its buffer must come together: a count of 2 with a null buffer is refused, and so is
// a buffer with a count of 0. A call with neither half passes; its attempt then merely opens the
// bus.
bool properCall(const Transfer& t)
{
    return (t.writeCount != 0) == (t.writeBuffer != nullptr) &&
           (t.readCount != 0) == (t.readBuffer != nullptr);
}

// One attempt of WriteReadWithRetry on an opened channel.
bool transferOnce(I2cChannel& channel, int* status, const Transfer& t)
{
    // The write comes first and a failure skips the read, so the read buffer is never filled from
    // a device that did not take the write. A half with count 0 is left out.
    if (t.writeCount != 0 && !WriteMemBuffer(channel, status, t.address, t.reg,
                                             t.writeCount, t.writeBuffer))
    {
        CONSOLE_LINE(ERR) << "Write 0x" << std::hex << std::setw(2)
                          << std::setfill('0') << num(t.reg) << " fail.";
        return false;
    }
    if (t.readCount != 0 && !SmbusReadBlock(channel, status, t.address, t.reg,
                                            t.readBuffer, t.readCount))
    {
        CONSOLE_LINE(ERR) << "Read 0x" << std::hex << std::setw(2)
                          << std::setfill('0') << num(t.reg) << " fail.";
        return false;
    }
    return true;
}

void recordFailedAttempt(int status, int attempt, int attempts,
                         const std::string& eventText, const Transfer& t)
{
    // With attempts = 3, the failures "Retry 1" and "Retry 2" are warnings and "Retry 3" is
    // critical, since no further try follows it.
    const level eventLevel = attempt >= attempts ? level::CRIT : level::WARNING;
    // The status value is passed straight on as the event code, so the status codes and the codes
    // AddI2CEvent knows have to agree in value. One it does not know produces no entry.
    AddI2CEvent(static_cast<unsigned>(status), eventLevel,
                eventText + " Retry " + std::to_string(attempt), true,
                static_cast<uint8_t>(t.bus), static_cast<uint16_t>(t.address),
                t.reg, t.writeCount, t.writeBuffer, t.readCount, t.readBuffer);
}

} // namespace

// Repeats the whole exchange, write included, until it succeeds or the attempts are used up, so
// the register must tolerate being written more than once. Attempts follow each other without a
// pause. With event set, a failed attempt is also logged as an I2C event.
bool WriteReadWithRetry(int* status, int attempts, int bus, int address,
                        uint8_t reg, uint8_t writeCount,
                        const uint8_t* writeBuffer, uint8_t readCount,
                        uint8_t* readBuffer, bool event,
                        const std::string& description)
{
    const Transfer t{bus,         address,   reg,       writeCount,
                     writeBuffer, readCount, readBuffer};
    if (!properCall(t))
    {
        CONSOLE_LINE(ERR) << "Call the function - WriteReadWithRetry "
                             "improperly.";
        // No bus step has failed here, so the status is i2cOk while the result is false. Callers
        // have to look at the result first; the status explains a failure on the bus.
        return fail(status, i2cOk);
    }
    // Accepts 7-bit addresses up to 0x7F and bus numbers up to 15.
    if (address > 0x7F || bus > 15)
    {
        CONSOLE_LINE(ERR) << "Parameter over range when call the function - "
                             "WriteReadWithRetry.";
        return fail(status, i2cOk);
    }
    // The event decision below reads the status of the attempt, so a local one stands in when the
    // caller passed null.
    int localStatus = i2cOk;
    int* st = status != nullptr ? status : &localStatus;
    const std::string eventText =
        description.empty() ? "" : description + " failure.";
    // The loop has no condition of its own because the count is tested after an attempt: even
    // attempts = 0 makes one try.
    for (int attempt = 1;; ++attempt)
    {
        // A new channel for each attempt, so nothing set on an earlier descriptor carries over
        // into the next try.
        I2cChannel channel(bus);
        bool ok = false;
        if (!OpenChannel(channel, st))
        {
            CONSOLE_LINE(ERR) << "Fail to OpenChannel";
        }
        else
        {
            ok = transferOnce(channel, st, t);
        }
        if (ok)
        {
            CloseChannel(channel);
            return succeed(st);
        }
        // Runs before the channel is closed and before the last attempt returns, so the final
        // failure is logged as well.
        if (event && *st != i2cOk)
        {
            recordFailedAttempt(*st, attempt, attempts, eventText, t);
        }
        CloseChannel(channel);
        if (attempt >= attempts)
        {
            return false;
        }
    }
}

// Sends data as one message exactly as given; a device with registers expects the register number
// as its first byte. There is one try, and a short write counts as a failure.
bool WriteI2CBytes(const char* devicePath, unsigned address,
                   const uint8_t* data, unsigned count)
{
    const int fd = open(devicePath, O_RDWR | O_CLOEXEC);
    if (fd < 0)
    {
        CONSOLE_LINE(ERR) << "Failed to open I2C bus: " << devicePath;
        return false;
    }
    bool ok = false;
    if (ioctl(fd, I2C_SLAVE, static_cast<long>(address)) < 0)
    {
        CONSOLE_LINE(ERR) << "Failed to set I2C slave address: 0x" << std::hex
                          << address;
    }
    else if (write(fd, data, count) != static_cast<ssize_t>(count))
    {
        CONSOLE_LINE(ERR) << "Failed to write to I2C device: 0x" << std::hex
                          << address;
    }
    else
    {
        ok = true;
    }
    close(fd);
    return ok;
}

bool ReadErrorInjectionByte(int* status, int bus, uint8_t* byte)
{
    constexpr int powerManagerAddress = 0x56;
    I2cChannel channel(bus);
    if (!OpenChannel(channel, status))
    {
        return false;
    }
    // From here on the status says that the bus could be opened; whether the byte was read is told
    // by the result alone.
    setStatus(status, i2cOk);
    // Register 0xF24E, high byte first. The combined transfer carries the device address itself,
    // which is why no slave address is set on this channel.
    std::array<uint8_t, 2> reg{0xF2, 0x4E};
    uint8_t value = 0;
    const bool ok = writeThenRead(channel.fd, powerManagerAddress, reg.data(),
                                  reg.size(), &value, 1);
    if (ok)
    {
        CONSOLE_LINE(INFO) << "Read byte: 0x" << std::hex << num(value);
        *byte = value;
    }
    else
    {
        // Taken before the log line and CloseChannel, either of which may overwrite errno.
        const int err = errno;
        CONSOLE_LINE(ERR) << "Read error injection byte failed, bus=" << bus
                          << ErrnoText{err};
    }
    CloseChannel(channel);
    return ok;
}

namespace
{

// The line of that name on any chip; an empty line when there is none or
// the chips cannot be searched.
gpiod::line findLine(const std::string& name)
{
    try
    {
        return gpiod::find_line(name);
    }
    catch (const std::exception&)
    {
        return {};
    }
}

// For clean-up after the outcome is settled: an exception from release() must not replace the
// result the caller is about to return.
void releaseQuietly(const gpiod::line& line)
{
    try
    {
        line.release();
    }
    catch (const std::exception&)
    {}
}

// Requests the line as an input; a line held by another user is asked for
// again every 10 us, up to 10000 tries in all.
bool requestInput(const gpiod::line& line, const std::string& name)
{
    // The first try plus 9999 retries make the 10000 tries. With 10 us between them the waiting
    // adds up to at least about 0.1 s before a busy line is given up.
    constexpr int maxRetries = 9999;
    const gpiod::line_request config{"GetGPIOValue",
                                     gpiod::line_request::DIRECTION_INPUT, 0};
    for (int retries = 0;; ++retries)
    {
        try
        {
            line.request(config, 0);
            return true;
        }
        catch (const std::exception& e)
        {
            const auto* systemError =
                dynamic_cast<const std::system_error*>(&e);
            // Only EBUSY is worth waiting for, because another user may let go of the line; any
            // other error ends the request at once.
            if (systemError != nullptr &&
                systemError->code().value() == EBUSY && retries < maxRetries)
            {
                common::time::sleepFor(std::chrono::microseconds(10));
                continue;
            }
            sd_journal_print_with_location(
                LOG_ERR, "CODE_FILE=" __FILE__,
                "CODE_LINE=" _SD_STRINGIFY(__LINE__), "GetGPIOValue",
                "Error setting gpio as Input %s", name.c_str());
            releaseQuietly(line);
            std::cout << "error is: " << e.what() << "\n" << std::flush;
            return false;
        }
    }
}

} // namespace

// Value is set only when the line could be read, so the caller must test the result before using
// it.
bool GetGPIOValue(const std::string& name, int& value)
{
    const gpiod::line line = findLine(name);
    if (!line)
    {
        CONSOLE_LINE(WARNING) << "Can't find line" << name;
        return false;
    }
    if (!requestInput(line, name))
    {
        return false;
    }
    try
    {
        value = line.get_value();
        // Released straight away so that the next caller or another process can request the line.
        line.release();
        return true;
    }
    catch (const std::exception&)
    {
        CONSOLE_LINE(ERR) << "Fail to get value";
        return false;
    }
}

bool SetGPIOOutput(const std::string& name, int value)
{
    const gpiod::line line = findLine(name);
    if (!line)
    {
        CONSOLE_LINE(WARNING) << "Failed to find the " << name << " line.";
        return false;
    }
    try
    {
        // The 0 in the braces is the request's flags; value is the level the line takes as it
        // becomes an output. Without it the line could first drive the wrong level until
        // set_value() ran.
        line.request(
            {"SetGPIOOutput", gpiod::line_request::DIRECTION_OUTPUT, 0}, value);
    }
    catch (const std::exception& e)
    {
        CONSOLE_LINE(ERR) << "Error setting gpio as Output: " << name
                          << e.what();
        return false;
    }
    try
    {
        line.set_value(value);
    }
    catch (const std::exception& e)
    {
        CONSOLE_LINE(ERR) << "Failed to set value for " << name << e.what();
        releaseQuietly(line);
        return false;
    }
    // The level has been set by now, so trouble in releasing the line does not turn the result
    // into a failure.
    releaseQuietly(line);
    return true;
}

namespace
{

// One method call to the endpoint service on a connection of its own;
// everything is released on every path.
struct EndpointCall
{
    EndpointCall() = default;
    EndpointCall(const EndpointCall&) = delete;
    EndpointCall& operator=(const EndpointCall&) = delete;
    // Each of these calls accepts null, so a call that stopped at any step can be released the
    // same way. The messages go before the connection they belong to, and the connection is
    // flushed and closed, which suits one opened for this call alone.
    ~EndpointCall()
    {
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        sd_bus_message_unref(call);
        sd_bus_flush_close_unref(bus);
    }

    sd_bus* bus = nullptr;
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
};

// Hands the negative code back so that a caller can log the step and return in one statement.
int stepFailed(const char* step, int code)
{
    CONSOLE_LINE(ERR) << step << " error code: " << std::dec << code;
    return code;
}

// Sets up the connection and an empty method call; the arguments follow in the order of the
// method's signature. What was created before a failure stays in c and is released with it.
int openCall(EndpointCall& c, const MctpEndpointClient& endpoint,
             const char* method)
{
    int r = sd_bus_open_system(&c.bus);
    if (r < 0)
    {
        return stepFailed("sd_bus_open_system", r);
    }
    r = sd_bus_message_new_method_call(c.bus, &c.call, endpoint.service.c_str(),
                                       endpoint.path.c_str(),
                                       endpoint.interface.c_str(), method);
    if (r < 0)
    {
        return stepFailed("sd_bus_message_new_method_call", r);
    }
    return 0;
}

// Adds the whole payload as one byte array, after the scalar arguments: MctpSendAddress thus sends
// "yyyb" followed by "ay". An empty payload becomes an empty array.
int appendPayload(EndpointCall& c, const std::vector<uint8_t>& payload)
{
    int r = sd_bus_message_append_array(c.call, 'y', payload.data(),
                                        payload.size());
    if (r < 0)
    {
        return stepFailed("sd_bus_message_append_array", r);
    }
    return 0;
}

// Waits for the reply without a time limit of its own: the endpoint's own
// response time-out bounds the wait.
int sendCall(EndpointCall& c)
{
    // A limit of 0 would select sd-bus's default time-out instead of an unlimited wait.
    int r = sd_bus_call(c.bus, c.call, UINT64_MAX, &c.error, &c.reply);
    if (r < 0)
    {
        return stepFailed("sd_bus_call", r);
    }
    return 0;
}

// The service's number and a local sd-bus error share the return value, so a negative result can
// stem from either; a local error also leaves a log line.
int readResultInt(EndpointCall& c)
{
    int32_t result = 0;
    int r = sd_bus_message_read_basic(c.reply, 'i', &result);
    if (r < 0)
    {
        return stepFailed("sd_bus_message_read_basic", r);
    }
    return result;
}

} // namespace

MctpEndpointClient::MctpEndpointClient() :
    service("xyz.openbmc_project.MCTP.SMBus15"),
    path("/xyz/openbmc_project/mctp"),
    interface("xyz.openbmc_project.MCTP.Endpoint")
{}

int MctpEndpointClient::MctpSendAddress(uint8_t address, uint8_t endpointId,
                                        uint8_t tag, bool tagOwner,
                                        const std::vector<uint8_t>& payload)
{
    EndpointCall c;
    int r = openCall(c, *this, "MctpSendAddress");
    if (r < 0)
    {
        return r;
    }
    // sd-bus reads a "b" argument as an int, hence the cast of the bool.
    r = sd_bus_message_append(c.call, "yyyb", address, endpointId, tag,
                              static_cast<int>(tagOwner));
    if (r < 0)
    {
        return stepFailed("sd_bus_message_append", r);
    }
    // The steps run from left to right and stop at the first failure, with its code left in r;
    // nothing is sent when the payload could not be added.
    if ((r = appendPayload(c, payload)) < 0 || (r = sendCall(c)) < 0)
    {
        return r;
    }
    return readResultInt(c);
}

// Follows the same steps as MctpSendAddress, but the message names neither an address nor an
// endpoint.
int MctpEndpointClient::MctpSendBusOwner(uint8_t tag, bool tagOwner,
                                         const std::vector<uint8_t>& payload)
{
    EndpointCall c;
    int r = openCall(c, *this, "MctpSendBusOwner");
    if (r < 0)
    {
        return r;
    }
    r = sd_bus_message_append(c.call, "yb", tag, static_cast<int>(tagOwner));
    if (r < 0)
    {
        return stepFailed("sd_bus_message_append", r);
    }
    if ((r = appendPayload(c, payload)) < 0 || (r = sendCall(c)) < 0)
    {
        return r;
    }
    return readResultInt(c);
}

// Has no result: failures are logged, and the caller sees success by the bytes in response. The
// reply is appended without clearing the vector, so pass an empty one to tell an answer from
// earlier content. A failure before the reply arrives leaves it unchanged.
void MctpEndpointClient::MctpSendRecv(uint8_t address, uint8_t endpointId,
                                      uint16_t timeoutMs,
                                      const std::vector<uint8_t>& request,
                                      std::vector<uint8_t>& response)
{
    EndpointCall c;
    if (openCall(c, *this, "MctpSendRecv") < 0)
    {
        return;
    }
    // The time-out goes to the endpoint service as an argument; it is not applied to the bus call
    // itself.
    int r =
        sd_bus_message_append(c.call, "yyq", address, endpointId, timeoutMs);
    if (r < 0)
    {
        stepFailed("sd_bus_message_append", r);
        return;
    }
    if (appendPayload(c, request) < 0 || sendCall(c) < 0)
    {
        return;
    }
    r = sd_bus_message_enter_container(c.reply, 'a', "y");
    if (r < 0)
    {
        stepFailed("sd_bus_message_read_basic", r);
        return;
    }
    // Bytes read before a failure stay in the response.
    for (;;)
    {
        uint8_t byte = 0;
        r = sd_bus_message_read(c.reply, "y", &byte);
        if (r < 0)
        {
            stepFailed("sd_bus_message_read", r);
            return;
        }
        // Zero marks the end of the array. The container need not be left, since nothing more is
        // read from the reply before it is released.
        if (r == 0)
        {
            return;
        }
        response.push_back(byte);
    }
}

// Continues after short writes: if the first write() takes 4 of 10 bytes, the next starts at
// offset 4 with 6 left. Empty data succeeds without a write. After false, part of the data may
// already have been written.
bool WriteAll(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size())
    {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        // A signal that arrives before anything was written is no failure; the same range is tried
        // again.
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        // A result of 0 ends the loop as well, since without progress it could run forever.
        if (n <= 0)
        {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}
