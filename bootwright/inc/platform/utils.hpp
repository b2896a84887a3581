#pragma once

// bootwright's device helpers: I2C on /dev/i2c-N, GPIO lines by name, and a
// client of the MCTP endpoint service.  Every helper opens its device for one
// operation and closes it again; none throws.

#include <cstdint>
#include <string>
#include <vector>

// I2C status codes, written through the caller's status pointer; they are
// also the I2C event codes.
enum I2CStatus : int
{
    i2cOk = 0,
    i2cOpenFailed = 1,
    i2cSlaveAddressFailed = 2,
    i2cPecFailed = 3,
    i2cWriteFailed = 4,
    i2cReadFailed = 5,
};

// The open bus of one operation.  fd is -1 while closed, since 0 is a
// valid descriptor.
struct I2cChannel
{
    explicit I2cChannel(int bus) : bus(bus) {}

    int fd = -1;
    int bus;
};

// Channel operations: the channel (opened, except for OpenChannel) and the
// status pointer first.  True on success, with status 0.
bool OpenChannel(I2cChannel& channel, int* status);
void CloseChannel(I2cChannel& channel);
bool SetSlaveAddr(I2cChannel& channel, int* status, int address);
bool SetPec(I2cChannel& channel, int* status, int value);
bool WriteMemByte(I2cChannel& channel, int* status, int address, uint8_t reg,
                  uint8_t data);
bool WriteMemBuffer(I2cChannel& channel, int* status, int address, uint8_t reg,
                    uint8_t count, const uint8_t* data);
// The number of bytes read: 1 on success, 0 on failure.
int ReadMemByte(I2cChannel& channel, int* status, int address, uint8_t reg,
                uint8_t* data);
bool ReadMemBlock(I2cChannel& channel, int* status, int address, uint8_t reg,
                  uint8_t count, uint8_t* data);
// SMBus I2C-block read; at most 32 bytes come back.
bool SmbusReadBlock(I2cChannel& channel, int* status, int address,
                    uint8_t command, uint8_t* data, uint8_t count);
bool SmbusWriteByte(I2cChannel& channel, int* status, int address,
                    uint8_t command, bool pec);
bool SmbusWriteByteData(I2cChannel& channel, int* status, int address,
                        uint8_t command, uint8_t data, bool pec);
// Combined transfer: the 16-bit register high byte first, then n bytes read.
bool ReadMem16(I2cChannel& channel, int* status, int address, uint16_t reg,
               uint8_t* data, uint16_t count);

// Bus operations: open the bus, run the channel operation, close.
bool BusWriteMemByte(int* status, int bus, int address, uint8_t reg,
                     uint8_t data);
bool BusWriteMemBuffer(int* status, int bus, int address, uint8_t reg,
                       uint8_t count, const uint8_t* data);
bool BusReadMemByte(int* status, int bus, int address, uint8_t reg,
                    uint8_t* data);
bool BusSmbusReadBlock(int* status, int bus, int address, uint8_t command,
                       uint8_t* data, uint8_t count);
bool BusSmbusWriteByte(int* status, int bus, int address, uint8_t command,
                       bool pec);
bool BusSmbusWriteByteData(int* status, int bus, int address, uint8_t command,
                           uint8_t data, bool pec);
bool BusReadMem16(int* status, int bus, int address, uint16_t reg,
                  uint8_t* data, uint16_t count);
// Writes the register, then reads it back into data.
bool BusWriteReadMemByte(int* status, int bus, int address, uint8_t reg,
                         uint8_t writeData, uint8_t* data);

// Writes [reg, write bytes...] and then SMBus-block-reads readCount bytes of
// the same register, up to attempts times with no pause.  With event set,
// every failed attempt records an I2C event (warning, critical for the
// last).  Improper or over-range calls do no I/O and leave status 0.
bool WriteReadWithRetry(int* status, int attempts, int bus, int address,
                        uint8_t reg, uint8_t writeCount,
                        const uint8_t* writeBuffer, uint8_t readCount,
                        uint8_t* readBuffer, bool event,
                        const std::string& description);

// Writes all of data to fd, resuming after a signal; false on an error.
bool WriteAll(int fd, const std::string& data);

// Opens devicePath, sets the address and writes count bytes in one write.
bool WriteI2CBytes(const char* devicePath, unsigned address,
                   const uint8_t* data, unsigned count);

// The error-injection byte (register 0xF24E) of the power-manager device at
// 0x56 of one OAM bus.  A failed transfer gives false with status 0.
bool ReadErrorInjectionByte(int* status, int bus, uint8_t* byte);

// GPIO lines found by name across all chips, requested for the one call.
bool GetGPIOValue(const std::string& name, int& value);
bool SetGPIOOutput(const std::string& name, int value);

// Client of the MCTP endpoint service on SMBus 15.  Each call makes one
// blocking method call on a system-bus connection of its own.
class MctpEndpointClient
{
  public:
    MctpEndpointClient();

    // The reply's integer (0 sent, negative refused), or the negative code
    // of a failed step here.
    int MctpSendAddress(uint8_t address, uint8_t endpointId, uint8_t tag,
                        bool tagOwner, const std::vector<uint8_t>& payload);
    int MctpSendBusOwner(uint8_t tag, bool tagOwner,
                         const std::vector<uint8_t>& payload);
    // Appends the response's bytes to response; an empty reply leaves it as
    // it was.
    void MctpSendRecv(uint8_t address, uint8_t endpointId, uint16_t timeoutMs,
                      const std::vector<uint8_t>& request,
                      std::vector<uint8_t>& response);

    const std::string service;
    const std::string path;
    const std::string interface;
};
