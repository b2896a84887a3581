// Raw TCP bytes into the receive state machine and the dispatcher, against
// every class on in-memory back ends (a chain that answers in place, the
// line back ends on a board without lines, the KCS snapshot taken from the
// input itself).  The first byte chooses whether
// the lock is taken first (its ID then heads the request); after it, each
// segment is a length byte and that many bytes, as separate receives.

#include "bmc/jtag_hw.hpp"
#include "bmc/line_hw.hpp"
#include "bmc/lpc_hw.hpp"
#include "bmc/stored_hw.hpp"
#include "bmc/system_hw.hpp"
#include "classes/gpu.hpp"
#include "classes/lpc.hpp"
#include "classes/relay.hpp"
#include "classes/system_classes.hpp"
#include "classes/tulka.hpp"
#include "connection.hpp"
#include "debug_log.hpp"
#include "lock.hpp"

#include <algorithm>
#include <cstdlib>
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

// A chain that inverts what it shifts, in place, and records the count.
class InPlaceChain :
    public pelko::hal::IJtag,
    public pelko::hal::IJtag_tapState,
    public pelko::hal::IJtag_tckFrequency
{
  public:
    int shift(int direction, uint8_t* in, uint8_t* out, uint32_t numBits, int,
              int, int endState) override
    {
        const size_t n = (static_cast<size_t>(numBits) + 7) / 8;
        for (size_t i = 0; i < n; ++i)
        {
            in[i] = static_cast<uint8_t>(~in[i]);
        }
        if (out != nullptr && n > 0)
        {
            std::memcpy(out, in, n);
        }
        state_ = endState;
        ++shifts;
        return direction > 1 ? 1011 : 0;
    }
    int reset() override
    {
        state_ = 0;
        return 0;
    }
    int tapStateGet(int& state) override
    {
        state = state_;
        return 0;
    }
    int tapStateSet(int state) override
    {
        state_ = state;
        return 0;
    }
    int tckFrequencySet(uint32_t& hz) override
    {
        hz_ = hz;
        return 0;
    }
    int tckFrequencyGet(uint32_t& hz) override
    {
        hz = hz_; // 0 after a set of 0: the divisor has to cope
        return 0;
    }
    size_t shifts = 0;

  private:
    int state_ = 0;
    uint32_t hz_ = 5000000;
};

// The snapshot is whatever the input says.
class InputPostCodes : public bmc::LpcPostCodeHw
{
  public:
    std::vector<uint8_t> snapshot;

  protected:
    int takeSnapshot(bmc::KcsSnapshot& s) override
    {
        s.bytes.fill(0);
        std::copy_n(snapshot.begin(), std::min(snapshot.size(), s.bytes.size()),
                    s.bytes.begin());
        return snapshot.empty() ? 1006 : 0;
    }
};

class LoopbackI2c : public pelko::hal::II2c
{
  public:
    int transfer(int, int& writeCount, const uint8_t* writeData, int& readCount,
                 uint8_t* readData) override
    {
        for (int i = 0; i < readCount; ++i)
        {
            readData[i] = writeCount > 0 ? writeData[i % writeCount] : 0;
        }
        return 0;
    }
};

struct Server
{
    Server()
    {
        pelko::verbosity = -1;
        // Relay pulses and cool-reset waits pass in microseconds.
        setenv("UBB_TIME_SCALE", "0.000001", 1);
    }
    bmc::SystemHw systemHw{-1, bmc::SystemHw::Key{}};
    BufferMemory memory;
    pelko::classes::system system{systemHw};
    pelko::classes::device device{systemHw};
    pelko::classes::pelkoPrivate privateAccess{memory};
    InPlaceChain chain;
    bmc::HeaderHw cpuHeader{-1};
    bmc::TriggersHw triggers;
    bmc::TulkaHw tulkaHw{-1};
    bmc::csJtagHw csJtagHw{-1};
    bmc::HeaderHw csHeader{-1};
    bmc::RelayHw relayHw{-1, 1};
    bmc::RelayHw unsupportedRelay{-1, 7};
    InputPostCodes postCodes;
    bmc::LpcRomEmulationHw rom;
    bmc::MuxHw muxHw;
    bmc::GpuDebugHw gpuHw;
    LoopbackI2c i2cHw;
    pelko::classes::cpuDebug cpuDebug{"cpuDebug", chain, cpuHeader, triggers,
                                      tulkaHw,    5,     5};
    pelko::classes::csJtag csJtag{"csJtag1", csJtagHw, csHeader};
    pelko::classes::relay relay{"relay0", relayHw};
    pelko::classes::relay relay7{"relay7", unsupportedRelay};
    pelko::classes::lpc lpc{"lpc", postCodes, rom};
    pelko::classes::fandorQebMux qebMux{"fandorQebMux", muxHw};
    pelko::classes::mux mux{"mux", muxHw};
    pelko::classes::gpuDebug gpuDebug{"gpuDebug", cpuHeader, csHeader,
                                      gpuHw,      i2cHw,     csJtagHw};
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
    server.postCodes.snapshot.assign(data, data + size);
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
    // Every invoked call wrote exactly one whole block, also the one whose
    // output failed.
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
    if (blocks != r.replyCount)
    {
        __builtin_trap();
    }
    return 0;
}
