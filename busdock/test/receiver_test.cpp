/*
 * Feeds raw packets to the endpoint and checks where each ends up: dropped with a log line, held
 * in the reassembly queue, broadcast as a whole message, or delivered to a waiting request. The
 * fixture's receive() drives the code, and broadcasts, sent, queued() and the log show the
 * outcome. Time moves when a test advances clockNs, which makes time-outs exact. The
 * pending-request tests set the ctx fields by hand, so they need no second thread.
 */
#include "endpoint_fixture.hpp"

#include <gtest/gtest.h>

namespace busdock
{
namespace
{

using testing::EndpointTest;
using testing::makePacket;

// Packets the endpoint must drop, each with the line that says why.
struct DropCase
{
    const char* name;
    std::function<std::vector<uint8_t>(const EndpointTest&)> packet;
    const char* message;
    // Applied before the packet is received; the cases for packets that are not MCTP over SMBus
    // set it to 1.
    uint8_t verbosity = 0;
};

class DroppedPacket :
    public EndpointTest,
    public ::testing::WithParamInterface<DropCase>
{
  public:
    // Gives the table access to the fixture's packet helpers.
    static PacketHeader header(const EndpointTest& t, bool som, bool eom)
    {
        // A derived class reaches its base's protected members only through its own type, hence
        // the cast. It is valid only when t really is a DroppedPacket, which holds because the
        // test body passes *this.
        return static_cast<const DroppedPacket&>(t).fromErot(som, eom, 0, 1);
    }
};

TEST_P(DroppedPacket, LeavesEverythingAsItWas)
{
    verbosity = GetParam().verbosity;
    receive(GetParam().packet(*this));
    EXPECT_TRUE(log.contains(GetParam().message)) << GetParam().message;
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(broadcasts.empty());
    EXPECT_EQ(queued(), 0u);
}

// A valid packet of 12 bytes: 8 of header, 3 of payload and the PEC. Cases that alter it and aim
// at a check after the PEC must recompute the last byte, or the PEC check would drop the packet
// first.
std::vector<uint8_t> good(const EndpointTest& t, bool som = true,
                          bool eom = true)
{
    return makePacket(DroppedPacket::header(t, som, eom), {0x7F, 1, 2});
}

INSTANTIATE_TEST_SUITE_P(
    Checks, DroppedPacket,
    ::testing::Values(
        DropCase{"EightBytes",
                 [](const EndpointTest& t) {
                     auto p = good(t);
                     // The smallest complete packet has 9 bytes, the header and a PEC, so 8 is
                     // just below it.
                     p.resize(8);
                     return p;
                 },
                 "Invalid MCTP over SMBus packet length 8"},
        DropCase{"BadPec",
                 [](const EndpointTest& t) {
                     auto p = good(t);
                     p.back() ^= 0x01;
                     return p;
                 },
                 "Invalie MCTP over SMBus packet PEC. Drop the packet"},
        DropCase{"OtherSlaveAddress",
                 [](const EndpointTest& t) {
                     auto h = DroppedPacket::header(t, true, true);
                     h.destAddress = 0x58;
                     return makePacket(h, {0x7F});
                 },
                 "SatMC address 0x57 and rx packet's destination address "
                 "0x58 are not matched"},
        DropCase{"BroadcastEid",
                 [](const EndpointTest& t) {
                     auto h = DroppedPacket::header(t, true, true);
                     h.destEid = 0xFF;
                     return makePacket(h, {0x7F});
                 },
                 "SatMC EID 0x00 and rx packet's destination EID 0xff are "
                 "not matched"},
        DropCase{"ByteCountDisagrees",
                 [](const EndpointTest& t) {
                     auto p = good(t);
                     // The byte count stays 8, which with the address, command, count and PEC
                     // bytes means 12 in total, while 13 arrive.
                     p.insert(p.end() - 1, 0x00);
                     p.back() = calculatePec(std::span(p).first(p.size() - 1));
                     return p;
                 },
                 "Invalid MCTP over SMBus packet length. Expected: 12, "
                 "received: 13"},
        // Not MCTP over SMBus, even when it asks for an endpoint id.
        DropCase{"OtherCommandCode",
                 [](const EndpointTest& t) {
                     auto p = good(t);
                     p[1] = 0x0E;
                     p.back() = calculatePec(std::span(p).first(p.size() - 1));
                     return p;
                 },
                 "Not an MCTP over SMBus packet (command code), drop it; 1 "
                 "dropped so far",
                 1},
        DropCase{"OtherHeaderVersion",
                 [](const EndpointTest& t) {
                     auto h = DroppedPacket::header(t, true, true);
                     // Set before encoding, so makePacket's PEC already covers it. The payload is
                     // an MCTP control request for the endpoint id, and the empty sent list shows
                     // that it gets no answer.
                     h.headerVersion = 2;
                     return makePacket(h, {0x00, 0x80, 0x02});
                 },
                 "Not an MCTP over SMBus packet (header version)", 1},
        DropCase{"SourceAddressBitClear",
                 [](const EndpointTest& t) {
                     auto p = makePacket(DroppedPacket::header(t, true, true),
                                         {0x00, 0x80, 0x02});
                     // The encoder sets this bit, so it is cleared by hand. decodeHeader yields
                     // the same srcAddress either way, so that field cannot reveal the difference.
                     p[3] &= 0xFE;
                     p.back() = calculatePec(std::span(p).first(p.size() - 1));
                     return p;
                 },
                 "Not an MCTP over SMBus packet (source address bit 0)", 1},
        DropCase{"EmptySinglePacketMessage",
                 [](const EndpointTest& t) {
                     return makePacket(DroppedPacket::header(t, true, true),
                                       {});
                 },
                 "Invalid payload length 0"},
        DropCase{"EmptyFirstPacket",
                 [](const EndpointTest& t) {
                     return makePacket(DroppedPacket::header(t, true, false),
                                       {});
                 },
                 "Invalid payload length 0"}),
    [](const auto& info) { return info.param.name; });

// No start packet came before, so there is no queue entry to extend. The log must stay empty,
// unlike in the cases above.
TEST_F(EndpointTest, ContinuationWithoutStartIsDroppedSilently)
{
    receive(makePacket(fromErot(false, true, 1, 1), {1, 2}));
    EXPECT_TRUE(broadcasts.empty());
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(EndpointTest, NullEidIsAcceptedBeforeAndAfterDiscovery)
{
    receive(erotPackets({0x7F, 1}, 2)[0]);
    // Once the endpoint has EID 0x1D, packets to the null EID still count as its own, as do those
    // sent to 0x1D.
    ctx.ownEid = 0x1D;
    receive(erotPackets({0x7F, 2}, 2)[0]);
    receive(erotPackets({0x7F, 3}, 2, 0, 0x1D)[0]);
    ASSERT_EQ(broadcasts.size(), 3u);
}

TEST_F(EndpointTest, MultiPacketMessageIsReassembled)
{
    // 300 bytes make five packets, four of 64 and one of 44, with sequences 0, 1, 2, 3, 0, so the
    // wrap of the two-bit sequence is covered too.
    const auto message = pattern(300);
    for (const auto& p : erotPackets(message, 4))
    {
        receive(p);
    }
    ASSERT_EQ(broadcasts.size(), 1u);
    EXPECT_EQ(broadcasts[0].message, message);
    EXPECT_EQ(broadcasts[0].srcAddress, erotAddress);
    EXPECT_EQ(broadcasts[0].srcEid, erotEid);
    EXPECT_EQ(broadcasts[0].tag, 4);
    EXPECT_FALSE(broadcasts[0].tagOwner);
    EXPECT_EQ(broadcasts[0].bus, 15);
    EXPECT_EQ(queued(), 0u);
}

TEST_F(EndpointTest, InterleavedMessagesAreKeptApartByTag)
{
    const auto first = pattern(200, 0x7F);
    const auto second = pattern(150, 0x7E);
    // 200 bytes make four packets and 150 make three. Alternating them ends the second message in
    // the third round and the first in the fourth.
    auto a = erotPackets(first, 1);
    auto b = erotPackets(second, 2);
    for (size_t i = 0; i < std::max(a.size(), b.size()); ++i)
    {
        if (i < a.size())
        {
            receive(a[i]);
        }
        if (i < b.size())
        {
            receive(b[i]);
        }
    }
    ASSERT_EQ(broadcasts.size(), 2u);
    EXPECT_EQ(broadcasts[0].message, second); // three packets end first
    EXPECT_EQ(broadcasts[1].message, first);
}

TEST_F(EndpointTest, LostMiddlePacketDropsTheRestUntilTimeOut)
{
    auto packets = erotPackets(pattern(150), 3);
    ASSERT_EQ(packets.size(), 3u);
    receive(packets[0]);
    receive(packets[2]); // sequence 2 does not follow 0
    EXPECT_TRUE(broadcasts.empty());
    EXPECT_EQ(queued(), 1u);

    // An entry expires only when more than 3 s old. The stray packet at exactly 3 s does not renew
    // it, since 1 ns later it is gone. Expiry happens while a packet is being received, so another
    // one is sent in to trigger it.
    clockNs += 3'000'000'000ULL; // exactly 3 s: still kept
    receive(packets[2]);
    EXPECT_EQ(queued(), 1u);
    clockNs += 1;
    receive(packets[2]);
    EXPECT_EQ(queued(), 0u);
    EXPECT_TRUE(log.contains("Found a timeout entry"));

    // A whole message still goes through afterwards.
    for (const auto& p : erotPackets(pattern(150), 3))
    {
        receive(p);
    }
    EXPECT_EQ(broadcasts.size(), 1u);
}

TEST_F(EndpointTest, BadPecInTheMiddleLosesTheMessage)
{
    auto packets = erotPackets(pattern(150), 5);
    // With packet 1 dropped for its PEC, the last packet's sequence 2 does not follow 0, so the
    // message cannot complete.
    packets[1].back() ^= 0xFF;
    for (const auto& p : packets)
    {
        receive(p);
    }
    EXPECT_TRUE(broadcasts.empty());
    EXPECT_TRUE(log.contains("Invalie MCTP over SMBus packet PEC"));
}

TEST_F(EndpointTest, FloodOfStartPacketsStaysBounded)
{
    // 100 first packets, none finished: the queue never holds more than its
    // capacity, and the oldest go first.
    for (int i = 0; i < 100; ++i)
    {
        auto h = fromErot(true, false, 0, i % 8);
        // A different source EID for every packet makes each one the start of a separate message,
        // although the tags repeat after eight.
        h.srcEid = static_cast<uint8_t>(i);
        receive(makePacket(h, {0x7F, static_cast<uint8_t>(i)}));
        ASSERT_LE(queued(), ReassemblyQueue::defaultCapacity);
    }
    EXPECT_EQ(queued(), ReassemblyQueue::defaultCapacity);
    EXPECT_TRUE(log.contains("Queue is still full. Remove the oldest packet"));
    std::lock_guard guard(ctx.queueLock);
    // Entries stand in order of arrival. Of EIDs 0 to 99 the last eight remain, so the front is
    // 100 - 8 = 92.
    EXPECT_EQ(ctx.queue.at(0).srcEid, 92);
    EXPECT_EQ(ctx.queue.at(7).srcEid, 99);
}

TEST_F(EndpointTest, FullQueueFirstLosesTimedOutEntries)
{
    for (uint8_t i = 0; i < 8; ++i)
    {
        auto h = fromErot(true, false, 0, i);
        receive(makePacket(h, {0x7F}));
        if (i == 0)
        {
            // The first entry is then 4 s old, past the 3 s limit, while the seven that follow
            // carry the later time. It stays until the ninth start packet finds the queue full.
            clockNs += 4'000'000'000ULL; // only the first times out
        }
    }
    receive(makePacket(fromErot(true, false, 0, 0), {0x7E}));
    EXPECT_TRUE(log.contains("Queue is full. Remove timeout packets"));
    EXPECT_FALSE(log.contains("Queue is still full"));
    std::lock_guard guard(ctx.queueLock);
    EXPECT_EQ(ctx.queue.size(), 8u);
    // Removing the expired entry with tag 0 made enough room, so the still valid entry with tag 1
    // moved to the front and was not sacrificed.
    EXPECT_EQ(ctx.queue.at(0).tag, 1);
}

TEST_F(EndpointTest, MessageOverMaximumIsDiscardedWhole)
{
    // 66 packets of 64 bytes are 4224 bytes; one more byte is too much.
    auto packets = erotPackets(pattern(MCTP_MAX_PAYLOAD_LEN + 1), 6);
    verbosity = 1;
    for (const auto& p : packets)
    {
        receive(p);
    }
    EXPECT_TRUE(broadcasts.empty());
    EXPECT_EQ(queued(), 0u);
    EXPECT_TRUE(log.contains("Message length is exceed MCTP_MAX_PAYLOAD_LEN"));

    for (const auto& p : erotPackets(pattern(MCTP_MAX_PAYLOAD_LEN), 6))
    {
        receive(p);
    }
    ASSERT_EQ(broadcasts.size(), 1u);
    EXPECT_EQ(broadcasts[0].message.size(), MCTP_MAX_PAYLOAD_LEN);
}

TEST_F(EndpointTest, RequestOfOtherTypeIsBroadcast)
{
    // The third argument sets the tag owner bit, which marks a request. Type 0x7F is passed on to
    // the listeners and not answered here.
    receive(erotPackets({0x7F, 0x00, 0x01}, 6, 1)[0]);
    ASSERT_EQ(broadcasts.size(), 1u);
    EXPECT_TRUE(broadcasts[0].tagOwner);
    EXPECT_TRUE(sent.empty());
}

// A MctpSendRecv call waiting for tag 3, type 0x7F, from the eROT.
class PendingRequest : public EndpointTest
{
  protected:
    PendingRequest()
    {
        // False means that a caller is still waiting; the fields below are what a response is
        // compared with.
        ctx.responseReady = false;
        ctx.pendingTag = 3;
        ctx.pendingMessageType = 0x7F;
        ctx.pendingAddress = erotAddress;
        ctx.pendingEid = erotEid;
    }
};

struct ResponseCase
{
    const char* name;
    uint8_t tag;
    uint8_t type;
    uint8_t srcEid;
    uint8_t pendingEid;
    // Whether the waiting call gets the message; if not, it must be broadcast once.
    bool delivered;
};

class ResponseMatch :
    public PendingRequest,
    public ::testing::WithParamInterface<ResponseCase>
{};

TEST_P(ResponseMatch, DeliversOrBroadcasts)
{
    const auto& c = GetParam();
    ctx.pendingEid = c.pendingEid;
    auto h = fromErot(true, true, 0, c.tag);
    h.srcEid = c.srcEid;
    receive(makePacket(h, {c.type, 0xAA}));
    EXPECT_EQ(ctx.responseReady, c.delivered);
    EXPECT_EQ(broadcasts.size(), c.delivered ? 0u : 1u);
    if (c.delivered)
    {
        // The length includes the message type byte, so the data byte 0xAA stands at index 1.
        EXPECT_EQ(ctx.responseLength, 2u);
        EXPECT_EQ(ctx.responseBuffer->at(1), 0xAA);
    }
}

// The top bit of the type byte is the integrity check flag and does not count: 0xFF without it is
// 0x7F. With a pending EID of 0 the source EID is not compared, so 0x33 matches through the
// address.
INSTANTIATE_TEST_SUITE_P(
    Rules, ResponseMatch,
    ::testing::Values(
        ResponseCase{"Matching", 3, 0x7F, 0x94, 0x94, true},
        ResponseCase{"IntegrityBitIgnored", 3, 0xFF, 0x94, 0x94, true},
        ResponseCase{"OtherTag", 4, 0x7F, 0x94, 0x94, false},
        ResponseCase{"OtherType", 3, 0x01, 0x94, 0x94, false},
        ResponseCase{"OtherEid", 3, 0x7F, 0x95, 0x94, false},
        ResponseCase{"NullEidMatchesByAddress", 3, 0x7F, 0x33, 0x00, true}),
    [](const auto& info) { return info.param.name; });

TEST_F(PendingRequest, ResponseWithNoRequestPendingIsBroadcast)
{
    // Tag, type and source would all match; the flag alone says that nobody waits, and the message
    // goes to the listeners.
    ctx.responseReady = true;
    receive(makePacket(fromErot(true, true, 0, 3), {0x7F}));
    EXPECT_EQ(broadcasts.size(), 1u);
}

} // namespace
} // namespace busdock
