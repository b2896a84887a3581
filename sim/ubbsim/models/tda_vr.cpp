// Infineon TDA controllers as the update tool drives them: plain I2C with
// an auto-incrementing register pointer and a page register (0xFF) over
// pages 0, 2 and 3.  Writes to the configuration registers count only
// after 0x03 at 0xD4 (page 0) unlocked them.  A user command is the two
// bytes written from 0xD6: "B?" programs the registers into the next of
// the OTP user sections (13; their bitmap, bit 0 first, at 0xB8), "A" + k
// loads section k's CRC into 0xAE..0xB1 (upper half at 0xAE, lower at
// 0xB0, little-endian), "A?" checks that a section is programmed; bit 7
// of 0xD7 tells whether the last command succeeded (it reads 0 while the
// command runs: 800 ms for "B", 150 ms for "A").  A section's CRC is a
// CRC-32 over its configuration registers in page and register order:
// page 0 0x40..0x79, page 2 0x00..0xFF, page 3 0x80..0x8F.
//
// Options: "revision" (0xFD, default 0xA805), "used" (bitmap of the
// factory's sections, default 0x0001), "crc" (CRC of those sections).
// Control registers: (page << 8) | register for a byte; 0x00B8 the 16-bit
// bitmap, 0x00FD the 16-bit revision, 0x00D7 the status, 0x00D4 unlock.

#include "../board.hpp"
#include "../device.hpp"
#include "../options.hpp"
#include "../registry.hpp"

#include <array>
#include <chrono>
#include <map>

namespace ubbsim
{
namespace
{

constexpr uint8_t regPage = 0xFF;
constexpr uint8_t regRevision = 0xFD;
constexpr uint8_t regBitmap = 0xB8;
constexpr uint8_t regUnlock = 0xD4;
constexpr uint8_t regCommand = 0xD6;
constexpr uint8_t regStatus = 0xD7;
constexpr uint8_t crcRegs[] = {0xAE, 0xAF, 0xB0, 0xB1};
constexpr unsigned userSections = 13;
constexpr std::chrono::milliseconds programTime{800};
constexpr std::chrono::milliseconds crcTime{150};

using Page = std::array<uint8_t, 256>;
using Image = std::map<unsigned, Page>; // by page

struct Span
{
    unsigned page;
    unsigned first;
    unsigned last;
};
constexpr Span configSpans[] = {
    {0, 0x40, 0x79}, {2, 0x00, 0xFF}, {3, 0x80, 0x8F}};

bool isConfigRegister(unsigned page, unsigned reg)
{
    if (page == 0 && reg >= 0xAE && reg <= 0xB1)
    {
        return true; // the CRC registers, written but not counted
    }
    for (const auto& s : configSpans)
    {
        if (s.page == page && reg >= s.first && reg <= s.last)
        {
            return true;
        }
    }
    return false;
}

uint32_t imageCrc(Image& image)
{
    uint32_t crc = 0xFFFFFFFF;
    for (const auto& s : configSpans)
    {
        for (unsigned reg = s.first; reg <= s.last; ++reg)
        {
            crc ^= image[s.page][reg];
            for (int bit = 0; bit < 8; ++bit)
            {
                crc = (crc >> 1) ^ (0xEDB88320U & (0U - (crc & 1U)));
            }
        }
    }
    return ~crc;
}

class TdaVr : public Device
{
  public:
    explicit TdaVr(const ModelOptions& options)
    {
        Options o(options);
        revision = static_cast<uint16_t>(o.number("revision", 0xA805));
        bitmap = static_cast<uint16_t>(o.number("used", 0x0001));
        factoryCrc = o.number("crc", 0);
    }

