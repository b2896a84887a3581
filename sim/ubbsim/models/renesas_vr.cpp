// Renesas digital VR controllers (gen3 RAA2296xx, gen2 ISL68220) as the
// update tool drives them: internal 32-bit words behind a DMA window
// (address word at 0xC7, data at 0xC5), configuration records written to
// the command space and stored by the programmer into an NVM slot, with a
// CRC over what was programmed, so that a second run finds it up to date.
// Patch-capable parts take a firmware patch between a halt and a commit
// (command 0xE6).
//
// The control commands act as such only in the sequences the update tool
// drives: 0xC7 is a DMA address when 0xC5 follows it, 0xC5 a DMA access
// right after 0xC7 (or after the packet-capture write), 0xE7 the word 2
// that ends the packet-capture write, 0xE6 the words 2 (halt) and 0x0F
// (commit, while halted).  Any other write to them is a configuration
// record like the rest, part of the programmed CRC.
//
// Options: "id", "revision", "crc", "slots", "patch_id" (DMA 0x0030).
// The control side's registers are the DMA words ("reg get B A 0x94").

#include "../device.hpp"
#include "../options.hpp"
#include "../registry.hpp"

#include <map>
#include <optional>
#include <vector>

namespace ubbsim
{
namespace
{

constexpr uint8_t cmdDmaAddress = 0xC7;
constexpr uint8_t cmdDmaData = 0xC5;
constexpr uint8_t cmdDeviceId = 0xAD;
constexpr uint8_t cmdDeviceRevision = 0xAE;
constexpr uint8_t cmdPacketCapture = 0xE7;
constexpr uint8_t cmdPatchControl = 0xE6;

// Where a generation keeps its words.
struct Layout
{
    uint16_t crc;
    uint16_t slots;
    uint16_t status;
    uint16_t banks;     // first bank-status word
    unsigned bankWords; // 1 (8 banks) or 2 (16 banks)
    uint16_t packetCapture;
    bool idIsByte2; // gen2 reports a one-byte ID in byte 2 of 0xAD
};

constexpr Layout gen3{0x0094, 0x0035, 0x007E, 0x007F, 1, 0x00A2, false};
constexpr Layout gen2{0x003F, 0x00C2, 0x0707, 0x0709, 2, 0xFFFF, true};

uint32_t crc32(const Bytes& data)
{
    uint32_t crc = 0xFFFFFFFF;
    for (uint8_t byte : data)
    {
        crc ^= byte;
        for (int i = 0; i < 8; ++i)
        {
            crc = (crc >> 1) ^ (0xEDB88320U & (0U - (crc & 1U)));
        }
    }
    return ~crc;
}

class RenesasVr : public Device
{
  public:
    RenesasVr(const ModelOptions& options, const Layout& layout) :
        layout(layout)
    {
        Options o(options);
        id = o.number("id", 0x11223344);
        revision = o.number("revision", 0x06010000);
        dma[layout.crc] = o.number("crc", 0);
        dma[layout.slots] = o.number("slots", 24);
        dma[0x0030] = o.number("patch_id", 0x02000002);
    }

    int transfer(std::span<Msg> msgs) override
    {
        if (msgs.empty() || msgs[0].read || msgs[0].data.empty())
        {
            return 0;
        }
        uint8_t cmd = msgs[0].data[0];
        Bytes payload(msgs[0].data.begin() + 1, msgs[0].data.end());
        const bool afterCapture = captureWritten;
        captureWritten = false;
        if (cmd == cmdDmaData && heldAddress)
        {
            dmaAddress = word(*heldAddress);
            heldAddress.reset();
            dmaOpen = true;
        }
        else
        {
            releaseHeldAddress();
        }
        if (msgs.size() >= 2 && msgs[1].read)
        {
            read(cmd, msgs[1].data);
        }
        else
        {
            write(cmd, payload, afterCapture);
        }
        if (cmd != cmdDmaData)
        {
            dmaOpen = false;
        }
        return 0;
    }

    std::optional<unsigned> peek(unsigned reg) override
    {
        if (reg == layout.status)
        {
            settle();
        }
        auto it = dma.find(static_cast<uint16_t>(reg));
        return it == dma.end() ? 0U : it->second;
    }

    bool poke(unsigned reg, unsigned value) override
    {
        dma[static_cast<uint16_t>(reg)] = value;
        return true;
    }

  private:
    static uint16_t word(const Bytes& b)
    {
        return static_cast<uint16_t>(b[0] | b[1] << 8);
    }

