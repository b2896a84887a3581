/*
 * Pins the byte layout of an MCTP over SMBus packet and its closing PEC. Each wire case is encoded
 * with makePacket, compared with hand-written bytes and decoded again, so an error made alike in
 * both directions still shows. Separate tests cover the source address bit, the payload limit and
 * a header that is too short.
 */
#include "endpoint_fixture.hpp"
#include "packet.hpp"

#include <gtest/gtest.h>

namespace busdock
{
namespace
{

using testing::header;
using testing::makePacket;

TEST(Pec, IsSmbusCrc8)
{
    const std::string check = "123456789";
    const std::vector<uint8_t> bytes(check.begin(), check.end());
    EXPECT_EQ(calculatePec(bytes), 0xF4); // CRC-8/SMBUS check value
    EXPECT_EQ(calculatePec({}), 0x00);
    // Feeding a packet with its own PEC leaves zero.
    auto packet = makePacket(PacketHeader{}, {1, 2, 3});
    EXPECT_EQ(calculatePec(packet), 0x00);
}

struct WireCase
{
    const char* name;
    PacketHeader header;
    std::vector<uint8_t> payload;
    std::vector<uint8_t> wireWithoutPec;
};

class WireFormat : public ::testing::TestWithParam<WireCase>
{};

TEST_P(WireFormat, EncodesAndDecodes)
{
    const auto& c = GetParam();
    auto packet = makePacket(c.header, c.payload);
    ASSERT_EQ(packet.size(), c.wireWithoutPec.size() + 1);
    EXPECT_EQ(std::vector<uint8_t>(packet.begin(), packet.end() - 1),
              c.wireWithoutPec);
    EXPECT_EQ(packet.back(),
              calculatePec(std::span(packet).first(packet.size() - 1)));

    auto decoded = decodeHeader(packet);
    ASSERT_TRUE(decoded);
    auto expected = c.header;
    // The byte count covers what follows it except the PEC: five header bytes and the payload, so
    // 2 payload bytes give 7.
    expected.byteCount = static_cast<uint8_t>(c.payload.size() + 5);
    EXPECT_EQ(*decoded, expected);
}

// Addresses go out shifted left by one, the source with bit 0 set: 0x64 becomes 0xC8 and 0x57
// becomes 0xAF. The eighth byte joins start (0x80), end (0x40), sequence times 16, tag owner
// (0x08) and tag: the last packet gives 0x40 + 0x30 + 0x08 + 7 = 0x7F.
INSTANTIATE_TEST_SUITE_P(
    Headers, WireFormat,
    ::testing::Values(
        WireCase{"SingleRequest",
                 header(0x64, 0x57, 0x94, 0x00, true, true, 0, 1, 1),
                 {0x7F, 0x00},
                 {0xC8, 0x0F, 0x07, 0xAF, 0x01, 0x94, 0x00, 0xC9, 0x7F, 0x00}},
        WireCase{"MiddlePacketSeq2",
                 header(0x57, 0x64, 0x00, 0x94, false, false, 2, 0, 5),
                 {0xAA},
                 {0xAE, 0x0F, 0x06, 0xC9, 0x01, 0x00, 0x94, 0x25, 0xAA}},
        WireCase{"LastPacketSeq3Tag7",
                 header(0x10, 0x20, 0x1D, 0x08, false, true, 3, 1, 7),
                 {},
                 {0x20, 0x0F, 0x05, 0x41, 0x01, 0x1D, 0x08, 0x7F}},
        WireCase{"FirstPacketOnly",
                 header(0x7F, 0x00, 0xFF, 0xFE, true, false, 0, 0, 0),
                 {0x00, 0x01},
                 {0xFE, 0x0F, 0x07, 0x01, 0x01, 0xFF, 0xFE, 0x80, 0x00, 0x01}}),
    [](const auto& info) { return info.param.name; });

TEST(WireFormat, SourceAddressBitZeroIsIgnoredOnDecode)
{
    // Eight header bytes with no PEC are enough: decodeHeader does not check one. Both 0xC8 and
    // 0xC9 shift right to 0x64.
    std::vector<uint8_t> bytes{0xAE, 0x0F, 0x05, 0xC8, 0x01, 0, 0x94, 0xC0};
    EXPECT_EQ(decodeHeader(bytes)->srcAddress, 0x64);
    bytes[3] = 0xC9;
    EXPECT_EQ(decodeHeader(bytes)->srcAddress, 0x64);
}

TEST(WireFormat, RefusesOversizedPayloadAndShortHeader)
{
    std::array<uint8_t, maxPacketSize> out{};
    std::vector<uint8_t> payload(maxPacketPayload + 1);
    // One byte over the limit yields 0, not a shortened packet; a payload of exactly the limit
    // fills the buffer.
    EXPECT_EQ(encodePacket(PacketHeader{}, payload, out), 0u);
    payload.resize(maxPacketPayload);
    EXPECT_EQ(encodePacket(PacketHeader{}, payload, out), maxPacketSize);
    EXPECT_FALSE(decodeHeader(std::vector<uint8_t>(7)));
}

} // namespace
} // namespace busdock
