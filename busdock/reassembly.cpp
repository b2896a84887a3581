/*
 * Collects the packets of multi-packet messages until the last one arrives. push stores a started
 * message at the back, append extends the matching one, and a finished entry leaves the queue
 * together with its buffer. Both drop stale entries against the time passed in, so no timer is
 * needed here.
 */
#include "reassembly.hpp"

#include "log.hpp"

#include <chrono>
#include <cstring>

namespace busdock
{

// The reassembly time-out is a protocol time-out: real time, as the
// requester's.
uint64_t MonotonicNanoseconds()
{
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

void ReassemblyQueue::push(ReassemblyEntry entry, uint64_t now)
{
    if (entries_.size() >= capacity_)
    {
        logLine("Queue is full. Remove timeout packets");
        PurgeTimedOutEntries(now);
        if (entries_.size() >= capacity_)
        {
            logLine("Queue is still full. Remove the oldest packet");
            // The front is the entry pushed first. Appending renews an entry's timestamp but not
            // its place, so this may be one that is still receiving packets.
            RemoveQueueEntry(entries_.begin());
        }
    }
    entry.timestamp = now;
    entries_.push_back(std::move(entry));
    if (verbose(2))
    {
        logLine("Push an entry into queue. Queue length becomes %zu",
                entries_.size());
        DumpQueueEntry(entries_.back());
    }
}

std::optional<ReassemblyEntry> ReassemblyQueue::append(
    const PacketHeader& header, std::span<const uint8_t> payload, uint64_t now)
{
    // Purging first keeps a late continuation from reviving a message that has already timed out.
    PurgeTimedOutEntries(now);
    auto it = entries_.begin();
    for (; it != entries_.end(); ++it)
    {
        // Sequence numbers have two bits and wrap, so after 3 the next expected one is 0. A lost
        // or repeated packet therefore finds no match here.
        if (it->srcEid == header.srcEid && it->tagOwner == header.tagOwner &&
            it->tag == header.tag &&
            ((it->sequence + 1) & 0x03) == header.sequence)
        {
            break;
        }
    }
    if (it == entries_.end())
    {
        return std::nullopt;
    }
    // Tested before the copy, as the buffer has a fixed size: 4200 bytes held plus 64 new ones
    // exceed 4224 and cost the whole message, while reaching exactly 4224 is allowed.
    if (it->length + payload.size() > MCTP_MAX_PAYLOAD_LEN)
    {
        if (verbose(1))
        {
            logLine("Message length is exceed MCTP_MAX_PAYLOAD_LEN");
        }
        RemoveQueueEntry(it);
        return std::nullopt;
    }
    if (!payload.empty())
    {
        std::memcpy(it->payload->data() + it->length, payload.data(),
                    payload.size());
    }
    it->sequence = header.sequence;
    it->length += static_cast<uint32_t>(payload.size());
    if (!header.eom)
    {
        it->timestamp = now;
        if (verbose(2))
        {
            logLine("Append incoming payload to the entry in queue:");
            DumpQueueEntry(*it);
        }
        return std::nullopt;
    }
    if (verbose(1))
    {
        logLine("An MCTP message is completed");
    }
    return RemoveQueueEntry(it);
}

void ReassemblyQueue::PurgeTimedOutEntries(uint64_t now)
{
    // Walks by index because erasing from a deque invalidates iterators. After a removal the next
    // entry slides into position i, so i stays.
    size_t i = 0;
    while (i < entries_.size())
    {
        const auto& entry = entries_[i];
        // An entry exactly timeoutNs_ old is kept. The subtraction is unsigned, so now must not
        // lie before the timestamp.
        if (now - entry.timestamp <= timeoutNs_)
        {
            ++i;
            continue;
        }
        logLine("Found a timeout entry. Its timestamp is %lluns, and current "
                "time is %lluns",
                static_cast<unsigned long long>(entry.timestamp),
                static_cast<unsigned long long>(now));
        RemoveQueueEntry(entries_.begin() + static_cast<ptrdiff_t>(i));
    }
}

ReassemblyEntry ReassemblyQueue::RemoveQueueEntry(Entries::iterator it)
{
    // Moved out before the erase so that the payload buffer passes to the caller; a caller that
    // ignores the result frees it.
    ReassemblyEntry entry = std::move(*it);
    entries_.erase(it);
    if (verbose(2))
    {
        logLine("Remove an entry from queue. Queue length becomes %zu",
                entries_.size());
        DumpQueueEntry(entry);
    }
    return entry;
}

void DumpQueueEntry(const ReassemblyEntry& e)
{
    logLine("|Src Addr| Src EID| Pkt Seq|      TO| Msg Tag|");
    logLine("|    0x%02x|    0x%02x|       %u|       %u|       %u|",
            e.srcAddress, e.srcEid, e.sequence, e.tagOwner, e.tag);
    logLine("timestamp (ns): %llu",
            static_cast<unsigned long long>(e.timestamp));
    logLine("payload length: %u", e.length);
    if (e.payload)
    {
        DumpHex(e.payload->data(), e.length);
    }
}

} // namespace busdock
