// The GPU debug classes, which start-up never creates, in a registry of
// their own on the GPU debug back end with recording header and I2C
// doubles: their method tables, the header status of both headers, the SCK
// divisor, the I2C transfer and the refused inputs.

#include "bmc/jtag_hw.hpp"
#include "bmc/stored_hw.hpp"
#include "classes/gpu.hpp"

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace
{

using Bytes = std::vector<uint8_t>;
namespace hal = pelko::hal;

// Requests are assembled as big-endian bytes with u32, str and +, sent by call to an instance
// looked up in the registry by its id, and the reply data is compared byte for byte. The header
// and I2C doubles record what reaches them, so a test can also tell which hardware was asked and
// in what order. The fixture builds one port whose three members take the ids right after its own.
// Methods are called by number, and a class's own methods start at 8, in the order of its name
// table.
Bytes u32(uint32_t v)
{
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

// The left side is taken by value, so a chain of sums appends to a copy and leaves named operands
// such as flags or base unchanged.
Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A u32 length and the characters with no terminator: "ab" becomes 00 00 00 02 61 62, and an empty
// string is four zero bytes.
Bytes str(const std::string& s)
{
    return u32(static_cast<uint32_t>(s.size())) + Bytes(s.begin(), s.end());
}

struct Reply
{
    uint32_t result;
    Bytes data;
};

// Only the id of instance is used; the object invoked is the one the registry holds under it. The
// reply must open with a length that leaves out its own four bytes and with the same result that
// invoke returned. Both are checked here and stripped, so data begins at byte 8.
Reply call(const pelko::classes::base& instance, uint32_t method,
           const Bytes& payload = {})
{
    auto* target = pelko::classes::instanceRegistry::at(instance.id());
    pelko::inputStream in(payload.data(),
                          static_cast<uint32_t>(payload.size()));
    pelko::outputStream out;
    pelko::statusStream status;
    pelko::statusStream error;
    const uint32_t result =
        target->method(method).invoke(in, out, status, error);
    Bytes wire;
    for (const auto* b : out.blocks())
    {
        // Only the used part of a block belongs to the reply; a block may end early when the next
        // fixed field did not fit.
        wire.insert(wire.end(), b->data, b->data + b->used);
    }
    EXPECT_EQ(pelko::getU32(wire.data()), wire.size() - 4);
    EXPECT_EQ(pelko::getU32(wire.data() + 4), result);
    return {result, Bytes(wire.begin() + 8, wire.end())};
}

std::vector<std::string> methodNames(const pelko::classes::base& instance)
{
    auto* target = pelko::classes::instanceRegistry::at(instance.id());
    std::vector<std::string> names;
    // Numbers below 8 are the methods common to the instances, so the list starts with the class's
    // own.
    for (uint32_t m = 8; m < target->methodCount(); ++m)
    {
        names.emplace_back(target->method(m).name);
    }
    return names;
}

// A header that reports what it is told and records what it is asked.
class RecordingHeader : public hal::IHeader
{
  public:
    explicit RecordingHeader(const char* name) : name_(name) {}
    int connectedGet(bool& connected, const char*& name) override
    {
        calls.push_back("connected");
        // Name and flag are set even when connectedResult is a failure. That is why the failed
        // reply in HeaderStatusOfBothHeaders still carries "GPU JTAG" and a connected flag of 1.
        connected = true;
        name = name_;
        return connectedResult;
    }
    int enabledGet(bool& enabled) override
    {
        // Not recorded in calls, so a query for it would not show in the expected sequences.
        enabled = true;
        return 0;
    }
    int conflictGet(bool& conflicted) override
    {
        calls.push_back("conflict");
        conflicted = conflict;
        return 0;
    }
    std::vector<std::string> calls;
    int connectedResult = 0;
    bool conflict = false;

  private:
    // Kept and handed out as a bare pointer, so the text must outlive the header; the tests pass
    // literals.
    const char* name_;
};

// Change detection is a second, optional interface. A header without it, like the plain
// RecordingHeader, is never asked and is reported as unchanged.
class ChangingHeader : public RecordingHeader, public hal::IHeader_changeDetect
{
  public:
    using RecordingHeader::RecordingHeader;
    int changedGet(bool& changed) override
    {
        calls.push_back("changed");
        changed = true;
        return 0;
    }
    int changedClear() override
    {
        calls.push_back("clear");
        return clearResult;
    }
    int clearResult = 0;
};

class RecordingI2c : public hal::II2c
{
  public:
    int transfer(int address7, int& writeCount, const uint8_t* writeData,
                 int& readCount, uint8_t* readData) override
    {
        address = address7;
        written.assign(writeData, writeData + writeCount);
        for (int i = 0; i < readCount; ++i)
        {
            // Counting up from A0 makes a lost, repeated or swapped byte visible in the reply.
            readData[i] = static_cast<uint8_t>(0xA0 + i);
        }
        // Both counts are in and out parameters. Reporting 1 for 2 bytes asked shows that the
        // reply carries the bus's count and not the request's.
        writeCount = writeCount > 0 ? writeCount - 1 : 0; // one byte NACKed
        return 0;
    }
    // Stays -1 until the first transfer, which lets a test prove that none took place.
    int address = -1;
    Bytes written;
};

// The clock interface is what adds the two optionSclFrequency methods to the bus member's table.
class ClockedI2c : public RecordingI2c, public hal::II2c_sclFrequency
{
  public:
    int sclFrequencySet(int& hz) override
    {
        hz_ = hz;
        return 0;
    }
    int sclFrequencyGet(int& hz) override
    {
        hz = hz_;
        return 0;
    }

  private:
    int hz_ = 100000;
};

// A scan back end without the SCK frequency part.
class PlainGpu : public hal::IGpuDebug
{
  public:
    int ioPxEnGet(bool& enabled) override
    {
        enabled = false;
        return 0;
    }
    int headerModeGet(int& mode) override
    {
        mode = 3;
        return 0;
    }
    int headerModeSet(int) override
    {
        return 0;
    }
    int scan(int numBits, uint8_t* out) override
    {
        // Bits are rounded up to whole bytes, so 12 bits fill 2. The cast comes before the
        // addition, so a bit count near the top of int does not overflow.
        std::memset(out, 0x5A, (static_cast<size_t>(numBits) + 7) / 8);
        return 0;
    }
};

// A GPU debug port with a change-detecting JTAG header, a plain I2C
// header, the GPU debug back end and an I2C master with its clock.
struct GpuDebugPort : ::testing::Test
{
    // The order of these members matters: port is declared last because its constructor takes the
    // others, and it is therefore also destroyed before them.
    ChangingHeader jtagHeader{"GPU JTAG"};
    RecordingHeader i2cHeader{"GPU I2C"};
    bmc::GpuDebugHw gpuHw;
    ClockedI2c i2cHw;
    bmc::csJtagHw jtagHw{-1};
    pelko::classes::gpuDebug port{"gpuDebug", jtagHeader, i2cHeader,
                                  gpuHw,      i2cHw,      jtagHw};
    // Offset 0 is the port itself, 1 the I2C bus, 2 the JTAG chain and 3 the scan. The slot must
    // be filled, as the pointer is dereferenced unchecked.
    const pelko::classes::base& member(uint32_t offset)
    {
        return *pelko::classes::instanceRegistry::at(port.id() + offset);
    }
};

TEST_F(GpuDebugPort, MembersAndMethodTables)
{
    // Method 2 lists the members as a count followed by a name and an id for each.
    EXPECT_EQ(call(port, 2).data, u32(3) + str("i2c") + u32(port.id() + 1) +
                                      str("jtag") + u32(port.id() + 2) +
                                      str("gpuScan") + u32(port.id() + 3));
    EXPECT_EQ(methodNames(port),
              (std::vector<std::string>{"headerStatusGet", "headerStatusClear",
                                        "headerModeGet", "headerModeSet",
                                        "ioPxEnGet"}));
    EXPECT_EQ(methodNames(member(1)),
              (std::vector<std::string>{"transfer", "optionSclFrequencyGet",
                                        "optionSclFrequencySet"}));
    EXPECT_EQ(methodNames(member(2)).size(), 20u);
    // The scan header cannot be enabled: the frequency pair moves up.
    EXPECT_EQ(
        methodNames(member(3)),
        (std::vector<std::string>{"scan", "enableGet", "optionSckFrequencyGet",
                                  "optionSckFrequencySet"}));
    EXPECT_EQ(call(port, 1).data, u32(1) + u32(1) + u32(0));
    EXPECT_EQ(call(member(3), 1).data, u32(1) + u32(5) + u32(0));
    EXPECT_EQ(std::string(pelko::classes::instanceRegistry::at(port.id())
                              ->method(8)
                              .signature),
              pelko::classes::headerStatusSignature);
}

TEST_F(GpuDebugPort, HeaderStatusOfBothHeaders)
{
    const Bytes flags = {1, 1, 0}; // connected, changed, not conflicted
    const Bytes unchanged = {1, 0, 0};
    const Bytes none = {0, 0, 0};
    // The flags go out as connected, changed, conflicted, although the conflict is asked for
    // first.
    EXPECT_EQ(call(port, 8).data, u32(2) + str("GPU JTAG") + flags +
                                      str("GPU I2C") + unchanged + u32(0));
    EXPECT_EQ(jtagHeader.calls,
              (std::vector<std::string>{"conflict", "connected", "changed"}));
    EXPECT_EQ(i2cHeader.calls,
              (std::vector<std::string>{"conflict", "connected"}));
    // The first failure ends the gathering: the I2C header is not asked.
    jtagHeader.calls.clear();
    i2cHeader.calls.clear();
    jtagHeader.connectedResult = 1011;
    const Reply r = call(port, 8);
    EXPECT_EQ(r.result, 1011u);
    // A failure does not shorten the reply: the count stays 2, and the header that was not reached
    // is filled in with an empty name and zero flags.
    EXPECT_EQ(r.data,
              u32(2) + str("GPU JTAG") + unchanged + str("") + none + u32(0));
    EXPECT_TRUE(i2cHeader.calls.empty());
}

TEST_F(GpuDebugPort, HeaderStatusClearAndMode)
{
    EXPECT_EQ(call(port, 9).result, 0u);
    EXPECT_EQ(jtagHeader.calls.back(), "clear");
    jtagHeader.clearResult = 2000;
    // The header's own result code is passed through unchanged.
    EXPECT_EQ(call(port, 9).result, 2000u);
    EXPECT_EQ(call(port, 11, u32(7)).result, 0u);
    EXPECT_EQ(call(port, 10).data, u32(7));
    EXPECT_EQ(call(port, 12).data, Bytes{1});
}

TEST_F(GpuDebugPort, SckDivisor)
{
    const auto& scan = member(3);
    const Bytes base = {0x41, 0x7F, 0xCA, 0x05, 0x55, 0x55, 0x55, 0x56};
    // 1000 Hz at construction: 33333.8 truncates to 33333, less one.
    EXPECT_EQ(call(scan, 10).data, base + u32(33332));
    struct Row
    {
        uint32_t divisor;
        uint32_t hz;
        uint32_t back;
    };
    // The clock is the base divided by divisor + 1 and truncated: 33333333 / 2 gives 16666666.
    // Reading back divides again, 33333333 / 16666666 is just over 2, and less one gives the
    // divisor 1 that was set.
    for (const Row& row : {Row{0, 33333333, 0}, Row{1, 16666666, 1},
                           Row{2, 11111111, 2}, Row{0xFFFFFFFF, 0, 0}})
    {
        SCOPED_TRACE(row.divisor);
        ASSERT_EQ(call(scan, 11, u32(row.divisor)).result, 0u);
        int hz = 0;
        gpuHw.sckFrequencyGet(hz);
        if (row.divisor == 0xFFFFFFFF)
        {
            // divisor + 1 wraps to 0: all ones, and no divisor to reply.
            EXPECT_EQ(hz, -1);
            // The hz and back values of this row are not compared.
            continue;
        }
        EXPECT_EQ(static_cast<uint32_t>(hz), row.hz);
        EXPECT_EQ(call(scan, 10).data, base + u32(row.back));
    }
    // A clock of 0 Hz corresponds to no divisor, so the get answers 1006.
    int zero = 0;
    gpuHw.sckFrequencySet(zero);
    EXPECT_EQ(call(scan, 10).result, 1006u);
}

TEST_F(GpuDebugPort, I2cTransferTakesTheEightBitAddress)
{
    const auto& bus = member(1);
    // The request is address, write count, the bytes with their own length, and read count. 0xA4
    // loses its lowest bit and reaches the bus as 0x52.
    const Reply r = call(bus, 8, u32(0xA4) + u32(2) + str("\x10\x20") + u32(3));
    ASSERT_EQ(r.result, 0u);
    EXPECT_EQ(i2cHw.address, 0x52);
    EXPECT_EQ(i2cHw.written, (Bytes{0x10, 0x20}));
    const Bytes read = {0xA0, 0xA1, 0xA2};
    // One byte written as the double reported it, three read, then the bytes behind their length.
    EXPECT_EQ(r.data, u32(1) + u32(3) + u32(3) + read);
    EXPECT_EQ(call(bus, 10, u32(400000)).result, 0u);
    EXPECT_EQ(call(bus, 9).data, u32(400000));
}

TEST_F(GpuDebugPort, UnreadableInputsGive1002)
{
    // A refused transfer still replies in its usual shape: zero written, zero read and an empty
    // byte array.
    const Bytes noCounts = u32(0) + u32(0) + u32(0);
    struct Row
    {
        const char* name;
        uint32_t offset;
        uint32_t method;
        Bytes payload;
        Bytes reply;
    };
    // Each payload fails in its own way: fields missing at the end, a count of 5 over only 2
    // bytes, a read count far too large, or fewer than the four bytes a u32 needs. The two setters
    // have no reply data even on success, so theirs stays empty.
    const Row rows[] = {
        {"transfer cut short", 1, 8, u32(0xA4) + u32(1), noCounts},
        {"write count beyond the bytes", 1, 8,
         u32(0xA4) + u32(5) + str("ab") + u32(0), noCounts},
        {"read count beyond a request", 1, 8,
         u32(0xA4) + u32(0) + str("") + u32(0x7FFFFFFF), noCounts},
        {"scan without a bit count", 3, 8, {}, u32(0)},
        {"mode without its value", 0, 11, {1}, {}},
        {"SCK divisor cut short", 3, 11, {0, 0}, {}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        const Reply r = call(member(row.offset), row.method, row.payload);
        EXPECT_EQ(r.result, 1002u);
        EXPECT_EQ(r.data, row.reply);
    }
    EXPECT_EQ(i2cHw.address, -1); // nothing reached the bus
}

TEST(GpuScan, ScansIntoAGrowingBuffer)
{
    RecordingHeader header{"GPU I2C"};
    PlainGpu gpu;
    pelko::classes::gpuScan scan{"gpuScan", gpu, header};
    // PlainGpu has no SCK frequency interface, so the table ends after enableGet.
    EXPECT_EQ(methodNames(scan),
              (std::vector<std::string>{"scan", "enableGet"}));
    EXPECT_EQ(call(scan, 8, u32(12)).data, u32(2) + Bytes(2, 0x5A));
    // This bit count does not fit the int that the back end's scan takes; the call ends with 2001.
    EXPECT_EQ(call(scan, 8, u32(0xFFFFFFFF)).result, 2001u);
}

} // namespace
