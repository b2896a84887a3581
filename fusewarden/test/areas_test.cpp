/*
 * Runs the discovery of functional areas against a register space held in memory. Rm lays out a
 * complete, valid device; each test changes a few bytes or makes one read fail, calls discover,
 * and then compares the area map and the log lines that the callback collected. The byte layout in
 * the constructor is what all the offsets in the later tests are reckoned from, so a change there
 * shifts them too.
 */
#include "areas.hpp"
#include "memory_space.hpp"

#include <functional>
#include <map>

#include <gtest/gtest.h>

namespace fusewarden
{
namespace
{

using testing::MemorySpace;

const Password unlockPw{'Q', 'w', '3', '+', 'Z', 'p', '9', '&'};

struct Line
{
    unsigned level;
    std::string text;
};

// A well-formed RM: FRU header -> one 0xC0 record at 8 -> register block at
// 0x0A00 (unlocked) -> a table listing all nine areas, each exactly at the
// address given.
struct Rm
{
    static constexpr uint16_t block = 0x0A00;
    // The table starts at 0x0A1B and takes 4 bytes for each area.
    static constexpr uint16_t table = block + 27;
    MemorySpace space;
    std::vector<Line> lines;
    FuncAreaMap areas;

    // name -> address of the area as listed in the table.
    std::map<std::string, uint16_t> listed = {
        {"GLOBAL_INFO", 0x1000},
        {"SIGOUT", 0x1100},
        {"REMOTE_UPDATE", 0x0A08 + 0x100},
        {"TOOLS_NVM", 0x0E00},
        {"DIRECT_IO", 0x1200},
        {"POWER_SEQUENCER", 0x0C40},
        {"ANALOG_COMPARATOR", 0x1300},
        {"QZ700", 0x1400},
        {"GPU_CONFIG", 0x1500},
    };

    Rm()
    {
        initFuncAreaMap(areas);
        // Offset 5 counts in units of 8 bytes, so 1 places the first record at 8.
        space.put(5, {0x01});
        // The second byte carries the end-of-list bit 0x80, and 20 is the length of the data after
        // the 5-byte header.
        space.put(8, {0xC0, 0x82, 20, 0, 0});
        // The register pointer lies 14 bytes into the record (8 + 14 = 22), low byte first.
        space.put(22, {block & 0xFF, block >> 8});
        // A status of 1 ten bytes into the block means the unlock was accepted; 0 is the refused
        // case further down.
        space.put(block + 10, {1});
        uint16_t entry = table;
        size_t i = 0;
        for (const auto& [name, addr] : listed)
        {
            const uint8_t id = static_cast<uint8_t>(areas.at(name).areaId);
            const bool last = ++i == listed.size();
            // The table stores addresses in units of 8, so every listed address must be a multiple
            // of 8: 0x0B08 / 8 = 0x161, stored as 0x61, 0x01.
            const unsigned units = addr / 8;
            space.put(entry, {static_cast<uint8_t>(id | (last ? 0x80 : 0)), 0,
                              static_cast<uint8_t>(units & 0xFF),
                              static_cast<uint8_t>(units >> 8)});
            // Discovery confirms an area by finding its id at the address, so the id has to be
            // there too.
            space.put(addr, {id});
            entry += 4;
        }
    }

    bool discover(const std::string& name = allAreas)
    {
        return discoverFuncAreas(space, unlockPw, name, areas,
                                 [this](unsigned l, const std::string& t) {
                                     lines.push_back({l, t});
                                 });
    }

    uint16_t addr(const std::string& name) const
    {
        return areas.at(name).baseAddr;
    }

    bool logged(const std::string& text) const
    {
        for (const auto& l : lines)
        {
            if (l.text == text)
            {
                return true;
            }
        }
        return false;
    }

