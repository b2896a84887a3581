#pragma once

// The endpoint's shared state: made once at start, handed by reference to
// the receive path (main thread), the D-Bus handlers (D-Bus thread), the
// control responder and the sender.

#include "reassembly.hpp"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

namespace busdock
{

inline constexpr uint8_t noAddress = 0xFF;
inline constexpr uint8_t nullEid = 0x00;

// A complete message that nobody inside busdock took.
struct ReceivedMessage
{
    uint8_t bus = 0;
    uint8_t srcAddress = 0;
    uint8_t srcEid = 0;
    uint8_t tag = 0;
    bool tagOwner = false;
    std::vector<uint8_t> message;
};

// Puts one packet on the bus: the 7-bit destination address and the bytes
// from the command code through the PEC.  Returns 0 or an errno value.
using PacketWriter =
    std::function<int(uint8_t destAddress, std::span<const uint8_t> bytes)>;
using MessageSink = std::function<void(ReceivedMessage&&)>;

struct EndpointContext
{
    int32_t bus = -1;
    int deviceFd = -1;
    int queueFd = -1;
    int controllerFd = -1;
    int32_t resetCounter = 0; // guarded by requestLock

    // Written by the control responder, read by the D-Bus thread.
    std::atomic<uint8_t> busOwnerAddress{noAddress};
    std::atomic<uint8_t> ownAddress{noAddress};
    std::atomic<uint8_t> busOwnerEid{nullEid};
    std::atomic<uint8_t> ownEid{nullEid};
    std::array<uint8_t, 16> uuid{};

    int exitEventFd = -1;

    std::mutex queueLock;
    ReassemblyQueue queue;
    // Packets at our address that are not MCTP over SMBus; receive path only.
    uint64_t nonMctpPackets = 0;

    // The MctpSendRecv call waiting for its response; guarded by
    // requestLock, which that call holds from its send to its reply (the
    // wait releases it).
    std::mutex requestLock;
    std::condition_variable responseCondition;
    bool responseReady = true;
    uint8_t pendingTag = 0;
    uint8_t pendingMessageType = 0;
    uint8_t pendingAddress = 0;
    uint8_t pendingEid = 0;
    std::unique_ptr<PayloadBuffer> responseBuffer =
        std::make_unique<PayloadBuffer>();
    uint32_t responseLength = 0;
    uint8_t tagCounter = 0; // last tag MctpSendRecv used

    // The binding: how packets leave, where unclaimed messages go, who
    // hears of a new endpoint id.
    PacketWriter writePacket;
    MessageSink broadcast;
    std::function<void()> discoveryChanged;
    // Time source of the reassembly queue.
    std::function<uint64_t()> now = MonotonicNanoseconds;
};

} // namespace busdock
