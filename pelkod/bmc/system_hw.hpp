#pragma once

// The system back end of this board: fixed answers for the device, its
// firmware and its board; firmware images and resets touch nothing.  The
// device key comes from the settings file.

#include "hal/system.hpp"

#include <array>
#include <optional>

namespace bmc
{

class SystemHw :
    public pelko::hal::ISystem,
    public pelko::hal::ISystem_boardInfo,
    public pelko::hal::ISystem_firmware,
    public pelko::hal::ISystem_reset
{
  public:
    using Key = std::array<uint8_t, 16>;

    // device: the JTAG device handle, held and never used.
    SystemHw(int device, std::optional<Key> key);

    int deviceName(const char*& name) override;
    int key(const uint8_t*& key) override;
    int lockEvent(int event) override;
    int lockStateSet(int held) override;
    int boardInfo(std::vector<pelko::hal::BoardEntry>& boards) override;
    int firmwareInfo(std::vector<pelko::hal::FirmwareEntry>& firmware) override;
    int firmwareUpdate(const std::string& type, const uint8_t* data,
                       uint32_t size) override;
    int firmwareStatus(const std::string& type, int& status,
                       int& percent) override;
    int deviceReset() override;

  private:
    int device_;
    std::optional<Key> key_;
};

// Physical memory through /dev/mem, opened for each transfer.
class DevMem : public pelko::hal::IPhysicalMemory
{
  public:
    explicit DevMem(const char* path = "/dev/mem") : path_(path) {}
    int read(uint64_t address, uint8_t* out, size_t n) override;
    int write(uint64_t address, const uint8_t* data, size_t n) override;

  private:
    const char* path_;
};

} // namespace bmc
