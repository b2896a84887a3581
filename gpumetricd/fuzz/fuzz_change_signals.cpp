// The power and boot change decoding on arbitrary signal contents: an
// interface, a path and sender, and a changed-property map whose values are
// of any type.  Whatever the values, the decoding logs and drops what it
// cannot use and never throws.

#include "../power_state.hpp"

#include <sdbus-c++/Types.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace
{

class Bytes
{
  public:
    Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool empty() const
    {
        return pos_ >= size_;
    }

    uint8_t byte()
    {
        return empty() ? 0 : data_[pos_++];
    }

    uint64_t word(unsigned bytes)
    {
        uint64_t value = 0;
        for (unsigned i = 0; i < bytes; ++i)
        {
            value = (value << 8) | byte();
        }
        return value;
    }

    // A length-prefixed text of up to 63 bytes.
    std::string text()
    {
        const size_t length = byte() % 64;
        std::string out;
        while (out.size() < length && !empty())
        {
            out.push_back(static_cast<char>(byte()));
        }
        return out;
    }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// D-Bus strings are valid UTF-8 without NUL; a text that is not one is
// replaced by one that is, so a variant can always be built.
std::string busText(std::string value)
{
    for (auto& c : value)
    {
        if (c == '\0' || static_cast<unsigned char>(c) >= 0x80)
        {
            c = '?';
        }
    }
    return value;
}

std::string propertyName(Bytes& in)
{
    switch (in.byte() % 4)
    {
        case 0:
            return "BasePowerStatus";
        case 1:
            return "isOamBooted";
        default:
            return busText(in.text());
    }
}

std::string pickText(Bytes& in)
{
    static const char* const known[] = {"On", "Off", "PowerOn", "on", ""};
    const uint8_t choice = in.byte();
    if (choice < 5 * 32)
    {
        return known[choice % 5];
    }
    return busText(in.text());
}

sdbus::Variant value(Bytes& in)
{
    switch (in.byte() % 10)
    {
        case 0:
        case 1:
            return sdbus::Variant(pickText(in));
        case 2:
            return sdbus::Variant(static_cast<bool>(in.byte() & 1));
        case 3:
            return sdbus::Variant(static_cast<int32_t>(in.word(4)));
        case 4:
            return sdbus::Variant(static_cast<uint32_t>(in.word(4)));
        case 5:
            return sdbus::Variant(static_cast<uint8_t>(in.byte()));
        case 6:
            return sdbus::Variant(static_cast<double>(in.word(8)));
        case 7:
            return sdbus::Variant(std::vector<std::string>{pickText(in)});
        case 8:
            return sdbus::Variant(sdbus::Variant(pickText(in)));
        default:
            return sdbus::Variant(static_cast<int64_t>(in.word(8)));
    }
}

std::string pickPath(Bytes& in)
{
    const uint8_t choice = in.byte();
    if (choice < 128)
    {
        static const char last[] = "0123456789X";
        return std::string(gpumetricd::oamBootPath) + "/OAM_" +
               last[in.byte() % (sizeof(last) - 1)];
    }
    return busText(in.text());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
    {
        return 0;
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Bytes in(data, size);
    const bool boot = in.byte() & 1;
    const std::string interface =
        (in.byte() & 1) ? std::string(boot ? gpumetricd::oamBootInterface
                                           : gpumetricd::powerStatusInterface)
                        : busText(in.text());
    const std::string path = pickPath(in);
    gpumetricd::ChangedProperties changed;
    const unsigned count = in.byte() % 8;
    for (unsigned i = 0; i < count && !in.empty(); ++i)
    {
        auto name = propertyName(in);
        changed.emplace(std::move(name), value(in));
    }
    if (boot)
    {
        gpumetricd::decodeOamBootChange(interface, changed, path, ":1.7");
    }
    else
    {
        gpumetricd::decodeBasePowerChange(interface, changed, path);
    }
    return 0;
}
