#pragma once

// The classes that describe the debug server itself: "device" (what the
// device is, its root instances, the lock, the key), "system" (server
// reset, firmware images) and "private" (memory by physical address).

#include "classes/base.hpp"
#include "hal/system.hpp"

namespace pelko::classes
{

class device : public base
{
  public:
    explicit device(hal::ISystem& system);
    ~device() override;

  private:
    uint32_t info(inputStream&, outputStream&, statusStream&, statusStream&);
    uint32_t rootMembers(inputStream&, outputStream&, statusStream&,
                         statusStream&);
    uint32_t lock(inputStream&, outputStream&, statusStream&, statusStream&);
    uint32_t unlock(inputStream&, outputStream&, statusStream&, statusStream&);
    uint32_t getKey(inputStream&, outputStream&, statusStream&, statusStream&);

    hal::ISystem& system_;
    hal::ISystem_firmware* firmware_;
    hal::ISystem_boardInfo* boardInfo_;
};

// The debug adapter's part-number prefix that marks its early revisions,
// whose flash part is not named in "os" images.
inline constexpr const char* adapterPartPrefix = "PKA-100";

class system : public base
{
  public:
    explicit system(hal::ISystem& system);

  private:
    uint32_t deviceReset(inputStream&, outputStream&, statusStream&,
                         statusStream&);
    uint32_t firmwareUpdate(inputStream&, outputStream&, statusStream&,
                            statusStream&);
    uint32_t firmwareStatus(inputStream&, outputStream&, statusStream&,
                            statusStream&);
    bool adapterRevisionCheck();

    hal::ISystem& system_;
    hal::ISystem_boardInfo* boardInfo_;
    hal::ISystem_firmware* firmware_;
    hal::ISystem_reset* reset_;
};

// Set by a successful system.deviceReset: the server sends that reply and
// goes down.
extern bool serverStopRequested;

class pelkoPrivate : public base
{
  public:
    explicit pelkoPrivate(hal::IPhysicalMemory& memory);

    // The largest transfer: the size of a request.
    static constexpr uint64_t maxTransfer = 4194304;

  private:
    uint32_t memoryRead(inputStream&, outputStream&, statusStream&,
                        statusStream&);
    uint32_t memoryWrite(inputStream&, outputStream&, statusStream&,
                         statusStream&);

    hal::IPhysicalMemory& memory_;
};

} // namespace pelko::classes
