// MPS regulators as the update tool drives them over PMBus: MP286x/MP2869
// ("mp286x") and MP9941 ("mp9941").  Configuration registers take writes
// only while WRITE_PROTECT (0x10) holds the unlock value (0x00; 0x63 for
// the MP9941), else the device NACKs them; the identification and CRC
// registers are read-only.  The store command (0x15 on page 0; 0x17 for
// the MP2869, 0x17 on page 1 for the MP9941) copies the configuration
// registers into NVM.  Its CRCs are CRC-16/CCITT-FALSE over the stored
// registers, each as page, command, length and bytes in (page, command)
// order: "user" over page 0, "multi" over pages 1 and 2.
//   - mp286x: 0xB8 (page 0) = block [4, user << 16 | multi, LE] and the
//     NVM write count (page 1, 0xAC) rises by one; the MP2869's CRC is
//     the word at 0xED, the CRC over all pages;
//   - mp9941: 0xF1 on page 0 recalculates the user CRC into 0xAB of
//     page 1, on page 2 the multi CRC into 0xAD of page 1.
// Options: "mfr_id" (3 bytes, mp286x), "device_id" (mp286x), "mp2869"
// (true for the MP2869), "vendor_id", "product_id", "config_id" (mp9941),
// "crc" (the CRC registers before the first store), "write_count".
// Control registers as PmbusDevice, plus 0xFF7E: the next N transfers
// arrive with a bad PEC (writes are NACKed and set STATUS_CML bit 5,
// reads come back with a PEC the host refuses).

#include "../options.hpp"
#include "pmbus.hpp"

#include <cerrno>
#include <set>

