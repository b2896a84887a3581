// busdock's MCTP core without the bus: CPU time per received and sent
// packet and the in-process round trip of a request, each set against the
// time the same bytes take on a 400 kHz and a 1 MHz SMBus.

#include "context.hpp"
#include "gbench_results.hpp"
#include "log.hpp"
#include "receiver.hpp"
#include "requester.hpp"
#include "sender.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>

namespace
{

using namespace busdock;

constexpr uint8_t ownAddress = 0x57;
constexpr uint8_t erotAddress = 0x64;
constexpr uint8_t erotEid = 0x94;

// Seconds the packets of a message of n bytes take on the wire: per packet
// the address, command, count, 5 header bytes, payload and PEC, each byte
// 9 bit times, plus START and STOP.
double wireSeconds(size_t n, double hz)
{
    const size_t packets = (n + maxPacketPayload - 1) / maxPacketPayload;
    const double bits = static_cast<double>(n + packets * 9) * 9 +
                        static_cast<double>(packets) * 2;
    return bits / hz;
}

// Counters of the floor for the bytes both ways, and the measured time
// per iteration as a fraction of it.
void setFloor(benchmark::State& state, size_t requestBytes,
              size_t responseBytes, double secondsPerIteration)
{
    const double at400k =
        wireSeconds(requestBytes, 400e3) + wireSeconds(responseBytes, 400e3);
    const double at1M =
        wireSeconds(requestBytes, 1e6) + wireSeconds(responseBytes, 1e6);
    state.counters["floor400k_us"] = at400k * 1e6;
    state.counters["floor1M_us"] = at1M * 1e6;
    state.counters["of_400k"] = secondsPerIteration / at400k;
    state.counters["of_1M"] = secondsPerIteration / at1M;
}

std::vector<std::vector<uint8_t>> erotPackets(const std::vector<uint8_t>& m,
                                              uint8_t tag)
{
    EndpointContext peer;
    std::vector<std::vector<uint8_t>> packets;
    peer.writePacket = [&](uint8_t address, std::span<const uint8_t> bytes) {
        std::vector<uint8_t> p{static_cast<uint8_t>(address << 1)};
        p.insert(p.end(), bytes.begin(), bytes.end());
        packets.push_back(std::move(p));
        return 0;
    };
    SendMctpMessage(peer, ownAddress, erotAddress, 0, erotEid, 0, tag, m);
    return packets;
}

std::vector<uint8_t> message(size_t n)
{
    std::vector<uint8_t> m(n, 0x5A);
    m[0] = 0x7F;
    return m;
}

void quiet(EndpointContext& ctx)
{
    setLogSink([](const std::string&) {});
    ctx.bus = 15;
    ctx.ownAddress = ownAddress;
    ctx.writePacket = [](uint8_t, std::span<const uint8_t>) { return 0; };
    ctx.broadcast = [](ReceivedMessage&&) {};
}

// Receive path: n-byte messages from the eROT, reassembled and broadcast.
void BM_Receive(benchmark::State& state)
{
    EndpointContext ctx;
    quiet(ctx);
    const auto packets = erotPackets(message(state.range(0)), 1);
    for (auto _ : state)
    {
        for (const auto& p : packets)
        {
            HandlePacket(ctx, p);
        }
    }
    state.SetItemsProcessed(state.iterations() * packets.size());
}
BENCHMARK(BM_Receive)->Arg(64)->Arg(4096);

// Send path: n-byte messages cut into packets with PEC.
void BM_Send(benchmark::State& state)
{
    EndpointContext ctx;
    quiet(ctx);
    const auto m = message(state.range(0));
    for (auto _ : state)
    {
        SendMctpMessage(ctx, erotAddress, ownAddress, erotEid, 0, 1, 1, m);
    }
    state.SetItemsProcessed(
        state.iterations() *
        ((m.size() + maxPacketPayload - 1) / maxPacketPayload));
}
BENCHMARK(BM_Send)->Arg(64)->Arg(4096);

// A peer thread that answers each request with a reply of replySize bytes
// through the receive path, as the main loop would.
class LoopbackPeer
{
  public:
    LoopbackPeer(EndpointContext& ctx, size_t replySize) :
        ctx_(ctx), reply_(message(replySize)), thread_([this] { run(); })
    {
        ctx_.writePacket = [this](uint8_t, std::span<const uint8_t> bytes) {
            if (bytes[6] & 0x40) // EOM
            {
                std::lock_guard guard(lock_);
                tags_.push_back(bytes[6] & 0x07);
                wake_.notify_one();
            }
            return 0;
        };
    }
    ~LoopbackPeer()
    {
        {
            std::lock_guard guard(lock_);
            stop_ = true;
            wake_.notify_one();
        }
        thread_.join();
    }

  private:
    void run()
    {
        std::vector<std::vector<uint8_t>> byTag[8];
        for (uint8_t t = 0; t < 8; ++t)
        {
            byTag[t] = erotPackets(reply_, t);
        }
        std::unique_lock lock(lock_);
        while (true)
        {
            wake_.wait(lock, [this] { return stop_ || !tags_.empty(); });
            if (stop_)
            {
                return;
            }
            const uint8_t tag = tags_.front();
            tags_.pop_front();
            lock.unlock();
            for (const auto& p : byTag[tag])
            {
                HandlePacket(ctx_, p);
            }
            lock.lock();
        }
    }

    EndpointContext& ctx_;
    std::vector<uint8_t> reply_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<uint8_t> tags_;
    bool stop_ = false;
    std::thread thread_;
};

// Request of 8 bytes, response of range(0) bytes, through the core.
void BM_RoundTrip(benchmark::State& state)
{
    EndpointContext ctx;
    quiet(ctx);
    LoopbackPeer peer(ctx, state.range(0));
    const std::vector<uint8_t> request{0x7F, 0x00, 0x00, 0x7A,
                                       0x31, 0x00, 0x00, 0x32};
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
    {
        auto reply = SendRecv(ctx, erotAddress, erotEid, 5000, request);
        if (reply.size() != static_cast<size_t>(state.range(0)))
        {
            state.SkipWithError("no reply");
            break;
        }
    }
    const std::chrono::duration<double> elapsed =
        std::chrono::steady_clock::now() - start;
    setFloor(state, request.size(), state.range(0),
             elapsed.count() / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_RoundTrip)->Arg(9)->Arg(4096)->UseRealTime();

} // namespace

// Rows against the 1 MHz wire time, the lower of the two floors.
int main(int argc, char** argv)
{
    return bench::runWithResults(
        argc, argv, bench::ResultsReporter("floor1M_us", "us", "of_1M"));
}
