// The library's pure pieces: message-id completion, event-record texts,
// hex formatting and the record id of a SEL log line.

#include "zalvolib_internal.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

namespace
{

// A dot anywhere marks an id as already complete, even as its last or only character, so
// "TrailingDot." and "." must come back unchanged. Everything else gets the "OpenBMC.0.2.0."
// prefix, spaces included.
struct IdCase
{
    std::string id;
    std::string completed;
};

class MessageIdCompletion : public testing::TestWithParam<IdCase>
{};

TEST_P(MessageIdCompletion, PrefixOnlyWithoutDot)
{
    EXPECT_EQ(zalvolib::completeMessageId(GetParam().id), GetParam().completed);
}

INSTANTIATE_TEST_SUITE_P(
    Ids, MessageIdCompletion,
    testing::Values(IdCase{"SMCBoot", "OpenBMC.0.2.0.SMCBoot"},
                    IdCase{"VNICResetByPLDM", "OpenBMC.0.2.0.VNICResetByPLDM"},
                    IdCase{"ResourceEvent.1.2.1.ResourceSelfTestFailed",
                           "ResourceEvent.1.2.1.ResourceSelfTestFailed"},
                    IdCase{"TrailingDot.", "TrailingDot."}, IdCase{".", "."},
                    IdCase{"with space", "OpenBMC.0.2.0.with space"}));

// The records keep plain pointers to these bytes and are read long after i2cCases has returned, so
// the arrays need static storage rather than a place inside that function.
const uint8_t bytes123[] = {1, 2, 3};
const uint8_t byte10[] = {0x10};
const uint8_t ffZero[] = {0xFF, 0x00};
const uint8_t aZero[] = {0x0A, 0x00};

// Sets no failure flag and leaves lengths, buffers and mux channel at the defaults of I2CLogData;
// each case then adds only what it is about. NoFlagRefused uses the result as it is.
I2CLogData i2c(uint8_t bus, uint16_t address, uint16_t offset)
{
    I2CLogData d;
    d.bus = bus;
    d.slaveAddress = address;
    d.registerOffset = offset;
    d.message = "m";
    return d;
}

struct I2CCase
{
    std::string name;
    I2CLogData data;
    // The first text places the device and the second says what failed; nullopt means the record
    // must be refused.
    std::optional<zalvolib::EventTexts> texts;
};

class I2CTexts : public testing::TestWithParam<I2CCase>
{};

TEST_P(I2CTexts, ByFirstSetFlag)
{
    EXPECT_EQ(zalvolib::i2cTexts(GetParam().data), GetParam().texts);
}

std::vector<I2CCase> i2cCases()
{
    std::vector<I2CCase> cases;
    // d is taken by value, so the variable can be reused for the next case without changing those
    // already stored.
    auto add = [&cases](std::string name, I2CLogData d,
                        std::optional<zalvolib::EventTexts> t) {
        cases.push_back({std::move(name), std::move(d), std::move(t)});
    };
    const std::string bus3at4F = "I2C bus 3 at slave address 0x4F";

    // Two flags are set at once: the open failure must win, and the register offset is then left
    // out of the text.
    auto d = i2c(3, 0x4F, 0x10);
    d.openFailed = true;
    d.writeFailed = true;
    add("OpenWinsOverWrite", d, {{bus3at4F, "Open I2C device failure."}});

    // The mux channel is named on bus 2 only; the next case sets the same channel 5 on bus 3 and
    // expects no mention of it.
    d = i2c(2, 0x70, 0);
    d.muxChannel = 5;
    d.openFailed = true;
    add("MuxOnBus2", d,
        {{"I2C bus 2 at slave address 0x70 with mux 5",
          "Open I2C device failure."}});

    d = i2c(3, 0x4F, 0);
    d.muxChannel = 5;
    d.openFailed = true;
    add("NoMuxOffBus2", d, {{bus3at4F, "Open I2C device failure."}});

    // With a write length of 0 the whole "Write Buffer" part disappears, not just its bytes.
    d = i2c(3, 0x4F, 0x1234);
    d.writeFailed = true;
    add("WriteWithoutBytes", d,
        {{bus3at4F, "Write data failure. (Register Offset 0x1234)"}});

    // Numbers are upper-case hex without leading zeros: offset 0xABC, address 0x0, and byte 1 as
    // 0x1 rather than 0x01.
    d = i2c(0, 0, 0xABC);
    d.writeFailed = true;
    d.writeLength = 3;
    d.writeBuffer = bytes123;
    add("WriteBytesUpperHex", d,
        {{"I2C bus 0 at slave address 0x0",
          "Write data failure. (Register Offset 0xABC; Write Buffer: 0x1 "
          "0x2 0x3)"}});

    // A failed read lists the byte written before it, but not the read buffer, although a read
    // length and buffer are given.
    d = i2c(3, 0x4F, 0x10);
    d.readFailed = true;
    d.writeLength = 1;
    d.writeBuffer = byte10;
    d.readLength = 1;
    d.readBuffer = byte10;
    add("ReadWithWrittenByte", d,
        {{bus3at4F,
          "Read data failure. (Register Offset 0x10; Write Buffer: 0x10)"}});

    // A read failure whose read length is 0 yields no texts at all, unlike a write failure without
    // bytes.
    d = i2c(3, 0x4F, 0x10);
    d.readFailed = true;
    add("ReadWithoutLengthRefused", d, std::nullopt);

    d = i2c(3, 0x4F, 0x8);
    d.unexpectedData = true;
    d.readLength = 2;
    d.readBuffer = ffZero;
    add("UnexpectedData", d,
        {{bus3at4F, "Unexpected reading data. (Register Offset 0x8; Read "
                    "data length: 2; Read Buffer: 0xFF 0x0)"}});

    // aZero holds two bytes, but the read length of 1 limits the read list to 0xA, while the write
    // list shows both. The read length itself is printed in decimal.
    d = i2c(3, 0x4F, 0x8);
    d.unexpectedData = true;
    d.writeLength = 2;
    d.writeBuffer = aZero;
    d.readLength = 1;
    d.readBuffer = aZero;
    add("UnexpectedDataAfterWrite", d,
        {{bus3at4F, "Unexpected reading data. (Register Offset 0x8; Write "
                    "Buffer: 0xA 0x0; Read data length: 1; Read Buffer: "
                    "0xA)"}});

    d = i2c(3, 0x4F, 0x8);
    d.unexpectedData = true;
    add("UnexpectedWithoutLengthRefused", d, std::nullopt);

    add("NoFlagRefused", i2c(3, 0x4F, 0), std::nullopt);

    // A length without a buffer is a caller's fault; no bytes are invented.
    d = i2c(3, 0x4F, 0x1);
    d.writeFailed = true;
    d.writeLength = 4;
    add("LengthWithoutBuffer", d,
        {{bus3at4F, "Write data failure. (Register Offset 0x1; Write Buffer: "
                    ")"}});
    return cases;
}

// GoogleTest builds test names from these strings, so each must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Records, I2CTexts, testing::ValuesIn(i2cCases()),
                         [](const auto& info) { return info.param.name; });

