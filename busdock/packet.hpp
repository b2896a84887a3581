#pragma once

// MCTP over SMBus packets as the slave queue delivers them and as the
// sender puts them on the bus:
//   [0] destination address << 1   [1] command code 0x0F   [2] byte count N
//   [3] source address << 1 | 1    [4] header version 1
//   [5] destination EID  [6] source EID
//   [7] SOM | EOM | sequence(2) | tag owner | tag(3)
//   [8 .. N+2] payload   [N+3] PEC (CRC-8, polynomial 0x07)

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace busdock
{

inline constexpr size_t MCTP_MAX_PAYLOAD_LEN = 4224;
inline constexpr uint8_t mctpCommandCode = 0x0F;
inline constexpr uint8_t mctpHeaderVersion = 0x01;
inline constexpr size_t packetHeaderSize = 8;
inline constexpr size_t maxPacketPayload = 64;
inline constexpr size_t maxPacketSize =
    packetHeaderSize + maxPacketPayload + 1; // 73
inline constexpr size_t minPacketSize = packetHeaderSize + 1;
inline constexpr size_t maxReadSize = 256;
// Byte count N covers source address through payload: 5 header bytes.
inline constexpr size_t byteCountOverhead = 5;

// The header in wire order; addresses are 7-bit.
struct PacketHeader
{
    uint8_t destAddress = 0;
    uint8_t commandCode = mctpCommandCode;
    uint8_t byteCount = 0;
    uint8_t srcAddress = 0;
    uint8_t reserved = 0;
    uint8_t headerVersion = mctpHeaderVersion;
    uint8_t destEid = 0;
    uint8_t srcEid = 0;
    bool som = false;
    bool eom = false;
    uint8_t sequence = 0;
    uint8_t tagOwner = 0;
    uint8_t tag = 0;

    bool operator==(const PacketHeader&) const = default;
};

// SMBus PEC over data.
uint8_t calculatePec(std::span<const uint8_t> data, uint8_t crc = 0);

// Header of a packet of at least packetHeaderSize bytes.
std::optional<PacketHeader> decodeHeader(std::span<const uint8_t> packet);

// Writes header (its byte count taken from the payload), payload and PEC
// into out; returns the packet size, 0 when the payload is too large.
size_t encodePacket(const PacketHeader& header,
                    std::span<const uint8_t> payload,
                    std::span<uint8_t, maxPacketSize> out);

// The header table of verbosity 2.
void DumpPacketHeader(const PacketHeader& header);

} // namespace busdock
