/*
 * Checks how busdock settles on its own I2C address: from a FRU image, from the cached discovery
 * state or from an option. The FRU cases build an image in memory, damage it where needed, write
 * it to a temporary file and pass the open descriptor to AddressFromFru. The OwnAddress tests
 * drive ChooseOwnAddress and read the outcome from the EndpointContext. Captured log lines tell
 * apart the many cases that end in the same address 0x57. Tests that rewrite the real state file
 * run only where UBB_IN_BOARD_ENV is set.
 */
#include "atomic_file.hpp"
#include "discovery_state.hpp"
#include "endpoint_fixture.hpp"
#include "own_address.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace busdock
{
namespace
{

using testing::LogCapture;

// A file with the given bytes, removed at the end of the test.
class TempFile
{
  public:
    // mkstemp writes the unique suffix into name, so name must be a writable array and is copied
    // to path only afterwards. The descriptor is closed because the tests reopen the file by its
    // path.
    explicit TempFile(const std::vector<uint8_t>& bytes)
    {
        char name[] = "/tmp/busdock-test.XXXXXX";
        int fd = mkstemp(name);
        EXPECT_EQ(write(fd, bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
        close(fd);
        path = name;
    }
    ~TempFile()
    {
        unlink(path.c_str());
    }
    std::string path;
};

// Sets the last byte of the range so that the whole range sums to 0 modulo 256. The header made by
// fru() sums to 0x01 + 0x01 = 0x02, so its checksum becomes 0xFE. length must be at least 1, or
// the byte before the range would be written.
void fixChecksum(std::vector<uint8_t>& bytes, size_t from, size_t length)
{
    uint8_t sum = 0;
    for (size_t i = from; i < from + length - 1; ++i)
    {
        sum = static_cast<uint8_t>(sum + bytes[i]);
    }
    bytes[from + length - 1] = static_cast<uint8_t>(-sum);
}

// A FRU image: common header, then a board area of areaBlocks * 8 bytes
// at offset 8 whose manufacturer field is typeLength and name.
std::vector<uint8_t> fru(uint8_t typeLength, std::vector<uint8_t> name,
                         uint8_t areaBlocks = 2)
{
    // Two blocks are allocated even when areaBlocks is 0 or 1, so the name has room and the file
    // is not cut short; the length byte alone then makes the area too small.
    std::vector<uint8_t> bytes(8 + std::max<size_t>(areaBlocks, 2) * 8, 0);
    bytes[0] = 0x01;
    bytes[3] = 0x01; // board area at 8
    fixChecksum(bytes, 0, 8);
    auto* area = &bytes[8];
    area[0] = 0x01;
    area[1] = areaBlocks;
    area[6] = typeLength;
    for (size_t i = 0; i < name.size() && 7 + i < bytes.size() - 8; ++i)
    {
        area[7 + i] = name[i];
    }
    // Comes after the name is stored, since the sum covers it. With one block the checksum lands
    // on area[7], where the name starts. With none, fixChecksum would write to bytes[7], the
    // header's own checksum.
    if (areaBlocks > 0)
    {
        fixChecksum(bytes, 8, areaBlocks * 8);
    }
    return bytes;
}

// Manufacturer bytes that lead to address 0x67 when the type/length byte is 0x83: type 2 in its
// top two bits, length 3 in the low six.
const std::vector<uint8_t> tarq{0x74, 0x28, 0xC7};

struct FruCase
{
    const char* name;
    std::vector<uint8_t> image;
    uint8_t address;
    const char* message;
};

class FruCheck : public ::testing::TestWithParam<FruCase>
{
  protected:
    // Built anew with the fixture for each case, so a message found here comes from that case's
    // image.
    LogCapture log;
};

TEST_P(FruCheck, ChoosesTheAddress)
{
    const auto& c = GetParam();
    TempFile file(c.image);
    int fd = open(file.path.c_str(), O_RDONLY);
    EXPECT_EQ(AddressFromFru(fd), c.address);
    close(fd);
    EXPECT_TRUE(log.contains(c.message)) << c.message;
}

// Flips bit 0 of one byte and leaves the checksums stale. At index 0 of a fru() image 0x01 becomes
// 0x00, the first seven bytes sum to 0x01, and the calculated 0xff no longer equals the stored
// 0xfe.
std::vector<uint8_t> corrupt(std::vector<uint8_t> bytes, size_t at)
{
    bytes[at] ^= 0x01;
    return bytes;
}

// Of a fru() image, 5 bytes end inside the 8-byte header, while 14 keep the header whole and leave
// 6 bytes of the area.
std::vector<uint8_t> truncated(std::vector<uint8_t> bytes, size_t size)
{
    bytes.resize(size);
    return bytes;
}

// A 256-byte board area whose manufacturer is TARQ: read in full (its
// checksum covers all of it).
std::vector<uint8_t> largeArea()
{
    return fru(0x83, tarq, 32);
}

// Index 9 + 6 = 15 is the first manufacturer byte, so the header still passes and the area
// checksum is what fails. 0xC4 splits into type 3 and length 4, 0x82 into type 2 and length 2.
INSTANTIATE_TEST_SUITE_P(
    Images, FruCheck,
    ::testing::Values(
        FruCase{"Tarq", fru(0x83, tarq), 0x67,
                "Found Board Manufacturer TARQ in FRU. Set I2C address to "
                "0x67"},
        FruCase{"LargeArea", largeArea(), 0x67, "Found Board Manufacturer"},
        FruCase{"TarqInEightBitAscii", fru(0xC4, {'T', 'A', 'R', 'Q'}), 0x57,
                "Type code of Board Manufacturer (0x03) is not 6-bit ASCII "
                "packed"},
        FruCase{"OtherMaker", fru(0x83, {0x11, 0x22, 0x33}), 0x57,
                "Set I2C address to default address 0x57"},
        FruCase{"WrongLength", fru(0x82, {0x74, 0x28}), 0x57,
                "Length of Board Manufacturer (2) is not 3 bytes"},
        FruCase{"HeaderChecksum", corrupt(fru(0x83, tarq), 0), 0x57,
                "Calculated checksum (0xff) and Common Header checksum "
                "(0xfe) are not the same"},
        FruCase{"AreaChecksum", corrupt(fru(0x83, tarq), 9 + 6), 0x57,
                "Board Info Area checksum"},
        FruCase{"ShortHeader", truncated(fru(0x83, tarq), 5), 0x57,
                "Failed to read FRU Common Header"},
        FruCase{"AreaCutOff", truncated(fru(0x83, tarq), 14), 0x57,
                "Failed to read Board Info Area"},
        FruCase{"AreaOfLengthZero", fru(0x83, tarq, 0), 0x57,
                "has no Board Manufacturer"},
        FruCase{"AreaTooShortForTheName", fru(0x83, tarq, 1), 0x57,
                "Board Info Area of 8 bytes is too short for the Board "
                "Manufacturer"}),
    [](const auto& info) { return info.param.name; });

TEST(ReadEeprom, ReportsShortReads)
{
    LogCapture log;
    TempFile file({1, 2, 3});
    int fd = open(file.path.c_str(), O_RDONLY);
    uint8_t buffer[8];
    // Offset 1 of {1, 2, 3} starts at the value 2. The second read wants 4 bytes from offset 2,
    // where one is left, hence "return 1" in the log.
    EXPECT_TRUE(ReadEeprom(fd, 1, buffer, 2));
    EXPECT_EQ(buffer[0], 2);
    EXPECT_FALSE(ReadEeprom(fd, 2, buffer, 4));
    EXPECT_TRUE(log.contains("Failed to read 4 bytes from EEPROM return 1"));
    close(fd);
}

TEST(DiscoveryStateFile, RoundTripsAndRejectsShortFiles)
{
    LogCapture log;
    TempFile file({0x10, 0x08, 0x57});
    EXPECT_FALSE(ReadDiscoveryState(file.path));
    EXPECT_TRUE(log.contains("Wrong size of read data. Expected 4, read 3"));

    // The four bytes stand in the order bus owner address, bus owner EID, own address, own EID;
    // the distinct values would show a swap.
    ASSERT_TRUE(WriteDiscoveryState(file.path, {0x10, 0x08, 0x57, 0x1D}));
    auto state = ReadDiscoveryState(file.path);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->busOwnerAddress, 0x10);
    EXPECT_EQ(state->busOwnerEid, 0x08);
    EXPECT_EQ(state->ownAddress, 0x57);
    EXPECT_EQ(state->ownEid, 0x1D);

    EXPECT_FALSE(ReadDiscoveryState("/nonexistent/state"));
    EXPECT_TRUE(log.contains("Failed to open cached MCTP discovery state file "
                             "/nonexistent/state"));
}

class OwnAddress : public ::testing::Test
{
  protected:
    OwnAddress()
    {
        // Starts each test without a cached state, but only in the board environment, where
        // /var/lib is private; elsewhere the file is left alone.
        if (std::getenv("UBB_IN_BOARD_ENV") != nullptr)
        {
            unlink(discoveryStatePath);
        }
    }
    LogCapture log;
    EndpointContext ctx;
};

TEST_F(OwnAddress, OptionDecidesOnOtherBuses)
{
    ctx.bus = 15;
    ChooseOwnAddress(ctx, true, 0x30);
    EXPECT_EQ(ctx.ownAddress, 0x30);
    EXPECT_TRUE(log.contains("I2C address is 0x30"));
    EXPECT_FALSE(log.contains("Cached"));
}

TEST_F(OwnAddress, WithoutOptionOrFruTheDefaultIsUsed)
{
    // With a FRU EEPROM present the address would depend on its contents, so the default could not
    // be expected.
    if (access(fruEepromPath, F_OK) == 0)
    {
        GTEST_SKIP() << "a FRU EEPROM is present";
    }
    ctx.bus = 15;
    ChooseOwnAddress(ctx, false, 0);
    EXPECT_EQ(ctx.ownAddress, defaultOwnAddress);
    EXPECT_TRUE(log.contains("I2C address is not assigned. Check FRU"));
    EXPECT_TRUE(
        log.contains("Can't read FRU from " + std::string(fruEepromPath)));
}

TEST_F(OwnAddress, Bus1ResumesFromTheStateFileAndIgnoresTheOption)
{
    if (std::getenv("UBB_IN_BOARD_ENV") == nullptr)
    {
        GTEST_SKIP() << "needs the board environment's private /var/lib";
    }
    ctx.bus = 1;
    ASSERT_TRUE(
        WriteDiscoveryState(discoveryStatePath, {0x10, 0x08, 0x42, 0x1D}));
    ChooseOwnAddress(ctx, true, 0x30);
    EXPECT_EQ(ctx.ownAddress, 0x42);
    EXPECT_EQ(ctx.ownEid, 0x1D);
    EXPECT_EQ(ctx.busOwnerAddress, 0x10);
    EXPECT_EQ(ctx.busOwnerEid, 0x08);
    EXPECT_TRUE(log.contains("SMC is resumed to discovered state"));

    // Own EID 0: the addresses hold, not discovered.
    log.clear();
    ASSERT_TRUE(
        WriteDiscoveryState(discoveryStatePath, {0x10, 0x08, 0x42, 0x00}));
    // The state file is valid but holds own EID 0: its addresses still win over the option 0x30,
    // and only the resume line is missing.
    ChooseOwnAddress(ctx, true, 0x30);
    EXPECT_EQ(ctx.ownAddress, 0x42);
    EXPECT_EQ(ctx.ownEid, 0);
    EXPECT_FALSE(log.contains("SMC is resumed to discovered state"));

    // A short file: back to the FRU check, nothing known of the owner.
    ASSERT_TRUE(common::writeFileAtomic(discoveryStatePath, "abc") == 0);
    // ctx still holds the values of the earlier calls, so the zeros below show that they are
    // cleared. The own address is only compared with the option, since a FRU on the machine may
    // decide it.
    ChooseOwnAddress(ctx, true, 0x30);
    EXPECT_NE(ctx.ownAddress, 0x30);
    EXPECT_EQ(ctx.busOwnerAddress, noAddress);
    EXPECT_EQ(ctx.busOwnerEid, 0);
    EXPECT_EQ(ctx.ownEid, 0);
    unlink(discoveryStatePath);
}

// A write of the state killed before its rename left its temporary beside
// the file; busdock's next start on bus 1 removes it and nothing else of
// /var/lib, a folder of many programs.
TEST_F(OwnAddress, Bus1StartRemovesTheTemporaryOfAKilledWrite)
{
    if (std::getenv("UBB_IN_BOARD_ENV") == nullptr)
    {
        GTEST_SKIP() << "needs the board environment's private /var/lib";
    }
    // Shares the state file's full name as its prefix; the other file has a similar suffix in the
    // same folder and must survive.
    const std::string left = std::string(discoveryStatePath) + ".tmp4021";
    const std::string other = "/var/lib/other-program.tmp17";
    std::ofstream(left) << "half";
    std::ofstream(other) << "not ours";
    ASSERT_TRUE(
        WriteDiscoveryState(discoveryStatePath, {0x10, 0x08, 0x42, 0x1D}));
    ctx.bus = 1;
    ChooseOwnAddress(ctx, true, 0x30);
    EXPECT_EQ(ctx.ownAddress, 0x42);
    EXPECT_FALSE(std::filesystem::exists(left));
    EXPECT_TRUE(std::filesystem::exists(other));
    unlink(other.c_str());
    unlink(discoveryStatePath);
}

} // namespace
} // namespace busdock
