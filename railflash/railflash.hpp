#pragma once

// The frame every VR job shares: the I2C device of the job (opened with
// PEC), retried SMBus transfers, the kernel-driver lookup, and the factory
// that picks the job class from the VR's model and update type.  A vendor
// family derives from railflash and fills the four abstract operations.

#include <cstdint>
#include <memory>
#include <string>

enum class I2cOperation
{
    ReadByteData = 0,
    ReadWordData,
    ReadBlockData,
    WriteByte,
    WriteByteData,
    WriteWordData,
    WriteBlockData,
};

class railflash
{
  public:
    railflash(std::string targetName, uint32_t expectedCrc, std::string model,
              uint16_t slaveAddress, std::string configPath);
    // Closes the device if a caller left it open.
    virtual ~railflash();
    railflash(const railflash&) = delete;
    railflash& operator=(const railflash&) = delete;

    // 0: the VR may be programmed; -2: out of write cycles; other: refused.
    virtual int isUpdatable(int* writeCyclesLeft, bool addressCheckWaived,
                            bool isOnlyReadWriteCycles) = 0;
    virtual bool findBusNumber();
    // Bus 4 for the UBB, else 2 (behind the OAM multiplexer); PEC on.
    virtual bool openI2cDevice(const std::string& boardType);
    virtual int closeI2cDevice();
    // Non-zero: the configuration was written.
    virtual int UpdateFirmware() = 0;
    // 1: the VR holds the expected CRC; 0: it differs; -1: not read.
    virtual int crcCheckSum(bool isOnlyReadWriteCycles) = 0;
    // Non-zero: the VR took the new configuration.
    virtual int ValidateFirmware() = 0;
    // Up to 5 attempts, 100 ms apart; 0 done, negative after the last.
    virtual int I2cRetryOperation(I2cOperation operation, uint8_t reg,
                                  unsigned length, uint8_t* data);
    virtual std::string I2cOperationStr(I2cOperation operation);

    // The job for model and updateType, or none (logged).
    static std::unique_ptr<railflash> CreateVRFrameworkObject(
        bool noVrUpdatedYet, const std::string& model, uint16_t slaveAddress,
        uint32_t expectedCrc, const std::string& targetName,
        const std::string& configPath, const std::string& updateType);

    uint16_t bus() const
    {
        return busNumber;
    }
    int descriptor() const
    {
        return fd;
    }

  protected:
    uint16_t slaveAddress;
    uint16_t busNumber = 0;
    uint32_t expectedCrc;
    std::string targetName;
    std::string model;
    std::string configPath;
    std::string driverFolder;
    int fd = -1;

  private:
    int transferOnce(I2cOperation operation, uint8_t reg, unsigned length,
                     uint8_t* data);
};

namespace rf
{

// A patch job over its vendor's frame.  A patch carries no configuration
// CRC to compare: crcCheckSum always reports a difference, so the patch is
// always applied.
template <class Frame>
class Patch : public Frame
{
  public:
    using Frame::Frame;

    int crcCheckSum(bool /*isOnlyReadWriteCycles*/) override
    {
        return 0;
    }
};

} // namespace rf
