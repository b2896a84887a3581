// Infineon XDPE controllers as the update tool drives them: a command
// interface (argument block at 0xFD, command code at 0xFE, result block
// read back from 0xFD) and a scratchpad (address at 0xCE, data words at
// 0xDE).  The configuration lives in OTP, one section at a time: 0x12
// invalidates a section code, 0x11 uploads the scratchpad with the
// section's CRC.  A full section's CRC is the low half of its word 1; the
// partial sections (their codes are the option "partial_codes") form one
// region whose CRC is the 16-bit sum of the word-1 low halves of every
// valid partial section, the one being uploaded included.  A section with
// a wrong CRC, or one the OTP has no room for, is refused: not stored, and
// the upload command is NACKed.  The configuration CRC (0x2D)
// is a CRC-32 over the words of the valid sections, in upload order, so a
// second run finds what the first stored; it is ready 150 ms after the
// command (0xFD reads the result before it until then).  Patch-capable parts
// also take a firmware patch into their patch storage in 1024-byte blocks
// (0x06), applied by 0x0E; 0x12 with argument 10 00 00 01 removes a patch.
//
// Options: "id" (0xAD), "crc", "otp_free", "firmware_id", "patch_free",
// "partial_codes" (a list of section codes, default [5]).
// Control registers: 0xAD id, 0x2D CRC, 0x10 free OTP bytes, 0x110 free
// patch bytes, 0x01 firmware ID, 0x11 sections stored, 0x06 patch bytes
// stored, 0x1F uploads refused, 0x1E (set) NACK the next N upload
// commands.

#include "../board.hpp"
#include "../device.hpp"
#include "../options.hpp"
#include "../registry.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

namespace ubbsim
{
namespace
{

constexpr uint8_t regDeviceId = 0xAD;
constexpr uint8_t regCommandData = 0xFD;
constexpr uint8_t regCommand = 0xFE;
constexpr uint8_t regScratchpadAddress = 0xCE;
constexpr uint8_t regScratchpadData = 0xDE;

constexpr uint32_t configScratchpad = 0x2005F000;
constexpr uint32_t patchScratchpad = 0x2005E000;
constexpr uint32_t noPatchFirmware = 0x6192EE1E;
constexpr uint32_t patchArgument = 0x01000000;     // 00 00 00 01
constexpr uint32_t patchInvalidation = 0x01000010; // 10 00 00 01
constexpr size_t patchBlockWords = 256;
constexpr std::chrono::milliseconds crcTime{150};

uint32_t crc32(const std::vector<uint32_t>& words, uint32_t crc)
{
    for (uint32_t word : words)
    {
        for (int i = 0; i < 4; ++i)
        {
            crc ^= (word >> (8 * i)) & 0xFF;
            for (int bit = 0; bit < 8; ++bit)
            {
                crc = (crc >> 1) ^ (0xEDB88320U & (0U - (crc & 1U)));
            }
        }
    }
    return crc;
}

uint32_t le32(const Bytes& b, size_t at)
{
    return static_cast<uint32_t>(b[at]) |
           static_cast<uint32_t>(b[at + 1]) << 8 |
           static_cast<uint32_t>(b[at + 2]) << 16 |
           static_cast<uint32_t>(b[at + 3]) << 24;
}

struct Section
{
    uint16_t code;
    std::vector<uint32_t> words;
    bool valid = true;
};

class XdpeVr : public Device
{
  public:
    explicit XdpeVr(const ModelOptions& options)
    {
        Options o(options);
        id = static_cast<uint8_t>(o.number("id", 0xAE));
        crc = o.number("crc", 0);
        otpFree = o.number("otp_free", 4000);
        firmwareId = o.number("firmware_id", noPatchFirmware);
        patchFree = o.number("patch_free", 8192);
        const auto& codes = o.json().find("partial_codes");
        if (codes != o.json().end() && codes->is_array())
        {
            partialCodes.clear();
            for (const auto& code : *codes)
            {
                partialCodes.push_back(static_cast<uint16_t>(toNumber(code)));
            }
        }
    }

    int transfer(std::span<Msg> msgs) override
    {
        if (msgs.empty() || msgs[0].read || msgs[0].data.empty())
        {
            return 0;
        }
        const Bytes& w = msgs[0].data;
        if (msgs.size() >= 2 && msgs[1].read)
        {
            read(w[0], msgs[1]);
            return 0;
        }
        if (w.size() == 2)
        {
            return byteWrite(w[0], w[1]);
        }
        if (w.size() == 6 && w[1] == 4)
        {
            blockWrite(w[0], le32(w, 2));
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
            case regDeviceId:
                return id;
            case 0x2D:
                return crc;
            case 0x10:
                return otpFree;
            case 0x110:
                return patchFree;
            case 0x01:
                return firmwareId;
            case 0x11:
                return validSections();
            case 0x06:
                return static_cast<unsigned>(patch.size() * 4);
            case 0x1F:
                return refused;
            case 0x1E:
                return nackUploads;
        }
        return std::nullopt;
    }

    bool poke(unsigned reg, unsigned value) override
    {
        switch (reg)
        {
            case regDeviceId:
                id = static_cast<uint8_t>(value);
                return true;
            case 0x2D:
                crc = value;
                return true;
            case 0x10:
                otpFree = value;
                return true;
            case 0x110:
                patchFree = value;
                return true;
            case 0x01:
                firmwareId = value;
                return true;
            case 0x1E:
                nackUploads = value;
                return true;
        }
        return false;
    }

