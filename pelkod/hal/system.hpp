#pragma once

// What the device and system classes need of the board: the system back
// end and its optional parts.  A back end offers a part by deriving from
// it; the classes find the parts with dynamic_cast.

#include <cstdint>
#include <string>
#include <vector>

namespace pelko::hal
{

class ISystem
{
  public:
    virtual ~ISystem() = default;
    virtual int deviceName(const char*& name) = 0;
    virtual int key(const uint8_t*& key) = 0;
    // Lock notifications; the default takes no notice.
    virtual int lockEvent(int /*event*/)
    {
        return 1007;
    }
    virtual int lockStateSet(int /*held*/)
    {
        return 0;
    }
};

struct BoardEntry
{
    std::string name;
    std::string partNumber;
    std::string revision;
    std::string serialNumber;
};

class ISystem_boardInfo
{
  public:
    virtual ~ISystem_boardInfo() = default;
    virtual int boardInfo(std::vector<BoardEntry>& boards) = 0;
};

struct FirmwareEntry
{
    std::string type;
    int major;
    int minor;
    int point;
};

class ISystem_firmware
{
  public:
    virtual ~ISystem_firmware() = default;
    virtual int firmwareInfo(std::vector<FirmwareEntry>& firmware) = 0;
    virtual int firmwareUpdate(const std::string& type, const uint8_t* data,
                               uint32_t size) = 0;
    virtual int firmwareStatus(const std::string& type, int& status,
                               int& percent) = 0;
};

class ISystem_reset
{
  public:
    virtual ~ISystem_reset() = default;
    virtual int deviceReset() = 0;
};

// Physical memory by address, as the private class reads and writes it.
// Results: 0, 1006 (memory cannot be opened), 1011 (short or failed
// transfer).
class IPhysicalMemory
{
  public:
    virtual ~IPhysicalMemory() = default;
    virtual int read(uint64_t address, uint8_t* out, size_t n) = 0;
    virtual int write(uint64_t address, const uint8_t* data, size_t n) = 0;
};

} // namespace pelko::hal
