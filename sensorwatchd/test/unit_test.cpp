// Pure logic of the OAM readings and the register decoding.

#include "hardware_utils.hpp"
#include "i2c_device.hpp"
#include "oam_readings.hpp"
#include "reading_store.hpp"
#include "zalvolib.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <optional>
#include <type_traits>

namespace sensorwatchd
{
namespace
{

TEST(SmbusPec, KnownCodes)
{
    // The SMBus PEC is a CRC-8 with polynomial 0x07 and a zero start value. The nine ASCII digits
    // are the customary check input for a CRC and 0xF4 is the known answer for this variant, so
    // the expectation does not depend on the code under test.
    const uint8_t writeHeader[] = {0x80, 0x00};
    EXPECT_EQ(0xB6, smbusPec(writeHeader, 2));
    const char* digits = "123456789";
    EXPECT_EQ(0xF4, smbusPec(reinterpret_cast<const uint8_t*>(digits), 9));
}

TEST(Linear11, Examples)
{
    struct Case
    {
        uint8_t bytes[2];
        double value;
    };
    // The low byte comes first. {0xFF, 0xD3} is the word 0xD3FF: the top five bits, 11010, are
    // exponent -6, the low eleven are 1023, and 1023 / 64 = 15.984375. Both fields are signed, so
    // 0x07FF is -1 and not 2047.
    const Case cases[] = {
        {{0x08, 0xE8}, 1.0},
        {{0xFF, 0xD3}, 15.984375},
        {{0xFF, 0x07}, -1.0},
        {{0x19, 0x00}, 25.0},
        {{0x01, 0x80}, 1.0 / 65536},  // exponent 0b10000
        {{0x00, 0x04}, -1024.0},      // mantissa 0x400
    };
    for (const Case& c : cases)
    {
        // Unary plus promotes the byte to int; a bare uint8_t would be streamed as a character.
        EXPECT_DOUBLE_EQ(c.value, decodeLinear11(c.bytes))
            << std::hex << +c.bytes[0] << " " << +c.bytes[1];
    }
}

TEST(SignExtend, Widths)
{
    EXPECT_EQ(-1, signExtend(0x1F, 5));
    EXPECT_EQ(-16, signExtend(0x10, 5));
    EXPECT_EQ(15, signExtend(0x0F, 5));
    EXPECT_EQ(-1024, signExtend(0x400, 11));
    // At full width there are no upper bits to fill, so the bit pattern has to come through
    // unchanged.
    EXPECT_EQ(static_cast<int32_t>(0x80000000U), signExtend(0x80000000U, 32));
}

TEST(I2cFailureRecord, StatusSelectsTheFlag)
{
    struct Case
    {
        int status;
        bool open, write, read, unexpected, filled;
    };
    // Codes 1 and 2 share the open flag, while 0 and 3 must leave the record at its defaults, with
    // an empty message.
    const Case cases[] = {
        {1, true, false, false, false, true},
        {2, true, false, false, false, true},
        {3, false, false, false, false, false},
        {4, false, true, false, false, true},
        {5, false, false, true, false, true},
        {6, false, false, false, true, true},
        {0, false, false, false, false, false},
    };
    uint8_t buffer[2] = {};
    for (const Case& c : cases)
    {
        // A new record per row keeps a flag set by one status from hiding a missing flag in the
        // next.
        I2CLogData record;
        fillI2CLogData(c.status, &record, "Vorel Monitor: x", 4, 0x12, 0xD2, 0,
                       nullptr, 2, buffer, 0);
        EXPECT_EQ(c.open, record.openFailed) << c.status;
        EXPECT_EQ(c.write, record.writeFailed) << c.status;
        EXPECT_EQ(c.read, record.readFailed) << c.status;
        EXPECT_EQ(c.unexpected, record.unexpectedData) << c.status;
        EXPECT_EQ(c.filled, !record.message.empty()) << c.status;
        EXPECT_EQ(c.filled ? 0x12 : 0, record.slaveAddress) << c.status;
    }
}

TEST(GpuPowerFromEnergy, ValidAndInvalidSamples)
{
    struct Case
    {
        uint64_t e0, t0, e1, t1;
        std::optional<int32_t> power;
    };
    // Power is the energy difference over the elapsed nanoseconds scaled to seconds: 150 in 0.5 s
    // gives 300. A sample pair whose time stands still or runs back, or whose counter falls, has
    // no power at all, which differs from a power of 0.
    const Case cases[] = {
        {1000, 1'000'000'000, 1300, 2'000'000'000, 300},
        {0, 0, 150, 500'000'000, 300},
        {1000, 5, 1000, 5, std::nullopt},          // no time passed
        {1000, 5, 2000, 5, std::nullopt},
        {5000, 10, 100, 20, std::nullopt},         // OAM reset
        {1000, 2'000'000'000, 1300, 1'000'000'000, std::nullopt}, // clock back
        {0, 0, UINT64_MAX, 1, INT32_MAX},          // saturates
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.power, powerFromEnergy(c.e0, c.t0, c.e1, c.t1))
            << c.e0 << " " << c.t0 << " " << c.e1 << " " << c.t1;
    }
}

TEST(UbbPower, SumsInSixtyFourBitsClamped)
{
    const int32_t gpus[] = {300, 300, 300, 300, 300, 300, 300, 300};
    EXPECT_EQ(3400, sumPower(1000, gpus, 8));
    // Two INT32_MAX values plus 1006 overflow 32 bits, so the sum has to be clamped after the
    // addition and not wrap to a negative figure.
    const int32_t large[] = {INT32_MAX, INT32_MAX, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(INT32_MAX, sumPower(1000, large, 8));
}

TEST(ReadingStore, InitialValues)
{
    const ReadingStore store;
    EXPECT_EQ(-1, store.ubbPower);
    EXPECT_EQ(-1, store.gpuPower[7]);
    EXPECT_EQ(-1, store.hbmTemp[0]);
    EXPECT_EQ(115, store.hbmSlowdownTemp[3]);
    EXPECT_DOUBLE_EQ(115.0, store.hbmWarningHigh[3]);
    EXPECT_EQ(65535, store.consolidatedTemp[2]);
    EXPECT_EQ(0, store.oamVrTemp[17][7]);
    EXPECT_DOUBLE_EQ(-1.0, store.oamVrCurrent[17][7]);
    EXPECT_DOUBLE_EQ(0.0, store.ubbVrTemp[9]);
    EXPECT_EQ(-1, store.statistics[7][7]);
    EXPECT_EQ(0xFF, store.oamPresentMask);
    EXPECT_FALSE(store.hostDriverUp[0]);
    // Subscripting yields a reference, so it is stripped before the atomic's compile-time property
    // can be named.
    EXPECT_TRUE(std::remove_reference_t<
                decltype(store.dieTemp[0])>::is_always_lock_free);
    EXPECT_TRUE(std::remove_reference_t<
                decltype(store.hbmWarningHigh[0])>::is_always_lock_free);
}

TEST(RetimerTemp, RangeAndNarrowing)
{
    // OAM 8, OAM -1 and selector 6 are out of range and answer -1 without indexing the store.
    EXPECT_EQ(-1, readRetimerTemp(8, 1));
    EXPECT_EQ(-1, readRetimerTemp(-1, 1));
    EXPECT_EQ(-1, readRetimerTemp(0, 6));
    // This writes the process-wide store and does not restore it. The reading is narrowed to 16
    // bits, so 70000 comes back as 70000 - 65536 = 4464, while -129 below fits and is unchanged.
    readingStore.oamVrTemp[railVdd18][2] = 70000;
    EXPECT_EQ(4464, readRetimerTemp(2, 3));
    readingStore.oamVrTemp[rail04HbmD][2] = -129;
    EXPECT_EQ(-129, readRetimerTemp(2, 5));
}

} // namespace
} // namespace sensorwatchd