  private:
    void read(uint8_t reg, Msg& msg)
    {
        Bytes block;
        if (reg == regDeviceId)
        {
            block = {2, 0x79, id};
        }
        else if (reg == regCommandData)
        {
            if (pendingCrc && now() >= crcAt)
            {
                result = crc;
                pendingCrc = false;
            }
            block = {4, uint8_t(result), uint8_t(result >> 8),
                     uint8_t(result >> 16), uint8_t(result >> 24)};
        }
        else
        {
            block = {1, 0};
        }
        if (msg.recvLen)
        {
            msg.data = block;
            return;
        }
        for (size_t i = 0; i < msg.data.size(); ++i)
        {
            msg.data[i] = i + 1 < block.size() ? block[i + 1] : 0;
        }
    }

    void blockWrite(uint8_t reg, uint32_t value)
    {
        if (reg == regCommandData)
        {
            argument = value;
        }
        else if (reg == regScratchpadAddress)
        {
            scratchpadAddress = value;
            scratchpad.clear();
        }
        else if (reg == regScratchpadData)
        {
            scratchpad.push_back(value);
        }
    }

    int byteWrite(uint8_t reg, uint8_t code)
    {
        if (reg != regCommand)
        {
            return 0;
        }
        pendingCrc = false;
        switch (code)
        {
            case 0x2D:
                pendingCrc = true;
                crcAt = now() + crcTime;
                break;
            case 0x10:
                result = argument == patchArgument ? patchFree : otpFree;
                break;
            case 0x01:
                result = firmwareId;
                break;
            case 0x2E:
                result = patchScratchpad;
                break;
            case 0x12:
                invalidate();
                break;
            case 0x11:
                if (nackUploads > 0)
                {
                    --nackUploads;
                    return -EIO;
                }
                return upload() ? 0 : -EIO;
            case 0x06:
                return uploadPatchBlock() ? 0 : -EIO;
            case 0x0E:
                applyPatch();
                break;
        }
        return 0;
    }

    Board::Clock::time_point now() const
    {
        return board != nullptr ? board->now() : Board::Clock::time_point{};
    }

    void invalidate()
    {
        if (argument == patchInvalidation)
        {
            patch.clear();
            patchPending = false;
            firmwareId = noPatchFirmware;
            return;
        }
        for (auto& s : sections)
        {
            if (s.code == (argument & 0xFFFF))
            {
                s.valid = false;
            }
        }
    }

    bool isPartial(uint16_t code) const
    {
        return std::ranges::find(partialCodes, code) != partialCodes.end();
    }

    // The CRC an upload of the scratchpad must carry.
    uint16_t expectedUploadCrc() const
    {
        const auto code = static_cast<uint16_t>(scratchpad[0] & 0xFFFF);
        auto sum = static_cast<uint16_t>(scratchpad[1] & 0xFFFF);
        if (!isPartial(code))
        {
            return sum;
        }
        for (const auto& s : sections)
        {
            if (s.valid && isPartial(s.code))
            {
                sum = static_cast<uint16_t>(sum + (s.words[1] & 0xFFFF));
            }
        }
        return sum;
    }

    bool upload()
    {
        const size_t bytes = scratchpad.size() * 4;
        if (scratchpadAddress != configScratchpad || scratchpad.size() < 2 ||
            expectedUploadCrc() != (argument & 0xFFFF) || bytes > otpFree)
        {
            ++refused;
            return false;
        }
        sections.push_back(
            {static_cast<uint16_t>(scratchpad[0] & 0xFFFF), scratchpad});
        otpFree -= static_cast<unsigned>(bytes);
        uint32_t c = 0xFFFFFFFF;
        for (const auto& s : sections)
        {
            if (s.valid)
            {
                c = crc32(s.words, c);
            }
        }
        crc = ~c;
        return true;
    }

    // A refused block is NACKed like a refused section.
    bool uploadPatchBlock()
    {
        const bool first = ((argument >> 16) & 0xFF) == 0x01;
        if (scratchpadAddress != patchScratchpad ||
            scratchpad.size() != patchBlockWords || patchFree < 1024)
        {
            ++refused;
            return false;
        }
        if (first)
        {
            patch.clear();
        }
        patch.insert(patch.end(), scratchpad.begin(), scratchpad.end());
        patchFree -= 1024;
        patchPending = true;
        return true;
    }

    // The patch's firmware code (bytes 20 to 23) becomes the firmware ID.
    void applyPatch()
    {
        if (patchPending && patch.size() > 5)
        {
            firmwareId = patch[5];
            patchPending = false;
        }
    }

    unsigned validSections() const
    {
        unsigned n = 0;
        for (const auto& s : sections)
        {
            n += s.valid ? 1 : 0;
        }
        return n;
    }

    uint8_t id;
    uint32_t crc;
    unsigned otpFree;
    uint32_t firmwareId;
    unsigned patchFree;
    std::vector<uint16_t> partialCodes{5};
    uint32_t argument = 0;
    uint32_t result = 0;
    uint32_t scratchpadAddress = 0;
    std::vector<uint32_t> scratchpad;
    std::vector<Section> sections;
    std::vector<uint32_t> patch;
    bool patchPending = false;
    unsigned refused = 0;
    unsigned nackUploads = 0;
    bool pendingCrc = false;
    Board::Clock::time_point crcAt{};
    Board* board = nullptr;
};

} // namespace

UBBSIM_MODEL("xdpe", XdpeVr);
} // namespace ubbsim
