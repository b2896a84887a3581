#pragma once

// Messages that span several packets are collected here until their EOM
// packet.  The queue is bounded: at most `capacity` entries, each with one
// fixed MCTP_MAX_PAYLOAD_LEN buffer, and an entry older than the time-out is
// dropped by the next purge.  No locking: the caller holds the queue lock.

#include "packet.hpp"

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>

namespace busdock
{

using PayloadBuffer = std::array<uint8_t, MCTP_MAX_PAYLOAD_LEN>;

struct ReassemblyEntry
{
    uint8_t srcAddress = 0;
    uint8_t srcEid = 0;
    uint8_t sequence = 0; // of the last packet taken
    uint8_t tagOwner = 0;
    uint8_t tag = 0;
    std::unique_ptr<PayloadBuffer> payload;
    uint64_t timestamp = 0; // monotonic ns at the last packet taken
    uint32_t length = 0;

    std::span<const uint8_t> message() const
    {
        return {payload->data(), length};
    }
};

// Monotonic time in nanoseconds on the daemon's (scaled) steady clock.
uint64_t MonotonicNanoseconds();

class ReassemblyQueue
{
  public:
    static constexpr size_t defaultCapacity = 8;
    static constexpr uint64_t defaultTimeoutNs = 3'000'000'000ULL;

    explicit ReassemblyQueue(size_t capacity = defaultCapacity,
                             uint64_t timeoutNs = defaultTimeoutNs) :
        capacity_(capacity),
        timeoutNs_(timeoutNs)
    {}

    // Appends a started message; a full queue first loses its timed-out
    // entries, then its oldest one.
    void push(ReassemblyEntry entry, uint64_t now);

    // Adds a continuation packet to the oldest entry of the same source
    // EID, tag owner and tag whose next sequence number it carries.
    // Returns the whole message when the packet has EOM set.  A packet
    // that fits no entry is dropped silently; one that would overflow
    // the buffer discards its entry.
    std::optional<ReassemblyEntry> append(const PacketHeader& header,
                                          std::span<const uint8_t> payload,
                                          uint64_t now);

    void PurgeTimedOutEntries(uint64_t now);

    size_t size() const
    {
        return entries_.size();
    }
    size_t capacity() const
    {
        return capacity_;
    }
    const ReassemblyEntry& at(size_t i) const
    {
        return entries_.at(i);
    }
    void clear()
    {
        entries_.clear();
    }

  private:
    using Entries = std::deque<ReassemblyEntry>;

    ReassemblyEntry RemoveQueueEntry(Entries::iterator it);

    size_t capacity_;
    uint64_t timeoutNs_;
    Entries entries_;
};

// The entry table of verbosity 2.
void DumpQueueEntry(const ReassemblyEntry& entry);

} // namespace busdock
