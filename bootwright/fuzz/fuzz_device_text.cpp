// Feeds any bytes to the readers of the device steps' outside texts: the
// MTD name-file match and the i2cget output parse, and checks what they
// may answer.

#include "secureboot/ifwi_device.hpp"
#include "secureboot/ubb_spi_path.hpp"

#include <cctype>
#include <cstdlib>
#include <string_view>

namespace
{

void check(bool holds)
{
    if (!holds)
    {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string_view firstLine = text.substr(0, text.find('\n'));

    // A name file matches on its first line alone, also with more lines.
    const bool named = FirstLineIs(text, ubbFlashMtdName);
    check(named == (firstLine == ubbFlashMtdName));
    check(FirstLineIs(firstLine, firstLine));

    uint32_t value = 0xDEADBEEF;
    if (ParseI2cgetValue(text, value))
    {
        // "0x" and at least one hexadecimal digit; the value is their
        // number, so writing it back gives the same digits.
        check(firstLine.size() >= 3 && firstLine.substr(0, 2) == "0x" &&
              std::isxdigit(static_cast<unsigned char>(firstLine[2])) != 0);
        std::string_view digits = firstLine.substr(2);
        size_t used = 0;
        while (used < digits.size() &&
               std::isxdigit(static_cast<unsigned char>(digits[used])) != 0)
        {
            ++used;
        }
        uint64_t again = 0;
        for (size_t i = 0; i < used; ++i)
        {
            const char c = static_cast<char>(
                std::tolower(static_cast<unsigned char>(digits[i])));
            again = again * 16 +
                    static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
            check(again <= 0xFFFFFFFFULL);
        }
        check(again == value);
    }
    else
    {
        check(value == 0xDEADBEEF);
    }
    return 0;
}
