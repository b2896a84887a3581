// The texts the device steps read from outside: an MTD entry's name file
// and i2cget's output.  Kept apart from the device code, so the fuzz
// target can take them alone.

#include "secureboot/ifwi_device.hpp"
#include "secureboot/ubb_spi_path.hpp"

#include <charconv>

bool FirstLineIs(std::string_view content, std::string_view name)
{
    return content.substr(0, content.find('\n')) == name;
}

bool ParseI2cgetValue(std::string_view output, uint32_t& value)
{
    const std::string_view line = output.substr(0, output.find('\n'));
    if (line.size() < 3 || line.substr(0, 2) != "0x")
    {
        return false;
    }
    uint32_t parsed = 0;
    const auto [end, ec] =
        std::from_chars(line.data() + 2, line.data() + line.size(), parsed, 16);
    if (ec != std::errc() || end == line.data() + 2)
    {
        return false;
    }
    value = parsed;
    return true;
}
