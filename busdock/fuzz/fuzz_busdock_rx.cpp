// Packet bytes into the receive path: checks, reassembly, the control
// responder and the response matching.  The input is a run of packets,
// each prefixed with its length byte, so that multi-packet messages and
// the queue's limits are reached.

#include "context.hpp"
#include "log.hpp"
#include "packet.hpp"
#include "receiver.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace
{

busdock::EndpointContext& context()
{
    static busdock::EndpointContext* ctx = [] {
        busdock::setLogSink([](const std::string&) {});
        auto* c = new busdock::EndpointContext;
        c->bus = 15;
        c->ownAddress = 0x57;
        // Writes and broadcasts go nowhere; a waiting request is faked by
        // the first input byte.
        c->writePacket = [](uint8_t, std::span<const uint8_t>) { return 0; };
        c->broadcast = [](busdock::ReceivedMessage&&) {};
        return c;
    }();
    return *ctx;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto& ctx = context();
    if (size < 2)
    {
        return 0;
    }
    // Byte 0: a fake pending request (tag, verbosity) and a clock step.
    uint64_t now = 1'000'000'000;
    ctx.now = [&now] { return now; };
    busdock::verbosity = (data[0] >> 6) % 3;
    {
        std::lock_guard guard(ctx.requestLock);
        ctx.responseReady = (data[0] & 0x08) == 0;
        ctx.pendingTag = data[0] & 0x07;
        ctx.pendingMessageType = 0x7F;
        ctx.pendingAddress = 0x64;
        ctx.pendingEid = (data[0] & 0x10) ? 0x94 : 0x00;
    }
    const uint64_t step = (data[0] & 0x20) ? 1'500'000'000 : 1000;
    // Bit 2: give every packet a valid PEC, so that the paths behind the
    // check are reached quickly.
    const bool fixPec = (data[0] & 0x04) != 0;
    size_t at = 1;
    while (at < size)
    {
        const size_t length = std::min<size_t>(data[at], size - at - 1);
        std::vector<uint8_t> packet(data + at + 1, data + at + 1 + length);
        if (fixPec && !packet.empty())
        {
            packet.back() = busdock::calculatePec(
                std::span(packet).first(packet.size() - 1));
        }
        busdock::HandlePacket(ctx, packet);
        at += 1 + length;
        now += step;
    }
    std::lock_guard guard(ctx.queueLock);
    ctx.queue.clear();
    ctx.ownEid = 0;
    return 0;
}
