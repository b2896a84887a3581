/*
 * Takes packets from the slave queue file through validation and reassembly to a consumer.
 * HandleSlaveMessage reads one packet, HandlePacket checks it and passes its payload on, and a
 * completed message goes to dispatch. There the tag owner bit decides: requests are offered to the
 * control responder and responses to the pending SendRecv call, and what neither takes is
 * broadcast. The queue lock covers reassembly only and is released before dispatch, while the
 * request lock guards the handover of a response.
 */
#include "receiver.hpp"

#include "control.hpp"
#include "log.hpp"

#include <unistd.h>

#include <cstring>
#include <new>

namespace busdock
{

namespace
{

// Another SMBus protocol may write to our slave address: a packet that
// does not carry the MCTP command code, header version and the source
// address's read/write bit set as every MCTP sender sets it is not ours.
bool isMctpPacket(EndpointContext& ctx, const PacketHeader& h,
                  std::span<const uint8_t> packet)
{
    // The first test that fails names the reason. Bit 0 has to come from the raw byte, since
    // decodeHeader shifted it out of srcAddress; checkPacket has already made sure that packet[3]
    // exists.
    const char* reason = h.commandCode != mctpCommandCode ? "command code"
                         : h.headerVersion != mctpHeaderVersion
                             ? "header version"
                         : (packet[3] & 0x01) == 0 ? "source address bit 0"
                                                   : nullptr;
    if (reason == nullptr)
    {
        return true;
    }
    // Counted at any verbosity, so that the total is right when the message is shown.
    ++ctx.nonMctpPackets;
    if (verbose(1))
    {
        logLine("Not an MCTP over SMBus packet (%s), drop it; %llu dropped so "
                "far",
                reason, static_cast<unsigned long long>(ctx.nonMctpPackets));
    }
    return false;
}

// The order of the checks matters: length before any byte is read, PEC before any field is
// believed, and protocol before addresses, so that foreign traffic is counted and not reported as
// a wrong address.
std::optional<PacketHeader> checkPacket(EndpointContext& ctx,
                                        std::span<const uint8_t> packet)
{
    if (packet.size() < minPacketSize)
    {
        logLine("Invalid MCTP over SMBus packet length %zu", packet.size());
        return std::nullopt;
    }
    const uint8_t pec = calculatePec(packet.first(packet.size() - 1));
    if (verbose(1))
    {
        logLine("Test MCTP over SMBus packet PEC. Expected: 0x%02x, received: "
                "0x%02x",
                pec, packet.back());
    }
    if (pec != packet.back())
    {
        logLine("Invalie MCTP over SMBus packet PEC. Drop the packet");
        return std::nullopt;
    }
    if (verbose(2))
    {
        logLine("Try parse MCTP header:");
    }
    // Cannot be nullopt here, because the minimum length of 9 already exceeds the header size;
    // that is why it is dereferenced without a test.
    auto header = decodeHeader(packet);
    if (verbose(2))
    {
        DumpPacketHeader(*header);
    }
    if (!isMctpPacket(ctx, *header, packet))
    {
        return std::nullopt;
    }
    const uint8_t ownAddress = ctx.ownAddress;
    const uint8_t ownEid = ctx.ownEid;
    if (header->destAddress != ownAddress)
    {
        logLine("SatMC address 0x%02x and rx packet's destination address "
                "0x%02x are not matched",
                ownAddress, header->destAddress);
        return std::nullopt;
    }
    // The null EID is accepted whatever our own EID is, so a sender can reach the endpoint by its
    // I2C address alone.
    if (header->destEid != nullEid && header->destEid != ownEid)
    {
        logLine("SatMC EID 0x%02x and rx packet's destination EID 0x%02x are "
                "not matched",
                ownEid, header->destEid);
        return std::nullopt;
    }
    // The byte count leaves out the three bytes before the source address and the PEC: a count of
    // 8 means 12 bytes. As at least 9 bytes are present, a match also proves a count of 5 or more,
    // which HandlePacket needs for its subtraction.
    if (packet.size() != static_cast<size_t>(header->byteCount) + 4)
    {
        logLine("Invalid MCTP over SMBus packet length. Expected: %d, "
                "received: %zu",
                header->byteCount + 4, packet.size());
        return std::nullopt;
    }
    return header;
}

// A new entry for a SOM packet; nullopt after its message.
std::optional<ReassemblyEntry> startEntry(const PacketHeader& h,
                                          std::span<const uint8_t> payload,
                                          uint64_t now)
{
    ReassemblyEntry entry;
    try
    {
        entry.payload = std::make_unique<PayloadBuffer>();
    }
    catch (const std::bad_alloc&)
    {
        logLine("Failed to allocate %zu bytes payload", MCTP_MAX_PAYLOAD_LEN);
        logLine("Failed to allocate a new entry");
        return std::nullopt;
    }
    // Refusing an empty first packet means that a message has at least its type byte by the time
    // it is dispatched.
    if (payload.empty() || payload.size() > MCTP_MAX_PAYLOAD_LEN)
    {
        logLine("Invalid payload length %zu", payload.size());
        return std::nullopt;
    }
    entry.srcAddress = h.srcAddress;
    entry.srcEid = h.srcEid;
    entry.sequence = h.sequence;
    entry.tagOwner = h.tagOwner;
    entry.tag = h.tag;
    entry.timestamp = now;
    entry.length = static_cast<uint32_t>(payload.size());
    std::memcpy(entry.payload->data(), payload.data(), payload.size());
    return entry;
}

// Passes a packet to the queue; returns the message it completed.
std::optional<ReassemblyEntry> reassemble(EndpointContext& ctx,
                                          const PacketHeader& h,
                                          std::span<const uint8_t> payload)
{
    const uint64_t now = ctx.now();
    // Held for the queue work only; the completed entry is returned by value and owns its buffer,
    // so dispatch needs no queue lock.
    std::lock_guard guard(ctx.queueLock);
    if (!h.som)
    {
        return ctx.queue.append(h, payload, now);
    }
    auto entry = startEntry(h, payload, now);
    // A packet with both SOM and EOM is a whole message and bypasses the queue. A failed
    // startEntry leaves here too, as nullopt.
    if (!entry || h.eom)
    {
        return entry;
    }
    ctx.queue.push(std::move(*entry), now);
    return std::nullopt;
}

bool matchesPendingRequest(const EndpointContext& ctx, const ReassemblyEntry& e)
{
    // The caller holds requestLock. Once responseReady is set, further responses are refused until
    // the next request clears it, so the stored answer is not overwritten. The top bit of the
    // first byte is MCTP's integrity check flag, not part of the type, so 0x81 matches a pending
    // type 0x01.
    if (ctx.responseReady || e.tag != ctx.pendingTag ||
        (e.payload->at(0) & 0x7F) != ctx.pendingMessageType)
    {
        return false;
    }
    // A request sent to the null EID is answered by address.
    if (ctx.pendingEid == nullEid)
    {
        return e.srcAddress == ctx.pendingAddress;
    }
    return e.srcEid == ctx.pendingEid;
}

bool deliverResponse(EndpointContext& ctx, const ReassemblyEntry& e)
{
    // SendRecv keeps this lock from setting the pending fields until it waits, so an answer that
    // arrives during the send blocks here and is not compared with half-written fields.
    std::lock_guard guard(ctx.requestLock);
    if (!matchesPendingRequest(ctx, e))
    {
        return false;
    }
    if (verbose(1))
    {
        logLine("Found corresponding MCTP request");
    }
    // Copied because the entry and its buffer are destroyed once dispatch has returned.
    std::memcpy(ctx.responseBuffer->data(), e.payload->data(), e.length);
    ctx.responseLength = e.length;
    ctx.responseReady = true;
    ctx.responseCondition.notify_all();
    return true;
}

void dispatch(EndpointContext& ctx, ReassemblyEntry&& e)
{
    if (verbose(1))
    {
        logLine("Process a complete MCTP message");
        DumpQueueEntry(e);
    }
    if (e.tagOwner)
    {
        if (HandleControlRequest(ctx, e.srcAddress, e.srcEid, e.tag,
                                 e.message()))
        {
            return;
        }
        if (verbose(1))
        {
            logLine("Broadcast non-MCTP control request message");
        }
    }
    else
    {
        if (deliverResponse(ctx, e))
        {
            return;
        }
        if (verbose(1))
        {
            logLine("Broadcast MCTP response message");
        }
    }
    if (ctx.broadcast)
    {
        auto message = e.message();
        // The bytes go into a vector of their own, as message() only points into the entry.
        ctx.broadcast({static_cast<uint8_t>(ctx.bus), e.srcAddress, e.srcEid,
                       e.tag, e.tagOwner != 0,
                       std::vector<uint8_t>(message.begin(), message.end())});
    }
}

} // namespace

void HandlePacket(EndpointContext& ctx, std::span<const uint8_t> packet)
{
    auto header = checkPacket(ctx, packet);
    if (!header)
    {
        return;
    }
    // The payload starts at byte 8 and leaves out the PEC: a byte count of 8 gives 8 - 5 = 3
    // bytes. checkPacket has matched the count to the packet size, so the range lies inside the
    // packet.
    const auto payload =
        packet.subspan(packetHeaderSize, header->byteCount - byteCountOverhead);
    auto complete = reassemble(ctx, *header, payload);
    if (complete)
    {
        dispatch(ctx, std::move(*complete));
    }
}

int HandleSlaveMessage(EndpointContext& ctx)
{
    uint8_t packet[maxReadSize];
    // Each read of the queue file yields one message from its start.
    lseek(ctx.queueFd, 0, SEEK_SET);
    const ssize_t n = read(ctx.queueFd, packet, sizeof(packet));
    // An empty queue and a failed read are treated alike: nothing is handled and the caller still
    // gets 0.
    if (n <= 0)
    {
        return 0;
    }
    if (verbose(1))
    {
        logLine("%s", "");
        logLine("Read %zd bytes from I2C driver", n);
        DumpHex(packet, static_cast<size_t>(n));
    }
    HandlePacket(ctx, std::span<const uint8_t>(packet, static_cast<size_t>(n)));
    return 0;
}

} // namespace busdock
