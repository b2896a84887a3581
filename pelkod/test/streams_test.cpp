// The protocol's value streams, the receive state machine and the
// instance registry, in process.

#include "classes/base.hpp"
#include "connection.hpp"
#include "debug_log.hpp"
#include "streams.hpp"

#include <numeric>
#include <vector>

#include <gtest/gtest.h>

namespace
{

using pelko::inputStream;
using pelko::outputStream;

// Checks the exact wire bytes of the streams and what they do once input runs short or a block
// cannot be added, then the request receiver and the instance registry. wire joins the used parts
// of the output blocks, so block boundaries show only where a test looks at blocks itself. The
// receiver tests place bytes at freeSpace before telling arrived how many came. The registry test
// expects fixed ids, so no other instance may be alive in the process while it runs.
std::vector<uint8_t> wire(const outputStream& out)
{
    std::vector<uint8_t> bytes;
    for (const auto* b : out.blocks())
    {
        bytes.insert(bytes.end(), b->data, b->data + b->used);
    }
    return bytes;
}

// One fixture serves several suites: TEST_F takes an alias such as InputStream as the suite name,
// so the suites are reported apart but share this SetUp.
class Quiet : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        pelko::verbosity = -1;
    }
};

using InputStream = Quiet;

TEST_F(InputStream, ShortReadsSetTheStickyErrorAndTakeNothing)
{
    const uint8_t bytes[3] = {1, 2, 3};
    inputStream in(bytes, 3);
    EXPECT_EQ(in.readU32(), 0U);
    EXPECT_TRUE(in.error());
    EXPECT_EQ(in.remaining(), 3U);
    // Three bytes are still there, but after the first failure even a read that would fit returns
    // 0.
    EXPECT_EQ(in.readByte(), 0U);
    EXPECT_EQ(in.view(1), nullptr);
}

TEST_F(InputStream, ArrayReadsCheckTheirWholeLength)
{
    std::vector<uint8_t> bytes(39, 0xAB);
    struct Row
    {
        const char* what;
        uint32_t count;
        bool u64;
    };
    // The first two rows need 40 bytes and have 39. In the others the byte length wraps in 32
    // bits: 0x40000001 * 4 would become 4 and 0x20000001 * 8 would become 8, which would pass the
    // check and overrun the small arrays.
    for (const Row& row : {Row{"10 u32 from 39 bytes", 10, false},
                           Row{"5 u64 from 39 bytes", 5, true},
                           Row{"a count whose length wraps", 0x40000001, false},
                           Row{"u64 count that wraps", 0x20000001, true}})
    {
        SCOPED_TRACE(row.what);
        inputStream in(bytes.data(), 39);
        uint32_t u32s[10] = {};
        uint64_t u64s[5] = {};
        if (row.u64)
            in.readU64Array(u64s, row.count);
        else
            in.readU32Array(u32s, row.count);
        EXPECT_TRUE(in.error());
        // An array is read whole or not at all: nothing is consumed and the output keeps its
        // zeros.
        EXPECT_EQ(in.remaining(), 39U);
        EXPECT_EQ(u32s[0], 0U);
        EXPECT_EQ(u64s[0], 0U);
    }
}

TEST_F(InputStream, ReadsBigEndianValuesInPlace)
{
    const uint8_t bytes[] = {0,    0,    0,    3,    'a',  'b',  'c', 0x01,
                             0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    inputStream in(bytes, sizeof bytes);
    const auto text = in.readString();
    EXPECT_EQ(text, "abc");
    // The text is a view into the input just after its count, not a copy, so it is valid only as
    // long as the buffer. The u64 behind it starts at offset 7, so reading it may not rely on
    // alignment.
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(text.data()), bytes + 4);
    EXPECT_EQ(in.readU64(), 0x0102030405060708ULL);
    EXPECT_FALSE(in.error());
    EXPECT_EQ(in.remaining(), 0U);
}

using OutputStream = Quiet;

TEST_F(OutputStream, AReplyBlockStartsWithItsLength)
{
    outputStream out;
    // The length of 5 covers the four result bytes and the one data byte, but not itself.
    pelko::classes::reply(out, 0, [&] { out.writeByte(0x7F); });
    EXPECT_EQ(wire(out), (std::vector<uint8_t>{0, 0, 0, 5, 0, 0, 0, 0, 0x7F}));
}

