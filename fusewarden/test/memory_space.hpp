#pragma once

// A 64 KiB RM register space held in memory, for unit tests and the fuzz
// target.  Accesses wrap at 64 KiB like the device's 16-bit offsets; a
// read may be made to fail at one offset.

#include "register_space.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace fusewarden::testing
{

class MemorySpace : public RegisterSpace
{
  public:
    std::vector<uint8_t> bytes = std::vector<uint8_t>(0x10000);
    std::optional<uint16_t> failReadAt;
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> writes;
    unsigned reads = 0;

    bool read(uint16_t offset, std::span<uint8_t> out) override
    {
        ++reads;
        if (failReadAt && *failReadAt == offset)
        {
            return false;
        }
        for (size_t i = 0; i < out.size(); ++i)
        {
            out[i] = bytes[(offset + i) & 0xFFFF];
        }
        return true;
    }

    bool write(uint16_t offset, std::span<const uint8_t> data) override
    {
        writes.emplace_back(offset,
                            std::vector<uint8_t>(data.begin(), data.end()));
        return true;
    }

    void put(uint16_t offset, std::initializer_list<uint8_t> data)
    {
        for (uint8_t b : data)
        {
            bytes[offset++] = b;
        }
    }
};

} // namespace fusewarden::testing
