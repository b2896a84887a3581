/*
 * Runs SendRecv against a simulated eROT. The replaced ctx.writePacket collects the request's
 * packets; at the last one, answer() builds a reply and feeds it to HandlePacket from a new thread
 * while the caller waits. Tests steer this through respond, replyDelay and writeError. They cover
 * delivery, tag order, time-outs, controller resets and replies that come late or do not match.
 */
#include "endpoint_fixture.hpp"
#include "requester.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace busdock
{
namespace
{

using testing::EndpointTest;

// "The eROT answers": each complete request is answered from another
// thread (as the main loop would) with the reply that respond() makes.
class Requester : public EndpointTest
{
  protected:
    Requester()
    {
        ctx.controllerFd = controller.fd;
        ctx.writePacket = [this](uint8_t, std::span<const uint8_t> bytes) {
            // writePacket gets the address as a separate argument and the bytes without it.
            // Putting the shifted address back in front restores the offsets that decodeHeader
            // expects, with the payload from byte 8 up to the PEC.
            std::vector<uint8_t> p{static_cast<uint8_t>(erotAddress << 1)};
            p.insert(p.end(), bytes.begin(), bytes.end());
            auto h = *decodeHeader(p);
            request.insert(request.end(), p.begin() + 8, p.end() - 1);
            if (h.eom)
            {
                requestTags.push_back(h.tag);
                answer(h.tag, request);
                request.clear();
            }
            return writeError;
        };
    }
    ~Requester() override
    {
        // A std::thread destroyed while joinable ends the program, and the peers use ctx through
        // this, so they must finish before the members go.
        for (auto& t : peers)
        {
            t.join();
        }
    }

    void answer(uint8_t tag, std::vector<uint8_t> req)
    {
        if (!respond)
        {
            return;
        }
        auto reply = respond(req);
        auto packets = erotPackets(reply, replyTag ? *replyTag : tag);
        // packets is captured by value because the thread outlives this call. replyDelay is read
        // inside the thread, so a test should change it only when no peer is running.
        peers.emplace_back([this, packets] {
            std::this_thread::sleep_for(replyDelay);
            for (const auto& p : packets)
            {
                HandlePacket(ctx, p);
            }
        });
    }

    std::vector<uint8_t> call(std::vector<uint8_t> req, uint16_t timeoutMs)
    {
        return SendRecv(ctx, erotAddress, erotEid, timeoutMs, req);
    }

    // Echoes the request with a zero byte added, which keeps the message type and so matches the
    // waiting call. Setting it to nullptr makes the peer silent.
    std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)> respond =
        [](const std::vector<uint8_t>& req) {
            auto reply = req;
            reply.push_back(0x00);
            return reply;
        };
    std::optional<uint8_t> replyTag;
    std::chrono::milliseconds replyDelay{0};
    std::vector<uint8_t> request;
    std::vector<uint8_t> requestTags;
    std::vector<std::thread> peers;
    testing::ControllerFile controller;
};

const std::vector<uint8_t> smallRequest{0x7F, 0x00, 0x00, 0x7A,
                                        0x31, 0x00, 0x00, 0x32};

TEST_F(Requester, ReturnsTheReassembledResponse)
{
    auto reply = call(smallRequest, 1000);
    auto expected = smallRequest;
    expected.push_back(0x00);
    EXPECT_EQ(reply, expected);
    EXPECT_TRUE(broadcasts.empty());
}

TEST_F(Requester, ReturnsA4KiBResponse)
{
    // 4096 bytes are 64 full packets, so the sequence number wraps many times within one response.
    respond = [](const std::vector<uint8_t>&) { return pattern(4096); };
    EXPECT_EQ(call(smallRequest, 1000), pattern(4096));
}

TEST_F(Requester, TagsRunFromOneRoundTheEight)
{
    for (int i = 0; i < 9; ++i)
    {
        EXPECT_FALSE(call(smallRequest, 1000).empty());
    }
    // The first call uses tag 1, and after 7 comes 0, since the tag has three bits.
    EXPECT_EQ(requestTags, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 0, 1}));
}

TEST_F(Requester, ZeroTimeOutIsRefusedWithoutSending)
{
    EXPECT_TRUE(call(smallRequest, 0).empty());
    EXPECT_TRUE(log.contains("Timeout cannot be 0"));
    EXPECT_TRUE(requestTags.empty());
    // An empty request is refused as well, even with a valid time-out, and no packet goes out.
    EXPECT_TRUE(call({}, 100).empty());
    EXPECT_TRUE(requestTags.empty());
}

TEST_F(Requester, SilentPeerTimesOutAndResetsTheController)
{
    respond = nullptr;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(call(smallRequest, 150).empty());
    EXPECT_GE(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(150));
    // Error 110 is ETIMEDOUT on Linux. The time-out counts as one step of resetCounter, as a
    // failed send does.
    EXPECT_TRUE(log.contains("Failed to receive response (error 110: "
                             "Connection timed out)"));
    EXPECT_TRUE(log.contains("Resetting i2c bus 15"));
    EXPECT_EQ(ctx.resetCounter, 1);
}

TEST_F(Requester, FailedSendResetsTheController)
{
    writeError = ENXIO;
    respond = nullptr;
    EXPECT_TRUE(call(smallRequest, 1000).empty());
    EXPECT_TRUE(log.contains("Failed to send the MCTP message (error -1)"));
    EXPECT_EQ(ctx.resetCounter, 1);
    // A request that goes out clears the count.
    writeError = 0;
    respond = [](const std::vector<uint8_t>& r) { return r; };
    EXPECT_FALSE(call(smallRequest, 1000).empty());
    EXPECT_EQ(ctx.resetCounter, 0);
}

TEST_F(Requester, ResponseOfAnotherTypeIsBroadcastAndTheCallTimesOut)
{
    respond = [](const std::vector<uint8_t>&) {
        return std::vector<uint8_t>{0x01, 0x02};
    };
    EXPECT_TRUE(call(smallRequest, 200).empty());
    // The broadcast is made on the peer's thread, so it must be joined before broadcasts is read.
    // The list is then cleared, since the destructor would otherwise join the same threads twice.
    for (auto& t : peers)
    {
        t.join();
    }
    peers.clear();
    ASSERT_EQ(broadcasts.size(), 1u);
    EXPECT_EQ(broadcasts[0].message, (std::vector<uint8_t>{0x01, 0x02}));
}

TEST_F(Requester, LateResponseDoesNotLeakIntoTheNextCall)
{
    replyDelay = std::chrono::milliseconds(200);
    respond = [](const std::vector<uint8_t>&) {
        return std::vector<uint8_t>{0x7F, 0xEE};
    };
    EXPECT_TRUE(call(smallRequest, 50).empty());
    for (auto& t : peers)
    {
        t.join(); // the late answer is taken with no one waiting
    }
    peers.clear();
    // The late reply still matched the timed-out request, so it was stored and not broadcast. The
    // next call must return 0x11, not the stored 0xEE.
    EXPECT_TRUE(broadcasts.empty());
    replyDelay = std::chrono::milliseconds(0);
    respond = [](const std::vector<uint8_t>&) {
        return std::vector<uint8_t>{0x7F, 0x11};
    };
    EXPECT_EQ(call(smallRequest, 1000), (std::vector<uint8_t>{0x7F, 0x11}));
}

} // namespace
} // namespace busdock