    void read(uint8_t cmd, Bytes& out)
    {
        Bytes value(5, 0);
        if (cmd == cmdDmaData)
        {
            if (dmaAddress == layout.status)
            {
                settle();
            }
            uint32_t v = dma[dmaAddress];
            value = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16),
                     uint8_t(v >> 24), 0};
        }
        else if (cmd == cmdDeviceId)
        {
            value = layout.idIsByte2
                        ? Bytes{4, 0, uint8_t(id), 0, 0}
                        : Bytes{4, uint8_t(id), uint8_t(id >> 8),
                                uint8_t(id >> 16), uint8_t(id >> 24)};
        }
        else if (cmd == cmdDeviceRevision)
        {
            value = {4, uint8_t(revision), uint8_t(revision >> 8),
                     uint8_t(revision >> 16), uint8_t(revision >> 24)};
        }
        for (size_t i = 0; i < out.size(); ++i)
        {
            out[i] = i < value.size() ? value[i] : 0;
        }
    }

    // A DMA address takes effect only when the data access follows it.
    void releaseHeldAddress()
    {
        if (heldAddress)
        {
            record(cmdDmaAddress, *heldAddress);
            heldAddress.reset();
        }
    }

    void write(uint8_t cmd, const Bytes& payload, bool afterCapture)
    {
        if (cmd == cmdDmaAddress && payload.size() == 2)
        {
            heldAddress = payload;
            return;
        }
        if (cmd == cmdPacketCapture && afterCapture && payload.size() == 2 &&
            word(payload) == 0x0002)
        {
            return;
        }
        if (cmd == cmdPatchControl && payload.size() == 2 &&
            patchControl(word(payload)))
        {
            return;
        }
        if (cmd == cmdDmaData && payload.size() == 4 && dmaOpen)
        {
            dma[dmaAddress] = payload[0] | payload[1] << 8 | payload[2] << 16 |
                              uint32_t(payload[3]) << 24;
            captureWritten = dmaAddress == layout.packetCapture;
            return;
        }
        record(cmd, payload);
    }

    void record(uint8_t cmd, const Bytes& payload)
    {
        if (halted)
        {
            patch.push_back(cmd);
            patch.insert(patch.end(), payload.begin(), payload.end());
            return;
        }
        // A configuration record: kept until the programmer stores it.
        pending.push_back(cmd);
        pending.insert(pending.end(), payload.begin(), payload.end());
    }

    // false: not a patch control word.
    bool patchControl(uint16_t value)
    {
        if (value == 0x0002)
        {
            halted = true;
            patch.clear();
            return true;
        }
        if (value == 0x000F && halted)
        {
            halted = false;
            appliedPatch = patch;
            dma[0x004E] = 0x90000000U; // finished, success
            return true;
        }
        return false;
    }

    // The programmer stores the records written since the last run into
    // the next NVM slot: CRC-32 over the records' bytes (command and data)
    // in the order written.
    void settle()
    {
        if (pending.empty())
        {
            return;
        }
        dma[layout.crc] = crc32(pending);
        uint32_t slots = dma[layout.slots] & 0xFF;
        dma[layout.slots] = slots > 0 ? slots - 1 : 0;
        dma[layout.status] = 0x01;
        unsigned bank = written++ % (8 * layout.bankWords);
        uint16_t bankWord = static_cast<uint16_t>(layout.banks + bank / 8);
        dma[bankWord] |= 1U << (bank % 8 * 4);
        pending.clear();
    }

    const Layout& layout;
    uint32_t id;
    uint32_t revision;
    std::map<uint16_t, uint32_t> dma;
    uint16_t dmaAddress = 0;
    std::optional<Bytes> heldAddress; // 0xC7 written, 0xC5 not yet
    bool dmaOpen = false;             // this 0xC5 access follows 0xC7
    bool captureWritten = false;      // the last transfer wrote 0xA2
    Bytes pending;
    Bytes patch;
    Bytes appliedPatch;
    bool halted = false;
    unsigned written = 0;
};

class RenesasGen3 : public RenesasVr
{
  public:
    explicit RenesasGen3(const ModelOptions& o) : RenesasVr(o, gen3) {}
};

class RenesasGen2 : public RenesasVr
{
  public:
    explicit RenesasGen2(const ModelOptions& o) : RenesasVr(o, gen2) {}
};

} // namespace

UBBSIM_MODEL("renesas-gen3", RenesasGen3);
UBBSIM_MODEL("renesas-gen2", RenesasGen2);
} // namespace ubbsim
