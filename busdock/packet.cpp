/*
 * Converts between PacketHeader and the bytes of an MCTP over SMBus packet. encodePacket lays out
 * header and payload and closes them with the PEC, while decodeHeader only splits fields and
 * leaves PEC, length and address checks to its caller. Both hold addresses in 7-bit form and shift
 * them to or from the wire position.
 */
#include "packet.hpp"

#include "crc.hpp"
#include "log.hpp"

#include <array>
#include <cstring>

namespace busdock
{

namespace
{

constexpr uint8_t somBit = 0x80;
constexpr uint8_t eomBit = 0x40;
constexpr uint8_t tagOwnerBit = 0x08;

} // namespace

uint8_t calculatePec(std::span<const uint8_t> data, uint8_t crc)
{
    return common::crc::smbusPec(data, crc);
}

std::optional<PacketHeader> decodeHeader(std::span<const uint8_t> packet)
{
    if (packet.size() < packetHeaderSize)
    {
        return std::nullopt;
    }
    PacketHeader h;
    h.destAddress = packet[0] >> 1;
    h.commandCode = packet[1];
    h.byteCount = packet[2];
    h.srcAddress = packet[3] >> 1;
    h.reserved = packet[4] >> 4;
    h.headerVersion = packet[4] & 0x0F;
    h.destEid = packet[5];
    h.srcEid = packet[6];
    // For example, 0xD9 decodes to SOM and EOM set, sequence 1, tag owner 1 and tag 1.
    const uint8_t flags = packet[7];
    h.som = (flags & somBit) != 0;
    h.eom = (flags & eomBit) != 0;
    h.sequence = (flags >> 4) & 0x03;
    h.tagOwner = (flags & tagOwnerBit) ? 1 : 0;
    h.tag = flags & 0x07;
    return h;
}

size_t encodePacket(const PacketHeader& h, std::span<const uint8_t> payload,
                    std::span<uint8_t, maxPacketSize> out)
{
    if (payload.size() > maxPacketPayload)
    {
        return 0;
    }
    out[0] = static_cast<uint8_t>(h.destAddress << 1);
    out[1] = h.commandCode;
    // h.byteCount is not used; a 3-byte payload gives 8 here whatever the caller left in it.
    out[2] = static_cast<uint8_t>(payload.size() + byteCountOverhead);
    // Bit 0 is set because the receive path drops packets without it; decodeHeader shifts it away
    // again.
    out[3] = static_cast<uint8_t>((h.srcAddress << 1) | 1);
    out[4] = static_cast<uint8_t>((h.reserved << 4) | (h.headerVersion & 0x0F));
    out[5] = h.destEid;
    out[6] = h.srcEid;
    out[7] =
        static_cast<uint8_t>((h.som ? somBit : 0) | (h.eom ? eomBit : 0) |
                             ((h.sequence & 0x03) << 4) |
                             (h.tagOwner ? tagOwnerBit : 0) | (h.tag & 0x07));
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!payload.empty())
    {
        std::memcpy(out.data() + packetHeaderSize, payload.data(),
                    payload.size());
    }
    // The PEC covers all bytes before it, destination address included. A 3-byte payload puts it
    // at index 11 and makes a 12-byte packet.
    const size_t pecAt = packetHeaderSize + payload.size();
    out[pecAt] = calculatePec(out.first(pecAt));
    return pecAt + 1;
}

void DumpPacketHeader(const PacketHeader& h)
{
    static const char* border = "+---------------+---------------+-----------"
                                "----+---------------+";
    logLine("%s", border);
    logLine("|Dest Slave Addr|   Command Code|     Byte Count| Src Slave "
            "Addr|");
    logLine("|           0x%02x|           0x%02x|           0x%02x|       "
            "    0x%02x|",
            h.destAddress, h.commandCode, h.byteCount, h.srcAddress);
    logLine("%s", border);
    logLine(
        "|  Rsvd| Hdr Ver|        Dst EID|        Src EID|S|E|PS|T|MsgTag|");
    logLine(
        "|   0x%x|     0x%x|           0x%02x|           0x%02x|%u|%u|%2u|%u|"
        "     %u|",
        h.reserved, h.headerVersion, h.destEid, h.srcEid, h.som ? 1 : 0,
        h.eom ? 1 : 0, h.sequence, h.tagOwner, h.tag);
    logLine("%s", border);
}

} // namespace busdock
