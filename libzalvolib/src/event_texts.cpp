// Where- and what-texts of the I2C and SPI event records.

#include "zalvolib_internal.hpp"

#include <cstdio>

namespace zalvolib
{
namespace
{

// Turns failed I2C and SPI transfers into a pair of texts: where it happened and what went wrong.
// The flags are tested in a fixed order and the first set one picks the what-text; a record
// without a usable flag yields nullopt instead of texts. The I2C texts are assembled from small
// helpers that print numbers through the unpadded hex(), so bytes 0x0A 0xFF become "0xA 0xFF", and
// a null buffer gives an empty list whatever its length.
std::string byteList(const uint8_t* bytes, uint32_t length)
{
    std::string list;
    for (uint32_t i = 0; bytes != nullptr && i < length; ++i)
    {
        if (i != 0)
        {
            list += ' ';
        }
        list += "0x" + hex(bytes[i]);
    }
    return list;
}

std::string i2cWhere(const I2CLogData& data)
{
    std::string where = "I2C bus " + std::to_string(data.bus) +
                        " at slave address 0x" + hex(data.slaveAddress);
    if (data.bus == 2)
    {
        where += " with mux " + std::to_string(data.muxChannel);
    }
    return where;
}

// "<failure> (Register Offset 0x..[; Write Buffer: ..]" without the ")".
std::string transferDetail(const char* failure, const I2CLogData& data)
{
    // The parenthesis stays open so that the unexpected-data text can add its read fields; each
    // caller must append the ")".
    std::string what = std::string(failure) + " (Register Offset 0x" +
                       hex(data.registerOffset);
    if (data.writeLength != 0)
    {
        what +=
            "; Write Buffer: " + byteList(data.writeBuffer, data.writeLength);
    }
    return what;
}

} // namespace

std::string hex(unsigned value)
{
    // Eight digits and the terminator are the most a 32-bit value needs, so the text is not cut.
    char text[16];
    std::snprintf(text, sizeof(text), "%X", value);
    return text;
}

std::optional<EventTexts> i2cTexts(const I2CLogData& data)
{
    if (data.openFailed)
    {
        return EventTexts{i2cWhere(data), "Open I2C device failure."};
    }
    if (data.writeFailed)
    {
        return EventTexts{i2cWhere(data),
                          transferDetail("Write data failure.", data) + ")"};
    }
    if (data.readFailed)
    {
        // A read failure needs the length that was asked for, although the text doesn't print it.
        if (data.readLength == 0)
        {
            return std::nullopt;
        }
        return EventTexts{i2cWhere(data),
                          transferDetail("Read data failure.", data) + ")"};
    }
    if (data.unexpectedData)
    {
        if (data.readLength == 0)
        {
            return std::nullopt;
        }
        // With offset 0x10, no write data and read bytes 0x01 0xAB this gives "Unexpected reading
        // data. (Register Offset 0x10; Read data length: 2; Read Buffer: 0x1 0xAB)".
        return EventTexts{
            i2cWhere(data),
            transferDetail("Unexpected reading data.", data) +
                "; Read data length: " + std::to_string(data.readLength) +
                "; Read Buffer: " + byteList(data.readBuffer, data.readLength) +
                ")"};
    }
    return std::nullopt;
}

std::optional<EventTexts> spiTexts(const SPILogData& data)
{
    const char* what = nullptr;
    if (data.commFailed)
    {
        what = "Failed to communicate.";
    }
    else if (data.writeFailed)
    {
        what = "Write data failure.";
    }
    else if (data.readFailed)
    {
        what = "Read data failure.";
    }
    else if (data.unexpectedData)
    {
        what = "Unexpected reading data.";
    }
    else
    {
        return std::nullopt;
    }
    return EventTexts{"SPI bus " + data.spiBus + " flashing " + data.target,
                      what};
}

} // namespace zalvolib
