// The power-manager device (RM) of an OAM, at 0x56 on the OAM's bus, with
// 16-bit register offsets.  One 64 KiB space holds:
//   - the FRU: byte 5 = 0x01, so the MultiRecord list starts at 8 with an
//     OEM record 0x01 and then record 0xC0 at 17, whose bytes 14-15 point
//     (little-endian) to the register block P (option "block", 0x0A00);
//   - the register block: P+2..P+9 the unlock password (write only), P+10
//     the unlock status (1 after the right password), P+27 the function-area
//     pointer table (id | 0x80 on the last entry, unused, address/8 LE);
//   - the nine function areas, each starting with its id byte (GPU_CONFIG
//     sits 3 bytes above the address its entry gives):
//       REMOTE_UPDATE: update password, erase/authenticate/post-auth
//       commands with a busy bit, a 256-byte data window whose CRC-16/UMTS
//       is checked on commit, error log and authentication status;
//       TOOLS_NVM +0x1A: SHA-256 of the image last programmed;
//       POWER_SEQUENCER: (parameter, trigger 0x03) pairs switch eFuse EN
//       and IBC EN, told apart by their order;
//       QZ700 +6 CTF status, +0x0B eFuse status (set by tests).
// Simulation registers, set with `ubbsim-ctl reg set BUS 0x56 REG V`:
//   0xFF00 authentication result to report (0 passes)
//   0xFF01 1-based number of the block whose commit fails with 0x1c
//   0xFF02 busy reads after each command (0xff: busy for ever)
//   0xFF03 FRU fault: 1 a MultiRecord list that cycles through the 16-bit
//          wrap, 2 a list truncated after its first record (reads NACK)
// and read-only state: 0xFF10 eFuse EN, 0xFF11 IBC EN, 0xFF12 blocks
// accepted since the erase, 0xFF13 images programmed (post-auth).
// `rm load BUS ADDR FILE` gives it FILE as if programmed.

#include "power_manager.hpp"

#include "../device.hpp"
#include "../options.hpp"
#include "../registry.hpp"
#include "regfile.hpp"

#include <openssl/sha.h>

#include <array>
#include <cerrno>
#include <string>

namespace ubbsim
{
namespace
{

// SHA-256 of what was programmed, as the device's TOOLS_NVM keeps it.
std::array<uint8_t, 32> sha256Of(const Bytes& data)
{
    std::array<uint8_t, 32> out{};
    SHA256(data.data(), data.size(), out.data());
    return out;
}

uint16_t crc16Umts(const uint8_t* data, size_t len)
{
    uint16_t crc = 0;
    for (size_t i = 0; i < len; ++i)
    {
        crc = static_cast<uint16_t>(crc ^ (data[i] << 8));
        for (int b = 0; b < 8; ++b)
        {
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x8005)
                                 : static_cast<uint16_t>(crc << 1);
        }
    }
    return crc;
}

// REMOTE_UPDATE registers, from its base.
constexpr unsigned regPassword = 0x12;
constexpr unsigned regPasswordStatus = 0x1A;
constexpr unsigned regCommand = 0x23;
constexpr unsigned regAuthStatus = 0x24;
constexpr unsigned regBusy = 0x2E;
constexpr unsigned regErrorLog = 0x33;
constexpr unsigned regCommit = 0x3D;
constexpr unsigned regData = 0x3E;
constexpr unsigned regDataCrc = 0x13E;
constexpr unsigned blockSize = 256;

constexpr unsigned simAuthResult = 0xFF00;
constexpr unsigned simRejectBlock = 0xFF01;
constexpr unsigned simBusyReads = 0xFF02;
constexpr unsigned simFruFault = 0xFF03;
constexpr unsigned stateEfuseEn = 0xFF10;
constexpr unsigned stateIbcEn = 0xFF11;
constexpr unsigned stateBlocks = 0xFF12;
constexpr unsigned statePrograms = 0xFF13;

constexpr unsigned oemRecord = 17; // the 0xC0 record
constexpr unsigned cycleStep = 256;

struct Area
{
    uint8_t id;
    unsigned offset; // from the block P
    unsigned skew;   // the id byte sits this far above the listed address
};

// In id order; the table lists them the same way.
constexpr std::array<Area, 9> areaLayout{{
    {0x11, 0x100, 0}, // GLOBAL_INFO
    {0x13, 0x140, 0}, // SIGOUT
    {0x1A, 0x200, 0}, // REMOTE_UPDATE (0x140 bytes)
    {0x1B, 0x400, 0}, // TOOLS_NVM
    {0x1E, 0x480, 0}, // DIRECT_IO
    {0x1F, 0x500, 0}, // POWER_SEQUENCER
    {0x26, 0x580, 0}, // ANALOG_COMPARATOR
    {0x28, 0x600, 0}, // QZ700
    {0x4A, 0x640, 3}, // GPU_CONFIG
}};

class PowerManager : public RegisterDevice, public ProgrammableImage
{
  public:
    explicit PowerManager(const ModelOptions& options) : RegisterDevice(2)
    {
        Options opts(options);
        block = opts.number("block", 0x0A00);
        unlockPassword = opts.text("unlock_password", "Qw3+Zp9&");
        updatePassword = opts.text("update_password", "Lm5=Tx2%");
        buildLayout();
        store(simBusyReads, static_cast<uint8_t>(opts.number("busy_reads", 3)));
        loadInit(*this, options);
    }