    std::vector<std::string> errors() const
    {
        std::vector<std::string> out;
        for (const auto& l : lines)
        {
            if (l.level == level::error)
            {
                out.push_back(l.text);
            }
        }
        return out;
    }
};

TEST(Discovery, FindsEveryListedAreaOfAWellFormedRm)
{
    Rm rm;
    rm.discover();
    for (const auto& [name, addr] : rm.listed)
    {
        EXPECT_EQ(rm.addr(name), addr) << name;
    }
    EXPECT_TRUE(rm.errors().empty());
    // The unlock password went to P + 2, as is.
    ASSERT_FALSE(rm.space.writes.empty());
    EXPECT_EQ(rm.space.writes[0].first, Rm::block + 2);
    EXPECT_EQ(rm.space.writes[0].second,
              std::vector<uint8_t>(unlockPw.begin(), unlockPw.end()));
    // rfind with position 0 can match only at the start, so this checks how the description begins
    // and ignores the rest.
    EXPECT_EQ(describeFuncAreas(rm.areas).rfind("RM FuncArea: "
                                                "ANALOG_COMPARATOR=0x1300 ",
                                                0),
              0U);
}

TEST(Discovery, AcceptsTheIdUpToSevenBytesAboveTheListedAddress)
{
    Rm rm;
    // Moves the id from 0x0B08 to 0x0B0B, three bytes up, so the search has to go past the listed
    // address.
    rm.space.put(0x0B08, {0x00, 0x00, 0x00, 0x1A});
    rm.discover();
    EXPECT_EQ(rm.addr("REMOTE_UPDATE"), 0x0B0B);
    EXPECT_TRUE(rm.logged("Functional Area address not found for "
                          "REMOTE_UPDATE using header. Searching subsequent "
                          "address."));
    EXPECT_TRUE(rm.logged("A feasible functional area address for "
                          "REMOTE_UPDATE has been found at 0x0b0b"));
}

// A broken FRU or register block: discovery fails with one error line and
// leaves the map as it was.
struct BrokenCase
{
    const char* situation;
    std::function<void(Rm&)> arrange;
    const char* error;
};

TEST(Discovery, FailsCleanlyOnABrokenFruOrBlock)
{
    const BrokenCase cases[] = {
        {"header unreadable", [](Rm& rm) { rm.space.failReadAt = 5; },
         "Error reading Multirecord Area Starting Offset (RM_I2C_ADDR 0x05)"},
        {"no MultiRecord area", [](Rm& rm) { rm.space.put(5, {0}); },
         "FRU doesn't contain MultiRecord Area"},
        {"blank FRU", [](Rm& rm) { rm.space.put(5, {0xFF}); },
         "FRU doesn't seem valid (read back 0xFF)"},
        {"list ends without 0xC0",
         [](Rm& rm) {
             rm.space.put(8, {0x01, 0x82, 20});
         },
         "MultiRecord 0xC0 not found"},
        {"truncated list: next header unreadable",
         [](Rm& rm) {
             // The next header is at 8 + 5 + 20 = 33. MemorySpace fails a read only when it starts
             // exactly at failReadAt.
             rm.space.put(8, {0x01, 0x02, 20});
             rm.space.failReadAt = 33;
         },
         "Error reading Multirecord Area Starting Offset (RM_I2C_ADDR 0x05)"},
        {"endless list without end flag",
         [](Rm& rm) {
             // Zero-length records follow each other every 5 bytes without 0x80 in the second
             // byte, so only the bound on the space can stop the walk.
             for (unsigned r = 8; r + 5 <= 0x10000; r += 5)
             {
                 rm.space.bytes[r] = 0x02;
                 rm.space.bytes[r + 1] = 0x00;
                 rm.space.bytes[r + 2] = 0x00;
             }
         },
         "MultiRecord list runs past the end of the FRU space"},
        {"pointer unreadable", [](Rm& rm) { rm.space.failReadAt = 22; },
         "Error reading the RM register pointer of MultiRecord 0xC0"},
        {"pointer 0",
         [](Rm& rm) {
             rm.space.put(22, {0, 0});
         },
         "MultiRecord 0xC0 not found"},
        {"unlock refused", [](Rm& rm) { rm.space.put(Rm::block + 10, {0}); },
         "Error unlocking Zalvo Registers"},
        {"unlock status unreadable",
         [](Rm& rm) { rm.space.failReadAt = Rm::block + 10; },
         "Error unlocking Zalvo Registers"},
        {"table entry unreadable",
         [](Rm& rm) { rm.space.failReadAt = Rm::table; },
         "Error reading Functional Pointer"},
    };
    for (const auto& c : cases)
    {
        Rm rm;
        // A nonzero address set beforehand shows that a failed discovery neither clears nor
        // overwrites the map.
        rm.areas.at("QZ700").baseAddr = 0x4242;
        c.arrange(rm);
        EXPECT_FALSE(rm.discover()) << c.situation;
        auto errors = rm.errors();
        ASSERT_EQ(errors.size(), 1U) << c.situation;
        if (c.error != nullptr)
        {
            EXPECT_EQ(errors[0], c.error) << c.situation;
        }
        EXPECT_EQ(rm.addr("QZ700"), 0x4242) << c.situation;
        EXPECT_EQ(rm.addr("REMOTE_UPDATE"), 0) << c.situation;
    }
}

TEST(Discovery, WalksPastOtherRecordsToTheOemRecord)
{
    Rm rm;
    // A length of 10 puts the next header at 8 + 5 + 10 = 23; that record's pointer is then at 23
    // + 14 = 37 and reads 0x0B00.
    rm.space.put(8, {0x01, 0x02, 10, 0, 0});
    rm.space.put(23, {0xC0, 0x82, 20, 0, 0});
    rm.space.put(37, {0x00, 0x0B});
    rm.space.put(0x0B00 + 10, {1});
    // Same table, moved to the new block.
    std::copy_n(rm.space.bytes.begin() + Rm::table, 36,
                rm.space.bytes.begin() + 0x0B00 + 27);
    // MemorySpace records writes without changing its bytes, so the password sent to 0x0B02
    // through 0x0B09 does not wipe the REMOTE_UPDATE id at 0x0B08.
    rm.discover();
    EXPECT_EQ(rm.addr("TOOLS_NVM"), 0x0E00);
    EXPECT_TRUE(rm.errors().empty());
}

TEST(Discovery, TableWalkRules)
{
    {
        SCOPED_TRACE("unknown ids skipped, 0xFF ends the walk silently");
        Rm rm;
        rm.space.put(Rm::table, {0x7F, 0, 0x00, 0x02, 0xFF, 0, 0, 0});
        // 0x0280 * 8 is 0x1400, where the constructor put the QZ700 id, so a walk that went on
        // past 0xFF would find a matching address.
        rm.space.put(Rm::table + 8, {0x28, 0, 0x80, 0x02}); // not reached
        rm.areas.at("SIGOUT").baseAddr = 0x4444;
        rm.discover();
        EXPECT_TRUE(rm.errors().empty());
        EXPECT_EQ(rm.addr("QZ700"), 0);
        EXPECT_EQ(rm.addr("SIGOUT"), 0x4444); // not listed: kept
    }
    {
        SCOPED_TRACE("a failed verification wipes an address found before");
        Rm rm;
        rm.discover();
        // All eight bytes from 0x1400 are now 0, so neither the listed address nor the seven after
        // it hold the id.
        rm.space.put(0x1400, {0});
        rm.discover();
        EXPECT_EQ(rm.addr("QZ700"), 0);
        EXPECT_TRUE(rm.logged("Unable to find Functional Area: QZ700"));
    }
    {
        SCOPED_TRACE("a table without its last flag stops at 64 KiB");
        Rm rm;
        // Entries run from 0x0A1B to 0xFFFB and none has 0x80 in its id, so only the end of the
        // space stops the walk.
        for (unsigned t = Rm::table; t + 4 <= 0x10000; t += 4)
        {
            rm.space.put(static_cast<uint16_t>(t), {0x05, 0, 0, 0});
        }
        EXPECT_FALSE(rm.discover());
        EXPECT_EQ(rm.errors(),
                  std::vector<std::string>{"Functional pointer table runs "
                                           "past the end of the register "
                                           "space"});
    }
}

// With a single name, the return value tells whether the area was found, while baseAddr in the map
// stays 0.
TEST(Discovery, SingleAreaLookupDoesNotStore)
{
    Rm found;
    EXPECT_TRUE(found.discover("POWER_SEQUENCER"));
    EXPECT_EQ(found.addr("POWER_SEQUENCER"), 0);

    Rm unknown;
    EXPECT_FALSE(unknown.discover("NO_SUCH_AREA"));
    EXPECT_TRUE(unknown.logged("Failed to get the base address for "
                               "NO_SUCH_AREA"));

    Rm unlisted;
    // The 0x80 flag on the first entry ends the table there, hiding the eight entries that the
    // constructor wrote after it.
    unlisted.space.put(Rm::table, {0x11 | 0x80, 0, 0x00, 0x02});
    EXPECT_FALSE(unlisted.discover("QZ700"));
    EXPECT_TRUE(unlisted.logged("Failed to get the base address for QZ700"));

    Rm blank;
    blank.space.put(Rm::table, {0xFF, 0xFF, 0xFF, 0xFF});
    EXPECT_FALSE(blank.discover("QZ700"));
    EXPECT_TRUE(blank.logged("Error in Functional Area pointer: read value "
                             "of 0xFF"));
}

} // namespace
} // namespace fusewarden
