/*
 * Turns a message into packets for the context's writer, and writes reset commands to the
 * controller's descriptor. Sending stops at the first write error and leaves any reset to the
 * caller.
 */
#include "sender.hpp"

#include "log.hpp"
#include "time.hpp"

#include <unistd.h>

#include <cstring>

namespace busdock
{

namespace
{

constexpr int32_t maxControllerResets = 20;

} // namespace

int SendMctpMessage(EndpointContext& ctx, uint8_t destAddress,
                    uint8_t srcAddress, uint8_t destEid, uint8_t srcEid,
                    uint8_t tagOwner, uint8_t tag,
                    std::span<const uint8_t> message)
{
    PacketHeader header;
    header.destAddress = destAddress;
    header.srcAddress = srcAddress;
    header.destEid = destEid;
    header.srcEid = srcEid;
    // Any non-zero tagOwner becomes 1, and the tag is cut to three bits, so 9 goes out as 1.
    header.tagOwner = tagOwner ? 1 : 0;
    header.tag = tag & 0x07;

    std::array<uint8_t, maxPacketSize> packet{};
    size_t offset = 0;
    for (unsigned i = 0; offset < message.size(); ++i)
    {
        // A 150-byte message gives chunks of 64, 64 and 22 bytes at offsets 0, 64 and 128.
        const auto chunk = message.subspan(
            offset, std::min(maxPacketPayload, message.size() - offset));
        header.som = (i == 0);
        header.eom = (offset + chunk.size() == message.size());
        // Two bits wide: the fifth packet is numbered 0 again.
        header.sequence = i & 0x03;
        header.byteCount =
            static_cast<uint8_t>(chunk.size() + byteCountOverhead);
        const size_t size = encodePacket(header, chunk, packet);
        if (verbose(2))
        {
            logLine("Encapsulate %zu bytes MCTP payload in a packet [offset "
                    "%zu / total %zu]",
                    chunk.size(), offset, message.size());
            DumpPacketHeader(header);
            DumpHex(chunk.data(), chunk.size());
        }
        if (verbose(1))
        {
            logLine("Write %zu bytes to I2C driver", size);
            DumpHex(packet.data(), size);
        }
        // The address byte at index 0 is skipped because the writer gets the address separately. A
        // context without a writer fails with ENODEV.
        const int err =
            ctx.writePacket
                ? ctx.writePacket(
                      destAddress,
                      std::span<const uint8_t>(packet).subspan(1, size - 1))
                : ENODEV;
        if (err != 0)
        {
            logLine("Failed to write data to address 0x%02x on I2C bus %d "
                    "(error %d: %s)",
                    destAddress, ctx.bus, err, std::strerror(err));
            return -1;
        }
        offset += chunk.size();
    }
    return 0;
}

void ResetI2CController(EndpointContext& ctx)
{
    logLine("Resetting i2c bus %d", ctx.bus);
    // Without a controller descriptor the call returns before counting.
    if (ctx.controllerFd <= 0)
    {
        return;
    }
    // From the 21st call in a row, both the write and the wait are skipped.
    if (ctx.resetCounter >= maxControllerResets)
    {
        ++ctx.resetCounter;
        return;
    }
    ++ctx.resetCounter;
    // sizeof counts the terminating zero, so one is subtracted and six bytes are written.
    static constexpr char command[] = "reset\n";
    if (write(ctx.controllerFd, command, sizeof(command) - 1) !=
        static_cast<ssize_t>(sizeof(command) - 1))
    {
        logLine("failed to issue reset command");
    }
    // Blocks the caller, even when the write failed.
    common::time::sleepFor(std::chrono::milliseconds(100));
}

} // namespace busdock
