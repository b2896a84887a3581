/*
 * Works on one byte vector that the constructor fills with 0xFF. Offsets are not checked here, so
 * callers must keep offset plus length within size(); only load() tests its input.
 */
#include "mtd_flash.hpp"

#include <algorithm>

namespace ubbsim
{

void FlashArray::read(size_t offset, std::span<uint8_t> out) const
{
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset),
                out.size(), out.begin());
}

void FlashArray::program(size_t offset, std::span<const uint8_t> data)
{
    for (size_t i = 0; i < data.size(); ++i)
    {
        // Writing 0x3C over a stored 0xF0 leaves 0x30.
        bytes_[offset + i] &= data[i];
    }
}

void FlashArray::erase(size_t offset, size_t length)
{
    std::fill_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), length,
                0xFF);
}

bool FlashArray::load(std::span<const uint8_t> data)
{
    // Tested before the fill, so an oversized image leaves the old content intact.
    if (data.size() > bytes_.size())
    {
        return false;
    }
    std::fill(bytes_.begin(), bytes_.end(), 0xFF);
    std::copy(data.begin(), data.end(), bytes_.begin());
    return true;
}

} // namespace ubbsim