    void loadImage(const Bytes& image) override
    {
        flash = image;
        storeDigest();
    }

    int transfer(std::span<Msg> msgs) override
    {
        if (truncatedRead(msgs))
        {
            return -EIO;
        }
        int rc = RegisterDevice::transfer(msgs);
        for (const auto& msg : msgs)
        {
            if (!msg.read && msg.data.size() > 2)
            {
                written((msg.data[0] << 8) | msg.data[1],
                        Bytes(msg.data.begin() + 2, msg.data.end()));
            }
        }
        return rc;
    }

  protected:
    uint8_t readReg(unsigned reg) override
    {
        if (stored(simFruFault) == 1 && reg >= 8)
        {
            // Records 256 bytes apart, none the last: under 16-bit
            // arithmetic the list comes back to 8.  The pattern covers the
            // simulation registers too, so the cycle is exact.
            const unsigned pos = (reg - 8) % cycleStep;
            if (pos < 3)
            {
                return pos == 0 ? 0x01 : pos == 1 ? 0x00 : cycleStep - 5;
            }
        }
        if (reg == u(regBusy))
        {
            return busy();
        }
        if (inRange(reg, u(regPassword), 8) || inRange(reg, block + 2, 8))
        {
            return 0; // write only
        }
        switch (reg)
        {
            case stateEfuseEn:
                return efuseEn;
            case stateIbcEn:
                return ibcEn;
            case stateBlocks:
                return static_cast<uint8_t>(blocks);
            case statePrograms:
                return static_cast<uint8_t>(programs);
        }
        return stored(reg);
    }

    uint8_t computedMask(unsigned reg) override
    {
        return (reg >= stateEfuseEn && reg <= statePrograms) ? 0xFF : 0;
    }

  private:
    static bool inRange(unsigned reg, unsigned start, unsigned len)
    {
        return reg >= start && reg < start + len;
    }

    unsigned area(uint8_t id) const
    {
        for (const auto& a : areaLayout)
        {
            if (a.id == id)
            {
                return block + a.offset + a.skew;
            }
        }
        return 0;
    }
    unsigned u(unsigned reg) const
    {
        return area(0x1A) + reg;
    }

    void buildLayout()
    {
        store(5, 0x01);
        const uint8_t other[] = {0x01, 0x02, 4, 0, 0, 0xDE, 0xAD, 0xBE, 0xEF};
        putBytes(8, other, sizeof(other));
        const uint8_t oem[] = {0xC0, 0x82, 20, 0, 0};
        putBytes(oemRecord, oem, sizeof(oem));
        store(oemRecord + 14, static_cast<uint8_t>(block & 0xFF));
        store(oemRecord + 15, static_cast<uint8_t>(block >> 8));
        unsigned entry = block + 27;
        for (size_t i = 0; i < areaLayout.size(); ++i)
        {
            const Area& a = areaLayout[i];
            const unsigned units = (block + a.offset) / 8;
            const bool last = i + 1 == areaLayout.size();
            const uint8_t e[] = {static_cast<uint8_t>(a.id | (last ? 0x80 : 0)),
                                 0, static_cast<uint8_t>(units & 0xFF),
                                 static_cast<uint8_t>(units >> 8)};
            putBytes(entry, e, sizeof(e));
            entry += 4;
            store(block + a.offset + a.skew, a.id);
        }
        storeDigest();
    }

