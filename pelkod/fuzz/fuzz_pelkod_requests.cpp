// Raw TCP bytes into the receive state machine and the dispatcher, against
// the real classes on in-memory back ends.  The first byte chooses whether
// the lock is taken first (its ID then heads the request); after it, each
// segment is a length byte and that many bytes, as separate receives.

#include "bmc/system_hw.hpp"
#include "classes/system_classes.hpp"
#include "connection.hpp"
#include "debug_log.hpp"
#include "lock.hpp"

#include <cstring>
#include <memory>
#include <vector>

namespace
{

// Physical memory of the fuzzer: a buffer at address 0, never the
// machine's own.
class BufferMemory : public pelko::hal::IPhysicalMemory
{
  public:
    int read(uint64_t address, uint8_t* out, size_t n) override
    {
        if (address + n > bytes.size())
        {
            return 1011;
        }
        std::memcpy(out, bytes.data() + address, n);
        return 0;
    }
    int write(uint64_t address, const uint8_t* data, size_t n) override
    {
        if (address + n > bytes.size())
        {
            return 1011;
        }
        std::memcpy(bytes.data() + address, data, n);
        return 0;
    }
    std::vector<uint8_t> bytes = std::vector<uint8_t>(65536);
};

struct Server
{
    Server()
    {
        pelko::verbosity = -1;
    }
    bmc::SystemHw systemHw{-1, bmc::SystemHw::Key{}};
    BufferMemory memory;
    pelko::classes::system system{systemHw};
    pelko::classes::device device{systemHw};
    pelko::classes::pelkoPrivate privateAccess{memory};
    std::unique_ptr<uint8_t[]> buffer{new uint8_t[pelko::maxRequestSize]};
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Server server;
    if (size == 0)
    {
        return 0;
    }
    auto& lock = pelko::deviceLock::instance();
    lock.reset();
    pelko::classes::serverStopRequested = false;
    const bool takeLock = data[0] & 1;
    uint32_t lockId = 0;
    if (takeLock)
    {
        lockId = lock.lock("fuzz", "fuzz").lockId;
    }
    pelko::requestReceiver receiver(server.buffer.get(), pelko::maxRequestSize);
    size_t at = 1;
    bool done = false;
    while (at < size && !done && !receiver.full())
    {
        size_t n = data[at++];
        n = std::min({n == 0 ? size_t{1} : n, size - at, receiver.freeBytes()});
        std::memcpy(receiver.freeSpace(), data + at, n);
        at += n;
        if (takeLock && receiver.received() < 4)
        {
            // The lock ID over the first four bytes, as a holder sends it.
            uint8_t id[4];
            pelko::putU32(id, lockId);
            for (size_t i = receiver.received();
                 i < 4 && i < receiver.received() + n; ++i)
            {
                server.buffer[i] = id[i];
            }
        }
        done = receiver.arrived(n);
    }
    if (!done)
    {
        return 0;
    }
    pelko::reply r;
    pelko::dispatch(server.buffer.get(), receiver.requestLength(), r, [] {});
    // Every invoked call wrote exactly one block.
    size_t blocks = 0;
    std::vector<uint8_t> wire;
    for (const auto* b : r.output.blocks())
    {
        wire.insert(wire.end(), b->data, b->data + b->used);
    }
    for (size_t i = 0; i + 4 <= wire.size(); ++blocks)
    {
        i += 4 + pelko::getU32(wire.data() + i);
        if (i > wire.size())
        {
            __builtin_trap();
        }
    }
    if (!r.output.error() && blocks != r.replyCount)
    {
        __builtin_trap();
    }
    return 0;
}
