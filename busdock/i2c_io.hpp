#pragma once

// The endpoint's Linux interfaces: the I2C device for sending, the
// slave-mqueue device created through sysfs for receiving, and the bus
// controller's reset file.

#include <cstdint>
#include <span>
#include <string>

namespace busdock
{

inline constexpr const char* slaveDeviceName = "slave-mqueue";
// Marks an own (slave) address for the I2C core.
inline constexpr unsigned ownSlaveFlag = 0x1000;

std::string i2cDevicePath(int bus);
std::string slaveQueuePath(int bus, uint8_t ownAddress);
std::string controllerResetPath(int bus);

// Opens path, logging as start-up does; -1 after a failure message.
int openLogged(const std::string& path, int flags, const char* opening);

// One I2C_RDWR write of bytes (command code through PEC) to the 7-bit
// address.  Returns 0 or an errno value.
int writeI2cPacket(int fd, uint8_t address, std::span<const uint8_t> bytes);

// The slave device of this process.  remove() deletes it only when
// create() made it or adopt() took it over, so a second instance never
// removes a serving one's.
class SlaveDevice
{
  public:
    // 0 or the errno value of the failed creation (EBUSY: a device is
    // already registered at that address).
    int create(int bus, uint8_t ownAddress);
    // Takes the device already registered at the address as ours: the one
    // an instance that ended uncleanly left behind.
    void adopt(int bus, uint8_t ownAddress);
    void remove();
    bool created() const
    {
        return created_;
    }

  private:
    int bus_ = -1;
    uint8_t address_ = 0;
    bool created_ = false;
};

} // namespace busdock