    void putBytes(unsigned at, const uint8_t* data, size_t len)
    {
        for (size_t i = 0; i < len; ++i)
        {
            store(at + i, data[i]);
        }
    }

    // Fault 2: reads of the OEM record's header fail as beyond the FRU.
    bool truncatedRead(std::span<Msg> msgs)
    {
        if (stored(simFruFault) != 2)
        {
            return false;
        }
        unsigned pointer = 0;
        for (const auto& msg : msgs)
        {
            if (!msg.read && msg.data.size() >= 2)
            {
                pointer = (msg.data[0] << 8) | msg.data[1];
            }
            else if (msg.read && inRange(pointer, oemRecord, 20))
            {
                return true;
            }
        }
        return false;
    }

    uint8_t busy()
    {
        if (stored(simBusyReads) == 0xFF)
        {
            return 0x01;
        }
        if (busyLeft > 0)
        {
            --busyLeft;
            return 0x01;
        }
        return 0x00;
    }

    void startBusy()
    {
        busyLeft = stored(simBusyReads);
    }

    void written(unsigned reg, const Bytes& data)
    {
        if (reg == block + 2 && data.size() == 8)
        {
            store(block + 10,
                  Bytes(unlockPassword.begin(), unlockPassword.end()) == data);
        }
        else if (reg == u(regPassword) && data.size() == 8)
        {
            passwordOk =
                Bytes(updatePassword.begin(), updatePassword.end()) == data;
            store(u(regPasswordStatus), passwordOk ? 0x01 : 0x00);
        }
        else if (reg == u(regCommand))
        {
            command(data[0]);
        }
        else if (reg == u(regCommit) && data[0] == 0x01)
        {
            commit();
        }
        else if (reg == area(0x1F) + 13 && data[0] == 0x03)
        {
            trigger(stored(area(0x1F) + 8));
        }
    }

    void command(uint8_t cmd)
    {
        if (!passwordOk)
        {
            return;
        }
        if (cmd == 0x04)
        {
            flash.clear();
            blocks = 0;
            erased = true;
            authStatus = 0xFF;
            startBusy();
        }
        else if (cmd == 0x20)
        {
            const uint8_t forced = stored(simAuthResult);
            authStatus = forced != 0 ? forced : erased ? 0x00 : 0x02;
            store(u(regAuthStatus), authStatus);
            startBusy();
        }
        else if (cmd == 0x10 && authStatus == 0)
        {
            storeDigest();
            ++programs;
            erased = false;
            authStatus = 0xFF;
        }
    }

    void commit()
    {
        const unsigned data = u(regData);
        Bytes window(blockSize);
        for (unsigned i = 0; i < blockSize; ++i)
        {
            window[i] = stored(data + i);
        }
        const uint16_t sent = static_cast<uint16_t>(
            stored(u(regDataCrc)) | (stored(u(regDataCrc) + 1) << 8));
        uint8_t code = 0x00;
        if (!passwordOk || !erased)
        {
            code = 0x01;
        }
        else if (sent != crc16Umts(window.data(), window.size()))
        {
            code = 0x05;
        }
        else if (stored(simRejectBlock) == blocks + 1)
        {
            code = 0x1C;
        }
        if (code == 0)
        {
            flash.insert(flash.end(), window.begin(), window.end());
            ++blocks;
        }
        store(u(regErrorLog), code);
        startBusy();
    }

    // Enabling sends 0 then 2, disabling 0 then 1: a 0 switches the eFuse
    // on when the IBC is off, and the IBC off when it is on.
    void trigger(uint8_t param)
    {
        if (param == 0 && ibcEn != 0)
        {
            ibcEn = 0;
        }
        else if (param == 0)
        {
            efuseEn = 1;
        }
        else if (param == 2)
        {
            ibcEn = 1;
        }
        else if (param == 1)
        {
            efuseEn = 0;
        }
    }

    void storeDigest()
    {
        auto digest = sha256Of(flash);
        putBytes(area(0x1B) + 0x1A, digest.data(), digest.size());
    }

    unsigned block = 0x0A00;
    std::string unlockPassword;
    std::string updatePassword;
    bool passwordOk = false;
    bool erased = false;
    uint8_t authStatus = 0xFF;
    unsigned busyLeft = 0;
    unsigned blocks = 0;
    unsigned programs = 0;
    uint8_t efuseEn = 0;
    uint8_t ibcEn = 0;
    Bytes flash;
};

} // namespace

UBBSIM_MODEL("power-manager", PowerManager);

} // namespace ubbsim