TEST_F(OutputStream, FixedFieldsNeverSplitAndBytesFlowOn)
{
    outputStream out;
    // Two bytes short of blockSize, so the following u32 does not fit and moves whole into a
    // second block. The two bytes left over are not counted as used and do not reach the wire.
    std::vector<uint8_t> filler(24478, 0x11);
    for (uint8_t& b : filler)
    {
        out.writeByte(b);
    }
    out.writeU32(0xA1B2C3D4);
    auto blocks = out.blocks();
    ASSERT_EQ(blocks.size(), 2U);
    EXPECT_EQ(blocks[0]->used, 24478U);
    EXPECT_EQ(blocks[1]->used, 4U);

    // Unlike a u32, a byte run may be split over blocks. The values repeat every 256 bytes, so
    // bytes lost or shifted at a block boundary break the comparison.
    std::vector<uint8_t> big(3 * outputStream::blockSize);
    std::iota(big.begin(), big.end(), uint8_t{0});
    out.writeBytes(big.data(), static_cast<uint32_t>(big.size()));
    const auto bytes = wire(out);
    ASSERT_EQ(bytes.size(), 24478U + 4 + 4 + big.size());
    EXPECT_EQ(bytes[24478], 0xA1);
    EXPECT_TRUE(std::equal(big.begin(), big.end(), bytes.end() - big.size()));
    EXPECT_EQ(out.total(), bytes.size());
}

TEST_F(OutputStream, ABlockThatCannotBeAddedStopsTheStream)
{
    outputStream out;
    // The one block allowed is the built-in first. The data alone would fill it, and its four-byte
    // length comes on top, so a second block is needed and refused.
    out.limitBlocks(1);
    std::vector<uint8_t> big(outputStream::blockSize);
    out.writeBytes(big.data(), static_cast<uint32_t>(big.size()));
    EXPECT_TRUE(out.error());
    const size_t total = out.total();
    // Once in error the stream ignores further writes, so the total stands still.
    out.writeU32(1);
    EXPECT_EQ(out.total(), total);
}

TEST_F(OutputStream, ACallWhoseOutputFailedLeavesABlockOfItsResult)
{
    // One whole block, then a call that runs out of room with this much
    // left in the block: in its data, before its result, before its length;
    // its block of length and result fits the block, or just not.
    for (size_t room :
         {size_t{5000}, size_t{8}, size_t{7}, size_t{4}, size_t{2}, size_t{0}})
    {
        // 13 is the 9 bytes of the first reply plus the 4-byte length that writeBytes puts before
        // the filler. With room 5000 the filler is 19467 bytes, and exactly 5000 remain in the
        // block.
        const size_t cutAt = outputStream::blockSize - 13 - room;
        SCOPED_TRACE(room);
        outputStream out;
        out.limitBlocks(1);
        pelko::classes::reply(out, 0, [&] { out.writeByte(0x7F); });
        std::vector<uint8_t> filler(cutAt);
        out.writeBytes(filler.data(), static_cast<uint32_t>(filler.size()));
        // Taken before the failing call writes anything, so cutting back to it removes that call's
        // output and nothing earlier.
        const auto before = out.here();
        pelko::classes::reply(out, 0, [&] {
            std::vector<uint8_t> big(outputStream::blockSize);
            out.writeBytes(big.data(), static_cast<uint32_t>(big.size()));
        });
        ASSERT_TRUE(out.error());
        // The replacement needs 8 bytes. With room 8 or more it goes into the current block; with
        // 7 or less it needs a new one, which is granted in spite of the limit of 1. The joined
        // bytes come out the same either way.
        out.cutBlockAt(before, 1011);
        auto bytes = wire(out);
        ASSERT_EQ(bytes.size(), 9 + 4 + cutAt + 8);
        EXPECT_EQ(std::vector<uint8_t>(bytes.end() - 8, bytes.end()),
                  (std::vector<uint8_t>{0, 0, 0, 4, 0, 0, 0x03, 0xF3}));
        EXPECT_EQ(out.total(), bytes.size());
        EXPECT_TRUE(out.error());
    }
}

