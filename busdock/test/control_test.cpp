/*
 * Plays the bus owner: sends control requests to the endpoint and checks the reply bytes and what
 * changed in the context. Most tests go through ask(), which calls the handler directly and joins
 * the payloads of the captured packets; one test enters through the packet receive path instead.
 * The table holds plain request and reply pairs, while the single tests cover state changes,
 * unanswered messages and the discovery state file. The state file tests delete a real path, so
 * they skip themselves outside the board environment.
 */
#include "control.hpp"
#include "discovery_state.hpp"
#include "endpoint_fixture.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

namespace busdock
{
namespace
{

using testing::EndpointTest;

// Bus owner at 0x10, EID 0x08, asks the endpoint (bus 15) with tag 2.
class ControlRequest : public EndpointTest
{
  protected:
    static constexpr uint8_t ownerAddress = 0x10;
    static constexpr uint8_t ownerEid = 0x08;

    ControlRequest()
    {
        for (uint8_t i = 0; i < 16; ++i)
        {
            // Sixteen different values, 0xA0 to 0xAF, so a lost or swapped byte shows in the
            // GetEndpointUuid reply.
            ctx.uuid[i] = static_cast<uint8_t>(0xA0 + i);
        }
    }

    // The response message the endpoint sent, or empty when none.
    std::vector<uint8_t> ask(const std::vector<uint8_t>& request,
                             int expectAnswered = 1)
    {
        // A test may ask more than once; without this, packets of an earlier reply would be joined
        // to the new one.
        sent.clear();
        EXPECT_EQ(HandleControlRequest(ctx, ownerAddress, ownerEid, 2, request),
                  expectAnswered);
        std::vector<uint8_t> response;
        for (const auto& p : sent)
        {
            auto h = decodeHeader(p.bytes);
            // The reply goes back to where the request came from, with the request's tag but tag
            // owner 0, which marks it as a response.
            EXPECT_EQ(p.destAddress, ownerAddress);
            EXPECT_EQ(h->destEid, ownerEid);
            EXPECT_EQ(h->srcAddress, ownAddress);
            EXPECT_EQ(h->tagOwner, 0);
            EXPECT_EQ(h->tag, 2);
            // Drops the eight header bytes in front and the PEC at the end. A 7-byte reply is a
            // 16-byte packet, and bytes 8 to 14 are kept.
            response.insert(response.end(), p.bytes.begin() + 8,
                            p.bytes.end() - 1);
        }
        return response;
    }
};

// The name becomes part of the test's name, so it must be unique and use only letters, digits and
// underscores.
struct ControlCase
{
    const char* name;
    std::vector<uint8_t> request;
    std::vector<uint8_t> response;
};

class ControlTable :
    public ControlRequest,
    public ::testing::WithParamInterface<ControlCase>
{};

TEST_P(ControlTable, Answers)
{
    // Each row gets a new fixture, so no row sees an endpoint ID assigned by another.
    EXPECT_EQ(ask(GetParam().request), GetParam().response);
}

// A request holds the message type, a byte with the top bit set and the instance number in its low
// bits, then the command. The reply clears that top bit and puts a completion code fourth:
// UnsupportedCommand sends 0x85 and gets 0x05 back, then code 0x05. A version reply continues with
// a count and four bytes per version, so four versions make 4 + 1 + 16 = 21 bytes. Wrong lengths
// give code 0x03; a null or broadcast EID, or operation 2 or 3, gives 0x02.
INSTANTIATE_TEST_SUITE_P(
    Commands, ControlTable,
    ::testing::Values(
        ControlCase{"GetEndpointIdBeforeDiscovery",
                    {0x00, 0x81, 0x02},
                    {0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00}},
        ControlCase{"GetEndpointUuid",
                    {0x00, 0x82, 0x03},
                    {0x00, 0x02, 0x03, 0x00, 0xA0, 0xA1, 0xA2,
                     0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9,
                     0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF}},
        ControlCase{"VersionOfBase",
                    {0x00, 0x83, 0x04, 0xFF},
                    {0x00, 0x03, 0x04, 0x00, 0x04, 0xF1, 0xF0,
                     0xFF, 0x00, 0xF1, 0xF1, 0xFF, 0x00, 0xF1,
                     0xF2, 0xFF, 0x00, 0xF1, 0xF3, 0xFF, 0x00}},
        ControlCase{"VersionOfControl",
                    {0x00, 0x83, 0x04, 0x00},
                    {0x00, 0x03, 0x04, 0x00, 0x04, 0xF1, 0xF0,
                     0xFF, 0x00, 0xF1, 0xF1, 0xFF, 0x00, 0xF1,
                     0xF2, 0xFF, 0x00, 0xF1, 0xF3, 0xFF, 0x00}},
        ControlCase{"VersionOfPldm",
                    {0x00, 0x83, 0x04, 0x01},
                    {0x00, 0x03, 0x04, 0x00, 0x01, 0xF1, 0xF0, 0xF0, 0x00}},
        ControlCase{"VersionOfVendorType",
                    {0x00, 0x83, 0x04, 0x7F},
                    {0x00, 0x03, 0x04, 0x80}},
        ControlCase{"MessageTypes",
                    {0x00, 0x84, 0x05},
                    {0x00, 0x04, 0x05, 0x00, 0x02, 0x00, 0x01}},
        ControlCase{
            "UnsupportedCommand", {0x00, 0x85, 0x0A}, {0x00, 0x05, 0x0A, 0x05}},
        ControlCase{"SetIdWrongLength",
                    {0x00, 0x86, 0x01, 0x00},
                    {0x00, 0x06, 0x01, 0x03}},
        ControlCase{"GetIdWrongLength",
                    {0x00, 0x86, 0x02, 0x00},
                    {0x00, 0x06, 0x02, 0x03}},
        ControlCase{"SetIdNullEid",
                    {0x00, 0x87, 0x01, 0x00, 0x00},
                    {0x00, 0x07, 0x01, 0x02}},
        ControlCase{"SetIdBroadcastEid",
                    {0x00, 0x87, 0x01, 0x00, 0xFF},
                    {0x00, 0x07, 0x01, 0x02}},
        ControlCase{"SetIdResetOperation",
                    {0x00, 0x87, 0x01, 0x02, 0x1D},
                    {0x00, 0x07, 0x01, 0x02}},
        ControlCase{"SetIdDiscoveredFlagOperation",
                    {0x00, 0x87, 0x01, 0x03, 0x1D},
                    {0x00, 0x07, 0x01, 0x02}}),
    [](const auto& info) { return info.param.name; });

TEST_F(ControlRequest, RejectedSetIdChangesNothing)
{
    // The first request has a usable EID but operation 2, the second has operation 0 but the
    // broadcast EID. Both are answered, yet neither may touch the context.
    ask({0x00, 0x80, 0x01, 0x02, 0x1D});
    ask({0x00, 0x80, 0x01, 0x00, 0xFF});
    EXPECT_TRUE(log.contains("Invalid EID 0xff to be assigned"));
    EXPECT_EQ(ctx.ownEid, 0);
    EXPECT_EQ(ctx.busOwnerAddress, noAddress);
    EXPECT_EQ(ctx.busOwnerEid, 0);
}

TEST_F(ControlRequest, SetIdAssignsAndRemembersTheBusOwner)
{
    bool notified = false;
    ctx.discoveryChanged = [&] { notified = true; };
    // Instance number 0x1E comes back unchanged: 0x9E without its top bit. The assigned EID 0x1D
    // is the sixth byte of the reply.
    EXPECT_EQ(ask({0x00, 0x9E, 0x01, 0x00, 0x1D}),
              (std::vector<uint8_t>{0x00, 0x1E, 0x01, 0x00, 0x00, 0x1D, 0x00}));
    EXPECT_EQ(ctx.ownEid, 0x1D);
    EXPECT_EQ(ctx.busOwnerAddress, ownerAddress);
    EXPECT_EQ(ctx.busOwnerEid, ownerEid);
    EXPECT_TRUE(notified);
    EXPECT_TRUE(log.contains("SatMC MCTP is discovered and EID is 0x1d"));
    EXPECT_TRUE(log.contains("Bus owner address is 0x10 and EID is 0x08"));
    // Get Endpoint ID now reports it.
    EXPECT_EQ(ask({0x00, 0x80, 0x02})[4], 0x1D);
}

TEST_F(ControlRequest, NotAnsweredMessagesAreLeftToTheBroadcast)
{
    // The expected return of 0 tells the caller that the message was not handled. The third
    // request is too short to hold a command.
    ask({0x7F, 0x00, 0x01}, 0);
    ask({0x80, 0x00, 0x02}, 0); // integrity check bit set
    ask({0x00, 0x80}, 0);
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(log.contains("Invalid MCTP control request length 2"));
}

TEST_F(ControlRequest, ThroughTheReceivePath)
{
    // A Get Endpoint ID request packet from the bus owner is answered, not
    // broadcast.
    PacketHeader h = fromErot(true, true, 0, 5, 1);
    // fromErot() fills in the eROT as source, so both source fields are replaced to make the reply
    // go to the bus owner.
    h.srcAddress = ownerAddress;
    h.srcEid = ownerEid;
    receive(testing::makePacket(h, {0x00, 0x80, 0x02}));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(broadcasts.empty());
    EXPECT_EQ(decodeHeader(sent[0].bytes)->tag, 5);
}

// The state file tests run in the board environment, whose /var/lib is a
// private overlay.
bool inBoardEnvironment()
{
    // Only the variable's presence counts, not its value.
    return std::getenv("UBB_IN_BOARD_ENV") != nullptr;
}

TEST_F(ControlRequest, SetIdOnBus15LeavesTheStateFileAlone)
{
    if (!inBoardEnvironment())
    {
        GTEST_SKIP() << "needs the board environment's private /var/lib";
    }
    // A file left by an earlier run would make the check below fail.
    unlink(discoveryStatePath);
    ask({0x00, 0x80, 0x01, 0x00, 0x1D});
    EXPECT_NE(access(discoveryStatePath, F_OK), 0);
}

TEST_F(ControlRequest, SetIdOnBus1PersistsTheDiscovery)
{
    if (!inBoardEnvironment())
    {
        GTEST_SKIP() << "needs the board environment's private /var/lib";
    }
    // The fixture sets bus 15, where the state file is not written.
    ctx.bus = 1;
    // Operation 1 assigns the EID just as operation 0 does.
    ask({0x00, 0x80, 0x01, 0x01, 0x1D});
    auto state = ReadDiscoveryState(discoveryStatePath);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->busOwnerAddress, ownerAddress);
    EXPECT_EQ(state->busOwnerEid, ownerEid);
    EXPECT_EQ(state->ownAddress, ownAddress);
    EXPECT_EQ(state->ownEid, 0x1D);
    // Keeps this discovery from being found by later tests.
    unlink(discoveryStatePath);
}

} // namespace
} // namespace busdock