namespace ubbsim
{
namespace
{

constexpr uint8_t cmdPage = 0x00;
constexpr uint8_t cmdWriteProtect = 0x10;
constexpr uint8_t cmdStatusCml = 0x7E;
constexpr uint8_t cmdCrcRecalculate = 0xF1;
constexpr unsigned regBadPec = 0xFF7E;
constexpr uint8_t cmlPecFailed = 0x20;

bool isStatus(uint8_t cmd)
{
    return cmd >= 0x78 && cmd <= 0x80;
}

uint16_t crc16(uint16_t crc, uint8_t byte)
{
    crc ^= static_cast<uint16_t>(byte << 8);
    for (int bit = 0; bit < 8; ++bit)
    {
        crc = (crc & 0x8000) ? static_cast<uint16_t>(crc << 1 ^ 0x1021)
                             : static_cast<uint16_t>(crc << 1);
    }
    return crc;
}

Bytes le(uint32_t v, size_t n)
{
    Bytes b;
    for (size_t i = 0; i < n; ++i)
    {
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    return b;
}

class MpsVr : public PmbusDevice
{
  public:
    MpsVr(const ModelOptions& options, bool mp9941) :
        PmbusDevice(ModelOptions{R"({"pages": 3})"}), mp9941(mp9941)
    {
        Options o(options);
        mp2869 = o.json().value("mp2869", false);
        unlockValue = mp9941 ? 0x63 : 0x00;
        value(0, cmdWriteProtect) = {0x80};
        const uint32_t crc = o.number("crc", 0);
        if (mp9941)
        {
            value(0, 0x99) = block(o.number("vendor_id", 0x4D50));
            value(0, 0x9A) = block(o.number("product_id", 0x9941));
            value(0, 0x9D) = block(o.number("config_id", 0x0001));
            value(1, 0xAB) = le(crc >> 16, 2);
            value(1, 0xAD) = le(crc, 2);
            readOnly = {{0, 0x99}, {0, 0x9A}, {0, 0x9D}, {1, 0xAB}, {1, 0xAD}};
            return;
        }
        Bytes mfr = le(o.number("mfr_id", 0x4D5053), 3);
        mfr.insert(mfr.begin(), 3);
        value(0, 0x99) = mfr;
        value(0, 0xAD) = {1, static_cast<uint8_t>(o.number("device_id", 0x62))};
        value(1, 0xAC) = le(o.number("write_count", 0), 2);
        if (mp2869)
        {
            value(0, 0xED) = le(crc, 2);
        }
        else
        {
            Bytes b = le(crc, 4);
            b.insert(b.begin(), 4);
            value(0, 0xB8) = b;
        }
        readOnly = {{0, 0x99}, {0, 0xAD}, {1, 0xAC}, {0, 0xB8}, {0, 0xED}};
    }

    int transfer(std::span<Msg> msgs) override
    {
        if (badPec > 0)
        {
            --badPec;
            return rejectPec(msgs);
        }
        if (msgs.size() == 1 && !msgs[0].read && !msgs[0].data.empty())
        {
            const Bytes& w = msgs[0].data;
            if (w.size() == 1)
            {
                sendByte(w[0]);
            }
            else if (!writable(w[0]))
            {
                return -EIO;
            }
            else if (w[0] != cmdPage && w[0] != cmdWriteProtect &&
                     !isStatus(w[0]))
            {
                config.insert({page(), w[0]});
            }
        }
        return PmbusDevice::transfer(msgs);
    }

    std::optional<unsigned> peek(unsigned reg) override
    {
        if (reg == regBadPec)
        {
            return badPec;
        }
        return PmbusDevice::peek(reg);
    }

    bool poke(unsigned reg, unsigned v) override
    {
        if (reg == regBadPec)
        {
            badPec = v;
            return true;
        }
        return PmbusDevice::poke(reg, v);
    }

  private:
    static Bytes block(unsigned id)
    {
        return {2, static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8)};
    }

    bool locked()
    {
        const Bytes& wp = value(0, cmdWriteProtect);
        return wp.empty() || wp[0] != unlockValue;
    }

    bool writable(uint8_t cmd)
    {
        if (readOnly.contains({page(), cmd}))
        {
            return false;
        }
        return cmd == cmdPage || cmd == cmdWriteProtect || !locked();
    }

    int rejectPec(std::span<Msg> msgs)
    {
        for (const auto& m : msgs)
        {
            if (m.read)
            {
                return -EBADMSG;
            }
        }
        Bytes& cml = value(0, cmdStatusCml);
        cml.resize(1);
        cml[0] |= cmlPecFailed;
        return -EIO;
    }

    void sendByte(uint8_t cmd)
    {
        if (mp9941)
        {
            if (cmd == cmdCrcRecalculate && page() == 0)
            {
                value(1, 0xAB) = le(nvmCrc(0, 0), 2);
            }
            else if (cmd == cmdCrcRecalculate && page() == 2)
            {
                value(1, 0xAD) = le(nvmCrc(1, 2), 2);
            }
            else if (cmd == 0x17 && page() == 1)
            {
                store();
            }
            return;
        }
        if (page() == 0 && cmd == (mp2869 ? 0x17 : 0x15))
        {
            store();
            if (mp2869)
            {
                value(0, 0xED) = le(nvmCrc(0, 2), 2);
            }
            else
            {
                Bytes b = le(uint32_t{nvmCrc(0, 0)} << 16 | nvmCrc(1, 2), 4);
                b.insert(b.begin(), 4);
                value(0, 0xB8) = b;
            }
            Bytes& count = value(1, 0xAC);
            count.resize(2);
            const unsigned n = (count[0] | count[1] << 8) + 1U;
            count = le(n, 2);
        }
    }

    void store()
    {
        nvm.clear();
        for (const auto& [p, cmd] : config)
        {
            nvm[{p, cmd}] = value(p, cmd);
        }
    }

    uint16_t nvmCrc(unsigned firstPage, unsigned lastPage) const
    {
        uint16_t crc = 0xFFFF;
        for (const auto& [key, bytes] : nvm)
        {
            if (key.first < firstPage || key.first > lastPage)
            {
                continue;
            }
            crc = crc16(crc, static_cast<uint8_t>(key.first));
            crc = crc16(crc, key.second);
            crc = crc16(crc, static_cast<uint8_t>(bytes.size()));
            for (uint8_t b : bytes)
            {
                crc = crc16(crc, b);
            }
        }
        return crc;
    }

    bool mp9941;
    bool mp2869 = false;
    uint8_t unlockValue;
    unsigned badPec = 0;
    std::set<std::pair<unsigned, uint8_t>> readOnly;
    std::set<std::pair<unsigned, uint8_t>> config;
    std::map<std::pair<unsigned, uint8_t>, Bytes> nvm;
};

class Mp286x : public MpsVr
{
  public:
    explicit Mp286x(const ModelOptions& o) : MpsVr(o, false) {}
};

class Mp9941 : public MpsVr
{
  public:
    explicit Mp9941(const ModelOptions& o) : MpsVr(o, true) {}
};

} // namespace

UBBSIM_MODEL("mp286x", Mp286x);
UBBSIM_MODEL("mp9941", Mp9941);
} // namespace ubbsim
