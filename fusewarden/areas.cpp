/*
 * Finds where the function areas of an RM start in its 64 KiB register space. discoverFuncAreas
 * runs the steps in order, each taking its address from the step before, and stops at the first
 * that fails, which has then logged its reason through note. The walks count offsets in 32 bits
 * and compare them with the end of the space before narrowing to 16. Results go into the map, so
 * initFuncAreaMap has to fill it first.
 */
#include "areas.hpp"

#include <optional>

namespace fusewarden
{

namespace
{

constexpr uint16_t multiRecordOffsetReg = 0x05;
constexpr uint8_t oemRecordType = 0xC0;
constexpr unsigned recordHeaderSize = 5;
// Counted from the first header byte of the record, so this is byte 9 of the data behind the
// 5-byte header.
constexpr unsigned recordPointerOffset = 14;
constexpr unsigned unlockPasswordOffset = 2;
constexpr unsigned unlockStatusOffset = 10;
constexpr unsigned pointerTableOffset = 27;
constexpr unsigned pointerEntrySize = 4;
constexpr uint32_t spaceSize = 0x10000;
constexpr uint8_t lastEntry = 0x80;

// Walks the MultiRecord list to the OEM record; its offset, or nullopt after
// logging why not.  Records only move forward and must stay inside the
// 64 KiB space, so a corrupt (cyclic or endless) list cannot hang the walk.
std::optional<uint16_t> findOemRecord(RegisterSpace& space, const Note& note)
{
    uint8_t start = 0;
    if (!space.readByte(multiRecordOffsetReg, start))
    {
        note(level::error, "Error reading Multirecord Area Starting Offset "
                           "(RM_I2C_ADDR 0x05)");
        return std::nullopt;
    }
    if (start == 0)
    {
        note(level::error, "FRU doesn't contain MultiRecord Area");
        return std::nullopt;
    }
    if (start == 0xFF)
    {
        note(level::error, "FRU doesn't seem valid (read back 0xFF)");
        return std::nullopt;
    }
    // The byte counts units of 8: 0x20 puts the first record at 0x100. The largest value let
    // through, 0xFE, gives 0x7F0, so the first header fits in the space.
    uint32_t record = start * 8U;
    while (true)
    {
        std::array<uint8_t, recordHeaderSize> header{};
        if (!space.read(static_cast<uint16_t>(record), header))
        {
            note(level::error, "Error reading Multirecord Area Starting "
                               "Offset (RM_I2C_ADDR 0x05)");
            return std::nullopt;
        }
        if (header[0] == oemRecordType)
        {
            return static_cast<uint16_t>(record);
        }
        // Bit 7 marks the last record. It is tested after the type, so an OEM record at the end of
        // the list is still found.
        if (header[1] & 0x80)
        {
            note(level::error, "MultiRecord 0xC0 not found");
            return std::nullopt;
        }
        // The third header byte is the length of the data: a record at 0x100 with length 0x10 is
        // followed by one at 0x115. Even a length of 0 moves on by the 5 header bytes.
        record += recordHeaderSize + header[2];
        // The whole next header must fit; without this the cast in the read would wrap round to
        // the start of the space.
        if (record + recordHeaderSize > spaceSize)
        {
            note(level::error, "MultiRecord list runs past the end of the "
                               "FRU space");
            return std::nullopt;
        }
    }
}

// The RM register block pointer P of the OEM record; nullopt when unreadable
// or 0.
std::optional<uint16_t> readBlockPointer(RegisterSpace& space, uint16_t record,
                                         const Note& note)
{
    std::array<uint8_t, 2> pointer{};
    // The bound is tested first, so a pointer that would lie past the end is never read at a
    // wrapped address.
    if (record + recordPointerOffset + pointer.size() > spaceSize ||
        !space.read(static_cast<uint16_t>(record + recordPointerOffset),
                    pointer))
    {
        note(level::error, "Error reading the RM register pointer of "
                           "MultiRecord 0xC0");
        return std::nullopt;
    }
    // Low byte first: 0x34, 0x12 give 0x1234.
    uint16_t p = static_cast<uint16_t>(pointer[0] | (pointer[1] << 8));
    if (p == 0)
    {
        note(level::error, "MultiRecord 0xC0 not found");
        return std::nullopt;
    }
    return p;
}

// The 8 password bytes fill block+2 to block+9, right before the status byte at block+10. Only a
// status of exactly 1 counts as unlocked.
bool unlockRegisters(RegisterSpace& space, uint16_t block,
                     const Password& unlock, const Note& note)
{
    // The device answers the status; a failed write shows up there.
    space.write(static_cast<uint16_t>(block + unlockPasswordOffset), unlock);
    uint8_t status = 0;
    if (!space.readByte(static_cast<uint16_t>(block + unlockStatusOffset),
                        status) ||
        status != 1)
    {
        note(level::error, "Error unlocking Zalvo Registers");
        return false;
    }
    return true;
}

// The pointer leads into the map itself, so the caller can store through it. Null means that the
// map has no area with this id, and the walk then skips the table entry.
FUNCTION_AREA_INFO* areaWithId(FuncAreaMap& areas, uint8_t id)
{
    for (auto& [name, info] : areas)
    {
        if (static_cast<uint8_t>(info.areaId) == id)
        {
            return &info;
        }
    }
    return nullptr;
}

const std::string* nameOfId(const FuncAreaMap& areas, uint8_t id)
{
    for (const auto& [name, info] : areas)
    {
        if (static_cast<uint8_t>(info.areaId) == id)
        {
            return &name;
        }
    }
    return nullptr;
}

// Walks the pointer table at table; the walk ends at the last-entry flag,
// a read failure or the end of the register space.
bool walkPointerTable(RegisterSpace& space, uint32_t table,
                      const std::string& name, FuncAreaMap& areas,
                      const Note& note)
{
    // With allAreas, each entry with a known id has its address stored, 0 if the check fails, and
    // the result is still true once the last entry is reached. With one name, the first entry with
    // its id decides the result and nothing is stored.
    const bool all = name == allAreas;
    uint8_t wanted = 0;
    if (!all)
    {
        auto it = areas.find(name);
        if (it == areas.end())
        {
            note(level::error, "Failed to get the base address for " + name);
            return false;
        }
        wanted = static_cast<uint8_t>(it->second.areaId);
    }
    // All four bytes of an entry must lie inside the space; this also bounds a table that has no
    // last-entry flag.
    for (uint32_t entry = table; entry + pointerEntrySize <= spaceSize;
         entry += pointerEntrySize)
    {
        std::array<uint8_t, pointerEntrySize> e{};
        if (!space.read(static_cast<uint16_t>(entry), e))
        {
            note(level::error, "Error reading Functional Pointer");
            return false;
        }
        // The top bit is the last-entry flag and not part of the id: 0x9F is area 0x1F in the last
        // entry.
        const uint8_t id = e[0] & 0x7F;
        // Bytes 2 and 3 hold the address in units of 8, low byte first: 0x40, 0x01 give 0x0140 * 8
        // = 0x0A00.
        const auto addr = static_cast<uint16_t>(((e[3] << 8) | e[2]) * 8U);
        if (all)
        {
            if (auto* info = areaWithId(areas, id))
            {
                // areaWithId has just found this id in the same map, so nameOfId cannot return
                // null here.
                info->baseAddr = verifyAndAdjustFuncAreaAddr(
                    space, addr, *nameOfId(areas, id), id, note);
            }
            if (e[0] & lastEntry)
            {
                return true;
            }
            continue;
        }
        // Compared before the flag is looked at, so an area in the last entry is found too.
        if (id == wanted)
        {
            return verifyAndAdjustFuncAreaAddr(space, addr, name, id, note) !=
                   0;
        }
        // 0xFF has the last-entry bit set as well, so it must be tested before the flag to get its
        // own message.
        if (e[0] == 0xFF)
        {
            note(level::error,
                 "Error in Functional Area pointer: read value of 0xFF");
            return false;
        }
        if (e[0] & lastEntry)
        {
            note(level::error, "Failed to get the base address for " + name);
            return false;
        }
    }
    note(level::error, "Functional pointer table runs past the end of the "
                       "register space");
    return false;
}

} // namespace

void initFuncAreaMap(FuncAreaMap& areas)
{
    static constexpr std::pair<const char*, int32_t> table[] = {
        {"GLOBAL_INFO", 0x11},       {"SIGOUT", 0x13},
        {"REMOTE_UPDATE", 0x1A},     {"TOOLS_NVM", 0x1B},
        {"DIRECT_IO", 0x1E},         {"POWER_SEQUENCER", 0x1F},
        {"ANALOG_COMPARATOR", 0x26}, {"QZ700", 0x28},
        {"GPU_CONFIG", 0x4A},
    };
    for (const auto& [name, id] : table)
    {
        // Builds the entry in place, as the atomic member makes it neither copyable nor movable. A
        // repeated call leaves existing entries and their addresses as they are.
        areas.try_emplace(name, id);
    }
}

bool discoverFuncAreas(RegisterSpace& space, const Password& unlock,
                       const std::string& name, FuncAreaMap& areas,
                       const Note& note)
{
    auto record = findOemRecord(space, note);
    if (!record)
    {
        return false;
    }
    auto block = readBlockPointer(space, *record, note);
    if (!block || !unlockRegisters(space, *block, unlock, note))
    {
        return false;
    }
    // The sum is made in 32 bits: a block at 0xFFF0 gives 0x1000B, which the walk refuses as past
    // the end instead of wrapping to 0x000B.
    return walkPointerTable(space, uint32_t{*block} + pointerTableOffset, name,
                            areas, note);
}

// Table addresses are multiples of 8, so the eight tries cover the gap up to the next possible
// one. With id 0x1F and addr 0x0A00, a match at the fourth byte returns 0x0A03. A failed read ends
// the search at once.
uint16_t verifyAndAdjustFuncAreaAddr(RegisterSpace& space, uint16_t addr,
                                     const std::string& name, uint8_t id,
                                     const Note& note)
{
    for (uint16_t i = 0; i < 8; ++i)
    {
        const auto at = static_cast<uint16_t>(addr + i);
        uint8_t value = 0;
        if (!space.readByte(at, value))
        {
            note(level::error,
                 "Error reading Functional Pointer(I2C operation error)");
            return 0;
        }
        if (value == id)
        {
            if (i > 0)
            {
                note(level::info, "A feasible functional area address for " +
                                      name + " has been found at 0x" +
                                      hex(at, 4));
            }
            return at;
        }
        if (i == 0)
        {
            note(level::info, "Functional Area address not found for " + name +
                                  " using header. Searching subsequent "
                                  "address.");
        }
    }
    note(level::error, "Unable to find Functional Area: " + name);
    return 0;
}

std::string describeFuncAreas(const FuncAreaMap& areas)
{
    std::string text = "RM FuncArea: ";
    for (const auto& [name, info] : areas)
    {
        // Each address is loaded whole, but a discovery running meanwhile can change later ones
        // before they are printed.
        text += name + "=0x" + hex(info.baseAddr.load(), 4) + " ";
    }
    return text;
}

} // namespace fusewarden