TEST(StatusStream, EncodesItsEntries)
{
    pelko::statusStream empty;
    EXPECT_EQ(empty.encode(), (std::vector<uint8_t>{0, 0, 0, 0}));
    pelko::statusStream one;
    const std::string text = "You do not hold the lock on the device";
    ASSERT_EQ(text.size(), 38U);
    one.add(1000, text);
    const auto bytes = one.encode();
    // 50 is the entry count (4), the code (4), the text length (4) and the 38 characters. The
    // leading length does not include its own 4 bytes.
    ASSERT_EQ(bytes.size(), 4U + 50);
    EXPECT_EQ(pelko::getU32(bytes.data()), 50U);
    EXPECT_EQ(pelko::getU32(bytes.data() + 4), 1U);
    EXPECT_EQ(pelko::getU32(bytes.data() + 8), 1000U);
    EXPECT_EQ(pelko::getU32(bytes.data() + 12), 38U);
    EXPECT_EQ(std::string(bytes.begin() + 16, bytes.end()), text);
}

using Receiver = Quiet;

// An 8-byte head with the number of calls at offset 4, then 12 bytes per call with the size of its
// data in the last four. The first call has 3 data bytes and the second none, 35 bytes in all;
// everything not set stays zero.
std::vector<uint8_t> twoCalls()
{
    std::vector<uint8_t> r(8 + 12 + 3 + 12);
    pelko::putU32(r.data() + 4, 2);
    pelko::putU32(r.data() + 16, 3); // S of the first call
    return r;
}

TEST_F(Receiver, FindsTheEndWhateverTheSegments)
{
    const auto request = twoCalls();
    // Segments of 1, 2 and 5 bytes cut through the u32 fields, so the receiver has to resume in
    // the middle of a number.
    for (size_t segment : {size_t{1}, size_t{2}, size_t{5}, request.size()})
    {
        SCOPED_TRACE(segment);
        // The ten spare bytes make sure the end is found from the request's own counts and not
        // from a full buffer.
        std::vector<uint8_t> buffer(request.size() + 10, 0);
        pelko::requestReceiver rx(buffer.data(), buffer.size());
        bool done = false;
        for (size_t at = 0; at < request.size(); at += segment)
        {
            // An end reported before the last segment is as wrong as one that is missed.
            EXPECT_FALSE(done);
            const size_t n = std::min(segment, request.size() - at);
            std::copy_n(request.begin() + at, n, rx.freeSpace());
            done = rx.arrived(n);
        }
        EXPECT_TRUE(done);
        EXPECT_EQ(rx.requestLength(), request.size());
    }
}

TEST_F(Receiver, StopsAtTheRequestsEnd)
{
    std::vector<uint8_t> buffer(64, 0);
    pelko::requestReceiver rx(buffer.data(), buffer.size());
    // N = 0, then four bytes of a next request in the same receive.
    EXPECT_TRUE(rx.arrived(12));
    EXPECT_EQ(rx.requestLength(), 8U);
    EXPECT_EQ(rx.received(), 12U);
}

// Adds no methods of its own, so its methodCount is that of the base class alone.
class Named : public pelko::classes::base
{
  public:
    Named(const char* name, const char* type) : base(name, type, 1, 0, 0) {}
};

TEST_F(Quiet, TheDeviceAlwaysTakesSlotZero)
{
    // Slot 0 is held back even while empty: the relay, built first, gets 1, the device takes 0
    // although it comes later, and lpc gets the next free slot, 2.
    Named relay("relay0", "relay");
    EXPECT_EQ(relay.id(), 1U);
    EXPECT_EQ(pelko::classes::instanceRegistry::at(0), nullptr);
    Named device("device", "device");
    EXPECT_EQ(device.id(), 0U);
    Named lpc("lpc", "lpc");
    EXPECT_EQ(lpc.id(), 2U);
    const auto roots = pelko::classes::instanceRegistry::roots();
    ASSERT_EQ(roots.size(), 3U);
    // The roots come in slot order and not in order of construction.
    EXPECT_EQ(roots[0], &device);
    EXPECT_EQ(relay.methodCount(), 8U);
}

} // namespace
