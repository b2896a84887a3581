/*
 * Checks SendMctpMessage and ResetI2CController. The Split cases cut messages of several lengths,
 * decode every packet sent and join the payloads to compare them with the original. Other tests
 * make a write fail partway or count the resets that reach the controller file.
 */
#include "endpoint_fixture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace busdock
{
namespace
{

using testing::EndpointTest;

struct SplitCase
{
    size_t length;
    std::vector<uint8_t> sequences;
    std::vector<size_t> transferSizes; // bytes handed to the controller
};

class Split :
    public EndpointTest,
    public ::testing::WithParamInterface<SplitCase>
{};

// Each recorded packet starts with the address byte, which is not part of the transfer, hence
// size() - 1. The byte count also leaves out the command, the count itself and the PEC, hence
// size() - 4.
TEST_P(Split, CutsMessageIntoPackets)
{
    const auto& c = GetParam();
    const auto message = pattern(c.length);
    ASSERT_EQ(SendMctpMessage(ctx, erotAddress, ownAddress, erotEid, 0x1D, 1, 3,
                              message),
              0);
    ASSERT_EQ(sent.size(), c.sequences.size());
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < sent.size(); ++i)
    {
        const auto& p = sent[i].bytes;
        EXPECT_EQ(sent[i].destAddress, erotAddress);
        EXPECT_EQ(p.size() - 1, c.transferSizes[i]) << "packet " << i;
        EXPECT_EQ(calculatePec(std::span(p).first(p.size() - 1)), p.back());
        auto h = decodeHeader(p);
        EXPECT_EQ(h->som, i == 0);
        EXPECT_EQ(h->eom, i + 1 == sent.size());
        EXPECT_EQ(h->sequence, c.sequences[i]);
        EXPECT_EQ(h->byteCount, p.size() - 4);
        EXPECT_EQ(h->srcAddress, ownAddress);
        EXPECT_EQ(p[3] & 1, 1);
        EXPECT_EQ(h->srcEid, 0x1D);
        EXPECT_EQ(h->destEid, erotEid);
        EXPECT_EQ(h->tagOwner, 1);
        EXPECT_EQ(h->tag, 3);
        joined.insert(joined.end(), p.begin() + 8, p.end() - 1);
    }
    EXPECT_EQ(joined, message);
}

// A transfer is the payload plus 8 bytes, seven of header and the PEC. 300 bytes split into four
// times 64 and 44, so the last transfer is 52 and its sequence wraps to 0. An empty message
// succeeds without sending anything.
INSTANTIATE_TEST_SUITE_P(
    Lengths, Split,
    ::testing::Values(SplitCase{0, {}, {}}, SplitCase{1, {0}, {9}},
                      SplitCase{64, {0}, {72}}, SplitCase{65, {0, 1}, {72, 9}},
                      SplitCase{300, {0, 1, 2, 3, 0}, {72, 72, 72, 72, 52}}));

TEST_F(EndpointTest, TagIsTakenModuloEight)
{
    // Only the low three bits fit the header: 9 modulo 8 is 1, and the tag owner bit stays clear.
    SendMctpMessage(ctx, erotAddress, ownAddress, erotEid, 0, 0, 9, {{0x7F}});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(decodeHeader(sent[0].bytes)->tag, 1);
    EXPECT_EQ(decodeHeader(sent[0].bytes)->tagOwner, 0);
}

TEST_F(EndpointTest, FailedPacketEndsTheMessage)
{
    int calls = 0;
    ctx.writePacket = [&](uint8_t, std::span<const uint8_t>) {
        // 150 bytes need three packets. The second write returns a positive errno, which is
        // logged, while the caller gets -1.
        return ++calls == 2 ? ENXIO : 0;
    };
    EXPECT_EQ(SendMctpMessage(ctx, erotAddress, ownAddress, erotEid, 0, 1, 1,
                              pattern(150)),
              -1);
    EXPECT_EQ(calls, 2); // the third packet is not sent
    EXPECT_TRUE(log.contains("Failed to write data to address 0x64 on I2C "
                             "bus 15 (error 6: No such device or address)"));
}

class ControllerReset : public EndpointTest
{
  protected:
    ControllerReset()
    {
        ctx.controllerFd = controller.fd;
    }
    testing::ControllerFile controller;
};

TEST_F(ControllerReset, WritesResetAtMostTwentyTimesInARow)
{
    for (int i = 0; i < 22; ++i)
    {
        ResetI2CController(ctx);
    }
    std::string twenty;
    for (int i = 0; i < 20; ++i)
    {
        twenty += "reset\n";
    }
    EXPECT_EQ(controller.content(), twenty);
    // After 20 writes the file stays as it is, but the counter and the log line go on for all 22
    // calls.
    EXPECT_EQ(ctx.resetCounter, 22);
    auto lines = log.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Resetting i2c bus 15"),
              22);
}

TEST_F(EndpointTest, ResetWithoutControllerFileOnlyLogs)
{
    ResetI2CController(ctx);
    EXPECT_TRUE(log.contains("Resetting i2c bus 15"));
    // This fixture sets no controller file, so the call is logged but not counted as a reset.
    EXPECT_EQ(ctx.resetCounter, 0);
}

} // namespace
} // namespace busdock