struct SpiCase
{
    std::string name;
    // The cases fill these by position, in the order in which the flags are expected to win.
    bool comm, write, read, unexpected;
    std::optional<std::string> what;
};

class SpiTexts : public testing::TestWithParam<SpiCase>
{};

TEST_P(SpiTexts, ByFirstSetFlag)
{
    const auto& c = GetParam();
    SPILogData d;
    d.spiBus = "spi1";
    d.target = "UBB FPGA";
    d.message = "m";
    d.commFailed = c.comm;
    d.writeFailed = c.write;
    d.readFailed = c.read;
    d.unexpectedData = c.unexpected;
    auto texts = zalvolib::spiTexts(d);
    // A refused record has no texts to look into, so the test ends here; for the others
    // ASSERT_TRUE stops before an empty optional is dereferenced.
    if (!c.what)
    {
        EXPECT_FALSE(texts);
        return;
    }
    ASSERT_TRUE(texts);
    EXPECT_EQ(texts->first, "SPI bus spi1 flashing UBB FPGA");
    EXPECT_EQ(texts->second, *c.what);
}

// Comm sets all four flags and WriteBeforeRead two, which pins the precedence; the remaining cases
// set one flag or none.
INSTANTIATE_TEST_SUITE_P(
    Records, SpiTexts,
    testing::Values(
        SpiCase{"Comm", true, true, true, true, "Failed to communicate."},
        SpiCase{"WriteBeforeRead", false, true, true, false,
                "Write data failure."},
        SpiCase{"Read", false, false, true, false, "Read data failure."},
        SpiCase{"Unexpected", false, false, false, true,
                "Unexpected reading data."},
        SpiCase{"NoFlag", false, false, false, false, std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(HexText, UpperCaseWithoutFill)
{
    EXPECT_EQ(zalvolib::hex(0), "0");
    EXPECT_EQ(zalvolib::hex(0x4F), "4F");
    EXPECT_EQ(zalvolib::hex(0xFFFF), "FFFF");
    // The old content shows that toHexStr replaces its output instead of appending, also for an
    // empty list. Unlike hex, it writes two digits per byte, so 0x01 becomes "01".
    std::string out = "stale";
    toHexStr({0x01, 0xAB}, out);
    EXPECT_EQ(out, "01AB");
    toHexStr({}, out);
    EXPECT_EQ(out, "");
}

struct LineCase
{
    std::string name;
    std::string line;
    unsigned int id; // 0 when an error is expected
};

class SelLine : public testing::TestWithParam<LineCase>
{};

TEST_P(SelLine, RecordIdIsSecondField)
{
    const auto& c = GetParam();
    if (c.id == 0)
    {
        EXPECT_ANY_THROW(zalvolib::selRecordIdOfLine(c.line));
        return;
    }
    EXPECT_EQ(zalvolib::selRecordIdOfLine(c.line), c.id);
}

// Runs of spaces and commas count as one separator, so "t  ,, 7 ,x y" has the fields t, 7, x and
// y. A leading separator makes an empty first field, which puts 9 second in " 9 a b". With fewer
// than four fields the answer is 0xFFFF, even if the second is a number. 4294967295 is the largest
// id accepted, one more throws, and digits before other text are enough: "12abc" gives 12.
INSTANTIATE_TEST_SUITE_P(
    Lines, SelLine,
    testing::Values(LineCase{"Plain", "2024-01-01T00:00:00 41,2,0001,/path",
                             41},
                    LineCase{"RunsOfSeparators", "t  ,, 7 ,x y", 7},
                    LineCase{"LeadingSeparatorGivesEmptyFirst", " 9 a b", 9},
                    LineCase{"ThreeFields", "a 41 b", 0xFFFF},
                    LineCase{"Empty", "", 0xFFFF},
                    LineCase{"NotANumber", "a b c d", 0},
                    LineCase{"TooLargeFor32Bits", "a 4294967296 c d", 0},
                    LineCase{"Largest32Bit", "a 4294967295 c d", 4294967295U},
                    LineCase{"NumberPrefix", "a 12abc c d", 12}),
    [](const auto& info) { return info.param.name; });

// The table accepts whatever is thrown; this fixes the types, so that callers can tell text that
// is no number from one that is too large.
TEST(SelLine, ErrorsAreTheStoulErrors)
{
    EXPECT_THROW(zalvolib::selRecordIdOfLine("a b c d"), std::invalid_argument);
    EXPECT_THROW(zalvolib::selRecordIdOfLine("a 99999999999 c d"),
                 std::out_of_range);
}

} // namespace
