#pragma once

// The kernel's i2c-dev character device, one bus of the board: the ioctls
// and read/write of an open file, turned into device transfers the way
// i2c-core emulates SMBus on a plain I2C adapter (PEC included).  No FUSE
// here: the caller copies the client's memory in and out, so the same code
// serves the FUSE files and in-process tests.

#include "board.hpp"

#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace ubbsim
{

// State of one open file.
struct OpenFile
{
    unsigned address = 0;
    bool pec = false;
};

// One message of an I2C_RDWR call.
struct RdwrMsg
{
    uint16_t address = 0;
    uint16_t flags = 0;
    Bytes data; // write: sent bytes; read: sized to len, filled in
};

class I2cDev
{
  public:
    I2cDev(Board& board, int bus) : board_(board), bus_(bus) {}

    static unsigned long functionality();

    int setSlave(OpenFile& file, unsigned long address) const;
    int setPec(OpenFile& file, unsigned long on) const;
    // data: the client's union, already copied in; copied back by the
    // caller on success for reads.
    int smbus(const OpenFile& file, uint8_t readWrite, uint8_t command,
              uint32_t size, i2c_smbus_data* data);
    // Returns the number of messages, or -errno.
    int rdwr(std::span<RdwrMsg> msgs);
    ssize_t read(const OpenFile& file, uint8_t* buf, size_t count);
    ssize_t write(const OpenFile& file, const uint8_t* buf, size_t count);

  private:
    int transact(unsigned address, std::span<Msg> msgs, bool pec);
    bool vrBusGranted(unsigned address);
    int deviceTransfer(unsigned address, Device& device, std::span<Msg> msgs,
                       bool pec, std::string& note);

    Board& board_;
    int bus_;
};

} // namespace ubbsim
