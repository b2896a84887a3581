#pragma once

// I2C slave back ends created through sysfs (new_device "slave-mqueue"):
// each holds the messages other bus masters wrote to the SMC's own
// address, address byte first, as the kernel's message-queue back end
// does.  Process-wide, because models write into it from their own
// threads and the sysfs files read it; it has its own lock, never the
// board's.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace ubbsim
{

class SlaveHub
{
  public:
    using Bytes = std::vector<uint8_t>;
    // Kernel defaults of the back end.
    static constexpr size_t queueDepth = 32;
    static constexpr size_t messageSize = 256;

    static SlaveHub& instance();

    // 0, EBUSY (address in use) or EINVAL.
    int create(int bus, unsigned address);
    // 0 or ENOENT.
    int remove(int bus, unsigned address);
    bool exists(int bus, unsigned address) const;
    // The first slave of a bus (where a model sends unprompted), if any.
    std::optional<unsigned> firstSlave(int bus) const;

    // A master wrote bytes (address byte first) to the slave; false when no
    // slave answers there (a NACK).  A full queue drops its oldest message.
    bool deliver(int bus, unsigned address, Bytes bytes);
    std::optional<Bytes> take(int bus, unsigned address);
    bool pending(int bus, unsigned address) const;
    // Messages waiting; a full queue makes a model's sender hold back, as
    // a slave stretching the clock would.
    size_t queued(int bus, unsigned address) const;

    // Called (without the hub's lock) after a message was queued.
    void setListener(std::function<void(int, unsigned)> listener);

    // The controller reset file of a bus ("reset" written).
    void countReset(int bus);
    unsigned resets(int bus) const;

  private:
    static unsigned key(int bus, unsigned address)
    {
        return static_cast<unsigned>(bus) << 8 | (address & 0x7F);
    }

    mutable std::mutex lock_;
    std::map<unsigned, std::deque<Bytes>> slaves_;
    std::map<int, unsigned> resets_;
    std::function<void(int, unsigned)> listener_;
};

} // namespace ubbsim