    int transfer(std::span<Msg> msgs) override
    {
        for (auto& msg : msgs)
        {
            if (msg.read)
            {
                for (auto& byte : msg.data)
                {
                    byte = readReg(pointer++);
                }
                continue;
            }
            if (msg.data.empty())
            {
                continue;
            }
            pointer = msg.data[0];
            if (pointer == regCommand && page == 0 && msg.data.size() == 3)
            {
                command(msg.data[1], msg.data[2]);
                continue;
            }
            for (size_t i = 1; i < msg.data.size(); ++i)
            {
                writeReg(pointer++, msg.data[i]);
            }
        }
        return 0;
    }

    void wire(Board& b) override
    {
        board = &b;
    }

    std::optional<unsigned> peek(unsigned reg) override
    {
        switch (reg)
        {
            case regBitmap:
                return bitmap;
            case regRevision:
                return revision;
            case regStatus:
                return status;
            case regUnlock:
                return unlocked ? 0x03U : 0U;
        }
        return image[reg >> 8][reg & 0xFF];
    }

    bool poke(unsigned reg, unsigned value) override
    {
        if (reg == regBitmap)
        {
            bitmap = static_cast<uint16_t>(value);
            return true;
        }
        if (reg == regRevision)
        {
            revision = static_cast<uint16_t>(value);
            return true;
        }
        image[reg >> 8][reg & 0xFF] = static_cast<uint8_t>(value);
        return true;
    }

  private:
    uint8_t readReg(unsigned reg)
    {
        reg &= 0xFF;
        if (reg == regPage)
        {
            return static_cast<uint8_t>(page);
        }
        if (page == 0)
        {
            switch (reg)
            {
                case regRevision:
                    return uint8_t(revision);
                case regRevision + 1:
                    return uint8_t(revision >> 8);
                case regBitmap:
                    return uint8_t(bitmap);
                case regBitmap + 1:
                    return uint8_t(bitmap >> 8);
                case regStatus:
                    return now() >= statusAt ? status : 0x00;
            }
        }
        return image[page][reg];
    }

    void writeReg(unsigned reg, uint8_t value)
    {
        reg &= 0xFF;
        if (reg == regPage)
        {
            page = value;
            return;
        }
        if (page == 0 && reg == regUnlock)
        {
            unlocked = value == 0x03;
            return;
        }
        if (unlocked && isConfigRegister(page, reg))
        {
            image[page][reg] = value;
        }
    }

    unsigned used() const
    {
        unsigned n = 0;
        while (n < 16 && (bitmap & (1U << n)) != 0)
        {
            ++n;
        }
        return n;
    }

    Board::Clock::time_point now() const
    {
        return board != nullptr ? board->now() : Board::Clock::time_point{};
    }

    void command(uint8_t letter, uint8_t argument)
    {
        status = 0x00;
        statusAt = now() + (letter == 'B' ? programTime : crcTime);
        const unsigned n = used();
        if (letter == 'B' && argument == '?')
        {
            if (unlocked && n < userSections)
            {
                sections[n] = imageCrc(image);
                bitmap = static_cast<uint16_t>(bitmap | (1U << n));
                status = 0x80;
            }
        }
        else if (letter == 'A' && argument == '?')
        {
            status = n > 0 ? 0x80 : 0x00;
        }
        else if (letter == 'A' && argument < n)
        {
            // Sections the factory programmed carry its CRC.
            auto it = sections.find(argument);
            const uint32_t crc = it == sections.end() ? factoryCrc : it->second;
            image[0][crcRegs[0]] = uint8_t(crc >> 16);
            image[0][crcRegs[1]] = uint8_t(crc >> 24);
            image[0][crcRegs[2]] = uint8_t(crc);
            image[0][crcRegs[3]] = uint8_t(crc >> 8);
            status = 0x80;
        }
    }

    uint16_t revision;
    uint16_t bitmap;
    unsigned page = 0;
    unsigned pointer = 0;
    bool unlocked = false;
    uint8_t status = 0;
    Board::Clock::time_point statusAt{};
    Board* board = nullptr;
    uint32_t factoryCrc;
    Image image;
    std::map<unsigned, uint32_t> sections; // CRC by section
};

} // namespace

UBBSIM_MODEL("tda", TdaVr);
} // namespace ubbsim
