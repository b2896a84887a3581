/*
 * Builds the byte image of a FRU EEPROM from twelve named text fields and keeps the two in step.
 * The constructor takes the fields from the model options and setField replaces one; both end in
 * encode, which lays out header, board area, product area and MultiRecords anew and stores them
 * byte by byte. The set of field names is fixed at construction, so the encoders can look names up
 * with at(). After erase the texts remain in fields_, and the next successful setField brings the
 * whole image back.
 */
#include "fru_eeprom.hpp"

#include "../options.hpp"

#include <algorithm>
#include <array>
#include <numeric>
#include <vector>

namespace ubbsim
{

namespace
{

constexpr unsigned imageSize = 0x1000;

constexpr std::array boardFields{"board_manufacturer", "board_product",
                                 "board_serial", "board_part_number"};
constexpr std::array productFields{"product_manufacturer", "product_name",
                                   "product_part_number", "product_version",
                                   "product_serial"};
// OEM MultiRecord fields, one record each (type 0xC0, first data byte the
// field code); an empty text leaves its record out.
constexpr std::array multiRecordFields{"vr_hw_design", "thermal_model",
                                       "air_flow_dir"};
constexpr uint8_t oemRecordType = 0xC0;

// One info area: version, length in 8-byte units, language, [date,] the
// fields as 8-bit ASCII type/length bytes, end marker, pad, checksum.
template <size_t N>
Bytes area(const std::map<std::string, std::string>& fields,
           const std::array<const char*, N>& names, bool withDate)
{
    Bytes a{0x01, 0x00, 0x00};
    if (withDate)
    {
        a.insert(a.end(), {0x00, 0x00, 0x00});
    }
    for (const char* name : names)
    {
        // 63 is the largest length that fits beside the 0xC0 type bits. An empty text still gets
        // its type/length byte, so the fields after it keep their positions.
        std::string text = fields.at(name).substr(0, 63);
        a.push_back(static_cast<uint8_t>(0xC0 | text.size()));
        a.insert(a.end(), text.begin(), text.end());
    }
    a.push_back(0xC1);
    // Padding stops one byte short of a multiple of 8 and leaves that byte for the checksum. A
    // board area with four empty fields has 11 bytes, is padded to 15 and ends at 16.
    while ((a.size() + 1) % 8 != 0)
    {
        a.push_back(0x00);
    }
    // The length must be in place before the checksum is taken over it; 15 bytes plus the checksum
    // give 2 units.
    a[1] = static_cast<uint8_t>((a.size() + 1) / 8);
    a.push_back(
        static_cast<uint8_t>(-std::accumulate(a.begin(), a.end(), 0U) & 0xFFU));
    return a;
}

uint8_t zeroChecksum(Bytes::const_iterator begin, Bytes::const_iterator end)
{
    return static_cast<uint8_t>(-std::accumulate(begin, end, 0U) & 0xFFU);
}

// The MultiRecord list: a 5-byte header per record (type, end-of-list flag
// and version 2, length, data checksum, header checksum), then its data.
Bytes multiRecords(const std::map<std::string, std::string>& fields)
{
    // Collected first because empty texts are skipped: only the finished list tells which record
    // is last and carries the end-of-list flag.
    std::vector<Bytes> records;
    for (size_t code = 0; code < multiRecordFields.size(); ++code)
    {
        const std::string& text = fields.at(multiRecordFields[code]);
        if (text.empty())
        {
            continue;
        }
        // The field code is the index plus one, so a skipped field does not renumber the others.
        // With the text cut to 254 bytes, code and text together still fit the one-byte length.
        Bytes data{static_cast<uint8_t>(code + 1)};
        data.insert(data.end(), text.begin(),
                    text.begin() +
                        static_cast<long>(std::min<size_t>(text.size(), 254)));
        records.push_back(std::move(data));
    }
    Bytes out;
    for (size_t i = 0; i < records.size(); ++i)
    {
        const Bytes& data = records[i];
        Bytes header{
            oemRecordType,
            static_cast<uint8_t>(i + 1 == records.size() ? 0x82 : 0x02),
            static_cast<uint8_t>(data.size()),
            zeroChecksum(data.begin(), data.end())};
        header.push_back(zeroChecksum(header.begin(), header.end()));
        out.insert(out.end(), header.begin(), header.end());
        out.insert(out.end(), data.begin(), data.end());
    }
    return out;
}

} // namespace

FruEeprom::FruEeprom(const ModelOptions& options) : RegisterDevice(2)
{
    Options opts(options);
    for (const char* name : boardFields)
    {
        fields_[name] = opts.text(name, "");
    }
    for (const char* name : productFields)
    {
        fields_[name] = opts.text(name, "");
    }
    for (const char* name : multiRecordFields)
    {
        fields_[name] = opts.text(name, "");
    }
    encode();
}

bool FruEeprom::setField(const std::string& field, const std::string& text)
{
    auto it = fields_.find(field);
    if (it == fields_.end())
    {
        return false;
    }
    it->second = text;
    encode();
    return true;
}

std::optional<std::string> FruEeprom::field(const std::string& field) const
{
    auto it = fields_.find(field);
    if (it == fields_.end())
    {
        return std::nullopt;
    }
    return it->second;
}

void FruEeprom::erase()
{
    for (unsigned i = 0; i < imageSize; ++i)
    {
        store(i, 0xFF);
    }
}

void FruEeprom::encode()
{
    const Bytes board = area(fields_, boardFields, true);
    const Bytes product = area(fields_, productFields, false);
    const Bytes records = multiRecords(fields_);
    // Offsets count 8-byte units from the start, and the header takes the first. With all fields
    // empty the board area is 2 units, so the product area is at 3; a records offset of 0 means
    // there are none.
    const auto productAt = static_cast<uint8_t>(1 + board.size() / 8);
    const auto recordsAt = static_cast<uint8_t>(
        records.empty() ? 0 : productAt + product.size() / 8);
    Bytes image{0x01, 0x00, 0x00, 0x01, productAt, recordsAt, 0x00};
    image.push_back(zeroChecksum(image.begin(), image.end()));
    image.insert(image.end(), board.begin(), board.end());
    image.insert(image.end(), product.begin(), product.end());
    image.insert(image.end(), records.begin(), records.end());
    // Erased first, so that a shorter image leaves no tail of the longer one before it.
    erase();
    for (unsigned i = 0; i < image.size(); ++i)
    {
        store(i, image[i]);
    }
}

UBBSIM_MODEL("fru-eeprom", FruEeprom);

} // namespace ubbsim
