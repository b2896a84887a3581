#pragma once

// The 16-bit register space an RM serves at its I2C address (its FRU data
// and its function areas).  The discovery and update protocols talk to this
// interface only, so they run unchanged against a device, a byte image in a
// fuzz target, or a test's register file.

#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace fusewarden
{

namespace level
{
inline constexpr unsigned critical = 2;
inline constexpr unsigned error = 3;
inline constexpr unsigned warning = 4;
inline constexpr unsigned info = 6;
} // namespace level

class RegisterSpace
{
  public:
    virtual ~RegisterSpace() = default;

    // One transfer each; true only when every byte moved.
    virtual bool read(uint16_t offset, std::span<uint8_t> out) = 0;
    virtual bool write(uint16_t offset, std::span<const uint8_t> data) = 0;

    bool readByte(uint16_t offset, uint8_t& value)
    {
        return read(offset, std::span<uint8_t>(&value, 1));
    }
    bool writeByte(uint16_t offset, uint8_t value)
    {
        return write(offset, std::span<const uint8_t>(&value, 1));
    }
};

// Where the protocols send their log lines (level, text).
using Note = std::function<void(unsigned, const std::string&)>;

// Lowercase hexadecimal; width 0 means no padding.
std::string hex(unsigned value, int width = 0);

} // namespace fusewarden
