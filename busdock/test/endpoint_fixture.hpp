#pragma once

// Test utilities shared by the busdock unit tests: collected log lines,
// an endpoint whose packets are captured, and a peer that sends real
// packets into it.

#include "context.hpp"
#include "log.hpp"
#include "packet.hpp"
#include "receiver.hpp"
#include "sender.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace busdock::testing
{

// Collects busdock's output lines for the life of the object.
class LogCapture
{
  public:
    LogCapture()
    {
        setLogSink([this](const std::string& line) {
            std::lock_guard guard(lock_);
            lines_.push_back(line);
        });
    }
    ~LogCapture()
    {
        setLogSink(nullptr);
        verbosity = 0;
    }
    bool contains(const std::string& text) const
    {
        std::lock_guard guard(lock_);
        return std::any_of(lines_.begin(), lines_.end(), [&](const auto& l) {
            return l.find(text) != std::string::npos;
        });
    }
    std::vector<std::string> lines() const
    {
        std::lock_guard guard(lock_);
        return lines_;
    }
    void clear()
    {
        std::lock_guard guard(lock_);
        lines_.clear();
    }

  private:
    mutable std::mutex lock_;
    std::vector<std::string> lines_;
};

// A packet as it is seen on the bus: address byte, then what the writer
// got.
struct WirePacket
{
    uint8_t destAddress;
    std::vector<uint8_t> bytes; // address byte first, PEC last
};

inline PacketHeader header(uint8_t dest, uint8_t src, uint8_t destEid,
                           uint8_t srcEid, bool som, bool eom, uint8_t seq,
                           uint8_t tagOwner, uint8_t tag)
{
    PacketHeader h;
    h.destAddress = dest;
    h.srcAddress = src;
    h.destEid = destEid;
    h.srcEid = srcEid;
    h.som = som;
    h.eom = eom;
    h.sequence = seq;
    h.tagOwner = tagOwner;
    h.tag = tag;
    return h;
}

// A temporary file standing in for the controller's reset file.
class ControllerFile
{
  public:
    ControllerFile()
    {
        char name[] = "/tmp/busdock-i2cctrl.XXXXXX";
        fd = mkstemp(name);
        path = name;
    }
    ~ControllerFile()
    {
        close(fd);
        unlink(path.c_str());
    }
    std::string content() const
    {
        char buf[512] = {};
        int in = open(path.c_str(), O_RDONLY);
        ssize_t n = read(in, buf, sizeof(buf) - 1);
        close(in);
        return std::string(buf, n > 0 ? n : 0);
    }
    int fd;
    std::string path;
};

inline std::vector<uint8_t> makePacket(const PacketHeader& header,
                                       const std::vector<uint8_t>& payload)
{
    std::array<uint8_t, maxPacketSize> out{};
    const size_t size = encodePacket(header, payload, out);
    return {out.begin(), out.begin() + size};
}

// "The SMC endpoint at 0x57 on bus 15, EID not yet assigned": its sent
// packets and broadcast messages are collected, its clock is manual.
class EndpointTest : public ::testing::Test
{
  protected:
    static constexpr uint8_t ownAddress = 0x57;
    static constexpr uint8_t erotAddress = 0x64;
    static constexpr uint8_t erotEid = 0x94;

    EndpointTest()
    {
        ctx.bus = 15;
        ctx.ownAddress = ownAddress;
        ctx.now = [this] { return clockNs; };
        ctx.writePacket = [this](uint8_t address,
                                 std::span<const uint8_t> bytes) {
            std::lock_guard guard(sentLock);
            WirePacket p{address, {static_cast<uint8_t>(address << 1)}};
            p.bytes.insert(p.bytes.end(), bytes.begin(), bytes.end());
            sent.push_back(std::move(p));
            return writeError;
        };
        ctx.broadcast = [this](ReceivedMessage&& m) {
            std::lock_guard guard(sentLock);
            broadcasts.push_back(std::move(m));
        };
    }

    // A packet from the eROT to this endpoint.
    PacketHeader fromErot(bool som, bool eom, uint8_t seq, uint8_t tag,
                          uint8_t tagOwner = 0) const
    {
        return header(ownAddress, erotAddress, nullEid, erotEid, som, eom, seq,
                      tagOwner, tag);
    }

    void receive(const std::vector<uint8_t>& packet)
    {
        HandlePacket(ctx, packet);
    }

    // The packets of a whole message from the eROT, cut by the real
    // sender.
    std::vector<std::vector<uint8_t>> erotPackets(
        const std::vector<uint8_t>& message, uint8_t tag, uint8_t tagOwner = 0,
        uint8_t destEid = 0)
    {
        EndpointContext peer;
        std::vector<std::vector<uint8_t>> packets;
        peer.writePacket = [&](uint8_t address,
                               std::span<const uint8_t> bytes) {
            std::vector<uint8_t> p{static_cast<uint8_t>(address << 1)};
            p.insert(p.end(), bytes.begin(), bytes.end());
            packets.push_back(std::move(p));
            return 0;
        };
        SendMctpMessage(peer, ownAddress, erotAddress, destEid, erotEid,
                        tagOwner, tag, message);
        return packets;
    }

    static std::vector<uint8_t> pattern(size_t length, uint8_t first = 0x7F)
    {
        std::vector<uint8_t> m(length);
        for (size_t i = 0; i < length; ++i)
        {
            m[i] = static_cast<uint8_t>(i * 7 + 3);
        }
        if (!m.empty())
        {
            m[0] = first;
        }
        return m;
    }

    size_t queued()
    {
        std::lock_guard guard(ctx.queueLock);
        return ctx.queue.size();
    }

    LogCapture log;
    EndpointContext ctx;
    uint64_t clockNs = 10'000'000'000ULL;
    int writeError = 0;
    std::mutex sentLock;
    std::vector<WirePacket> sent;
    std::vector<ReceivedMessage> broadcasts;
};

} // namespace busdock::testing
