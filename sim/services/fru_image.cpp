/*
 * Turns raw FRU bytes, fetched on demand through the caller's Reader, into a map of named text
 * properties. parse checks the 8-byte common header, takes the area offsets from it and passes one
 * Fields map through the board, product and MultiRecord steps in turn. An area is checksummed
 * before its fields are decoded, so the decoders can work on plain pointers into a verified
 * buffer. A failure in any step drops the fields gathered so far and yields the corrupt result.
 */
#include "fru_image.hpp"

#include <array>
#include <numeric>

namespace fru
{

namespace
{

// As a type/length byte this would read as type 3, length 1, so readFields compares it before
// decoding; a one-character text field cannot be told from the end.
constexpr uint8_t endOfFields = 0xC1;

// Matched by position: the nth field of the area gets the nth name, so the order here must follow
// the image layout.
const std::vector<std::string> boardNames{"MANUFACTURER", "PRODUCT_NAME",
                                          "SERIAL_NUMBER", "PART_NUMBER",
                                          "FRU_VERSION_ID"};
// Indexed by the record's field code minus 1, so code 1 is the first name.
const std::vector<std::string> multiRecordNames{"VR_HW_DESIGN", "THERMAL_MODEL",
                                                "AIR_FLOW_DIR"};
const std::vector<std::string> productNames{
    "MANUFACTURER",  "PRODUCT_NAME", "PART_NUMBER",   "VERSION",
    "SERIAL_NUMBER", "ASSET_TAG",    "FRU_VERSION_ID"};

bool checksumOk(const Bytes& bytes)
{
    // The 0U start makes the sum unsigned int rather than a byte, and only its low eight bits
    // count: 01 and FF give 0x100, which passes. An empty vector passes too.
    return (std::accumulate(bytes.begin(), bytes.end(), 0U) & 0xFFU) == 0;
}

std::string sixBitAscii(const uint8_t* data, unsigned length)
{
    std::string out;
    unsigned bits = 0;
    unsigned have = 0;
    for (unsigned i = 0; i < length; ++i)
    {
        // Characters are packed from the low bits up, three bytes to four characters: 29 DC A6
        // yields 0x29, 0x30, 0x2D, 0x29, and adding 0x20 gives "IPMI". Fewer than six bits left at
        // the end are dropped.
        bits |= static_cast<unsigned>(data[i]) << have;
        have += 8;
        while (have >= 6)
        {
            out.push_back(static_cast<char>((bits & 0x3FU) + 0x20));
            bits >>= 6;
            have -= 6;
        }
    }
    return out;
}

std::string hexText(const uint8_t* data, unsigned length)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; ++i)
    {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0xF]);
    }
    return out;
}

std::string decode(uint8_t typeLength, const uint8_t* data)
{
    // The top two bits choose the encoding and the low six give the length, 0 to 63: 0x82 is two
    // bytes of packed six-bit text. The caller must have checked that this many bytes follow.
    const unsigned length = typeLength & 0x3FU;
    switch (typeLength >> 6)
    {
        case 3:
            return std::string(reinterpret_cast<const char*>(data), length);
        case 2:
            return sixBitAscii(data, length);
        default:
            return hexText(data, length);
    }
}

// The fields of one area after its fixed bytes; extra ones are custom.
bool readFields(const Bytes& area, size_t at, const std::string& prefix,
                const std::vector<std::string>& names, Fields& fields)
{
    for (size_t n = 0; at < area.size(); ++n)
    {
        const uint8_t typeLength = area[at++];
        if (typeLength == endOfFields)
        {
            return true;
        }
        const unsigned length = typeLength & 0x3FU;
        // Keeps decode inside the area. Running off the end without meeting the end marker also
        // fails, below the loop.
        if (at + length > area.size())
        {
            return false;
        }
        const std::string key =
            n < names.size() ? names[n]
                             : "INFO_AM" + std::to_string(n - names.size() + 1);
        fields[prefix + key] = decode(typeLength, area.data() + at);
        at += length;
    }
    return false;
}

std::optional<Bytes> readArea(const Reader& read, unsigned offset)
{
    auto head = read(offset, 2);
    if (!head || (*head)[0] != 0x01 || (*head)[1] == 0)
    {
        return std::nullopt;
    }
    // The second byte counts units of 8 bytes, so 0x0B reads 88 bytes. Zero was refused above
    // because an empty area would pass the checksum.
    auto area = read(offset, (*head)[1] * 8U);
    if (!area || !checksumOk(*area))
    {
        return std::nullopt;
    }
    return area;
}

// The OEM records (type 0xC0, first data byte a field code) of the
// MultiRecord list at offset; false for a broken list.
bool readMultiRecords(const Reader& read, unsigned offset, Fields& fields)
{
    // Each record takes at least 5 bytes of the 64 KiB space: a list that
    // goes on longer loops.
    for (unsigned records = 0; records < 0x10000 / 5; ++records)
    {
        auto header = read(offset, 5);
        if (!header || !checksumOk(*header))
        {
            return false;
        }
        const uint8_t type = (*header)[0];
        const unsigned length = (*header)[2];
        auto data = read(offset + 5, length);
        // The header's own checksum does not cover the data; its fourth byte is what brings the
        // data sum to zero modulo 256.
        if (!data ||
            ((std::accumulate(data->begin(), data->end(), 0U) + (*header)[3]) &
             0xFFU) != 0)
        {
            return false;
        }
        // Records of another type or with an unlisted code are skipped, not treated as errors. A
        // repeated code overwrites the earlier value.
        if (type == 0xC0 && length > 0 && (*data)[0] >= 1 &&
            (*data)[0] <= multiRecordNames.size())
        {
            fields["MULTIRECORD_" + multiRecordNames[(*data)[0] - 1U]] =
                std::string(data->begin() + 1, data->end());
        }
        if (((*header)[1] & 0x80U) != 0)
        {
            return true;
        }
        offset += 5 + length;
    }
    return false;
}

} // namespace

Image parse(const Reader& read)
{
    auto header = read(0, 8);
    if (!header || (*header)[0] != 0x01)
    {
        return {};
    }
    const Image corrupt{std::nullopt, true};
    if (!checksumOk(*header))
    {
        return corrupt;
    }
    Fields fields;
    // Offsets are in units of 8 bytes and zero means the area is absent: a byte of 0x01 puts the
    // board area at offset 8.
    const unsigned board = (*header)[3] * 8U;
    const unsigned product = (*header)[4] * 8U;
    const unsigned records = (*header)[5] * 8U;
    if (board != 0)
    {
        auto area = readArea(read, board);
        if (!area || !readFields(*area, 6, "BOARD_", boardNames, fields))
        {
            return corrupt;
        }
    }
    if (product != 0)
    {
        auto area = readArea(read, product);
        if (!area || !readFields(*area, 3, "PRODUCT_", productNames, fields))
        {
            return corrupt;
        }
    }
    if (records != 0 && !readMultiRecords(read, records, fields))
    {
        return corrupt;
    }
    // With all three offsets zero this is an empty map, which differs from the nullopt of a
    // missing image.
    return {std::move(fields), false};
}

} // namespace fru
