// The board's models and the i2c-dev layer in process: the same code the
// FUSE files run, with a clock the test steps.

#include "board_config.hpp"
#include "control.hpp"
#include "i2c_dev.hpp"
#include "pec.hpp"

#include <linux/i2c-dev.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

namespace ubbsim
{
namespace
{

using namespace std::chrono_literals;

// The shipped board description, cold, with a clock the test moves.
class ColdBoard : public ::testing::Test
{
  protected:
    ColdBoard()
    {
        // The clock is replaced before the board file is loaded, so that whatever looks at the
        // time during loading already sees the test's clock.
        board.setClock([this] { return now; });
        loadBoardFile(board, UBBSIM_BOARD_JSON);
    }

    // Only moves the time. Nothing runs here; the next request or transfer is what sees the new
    // time, so a test must read again after advancing.
    void advance(std::chrono::milliseconds d)
    {
        now += d;
    }

    // Runs one control request in process. The reply is "ok", "ok <value>" or a text that starts
    // with "error". The calls share one session, which matters for GPIO line requests, as those
    // are held per session.
    std::string ctl(const std::string& line)
    {
        return handleRequest(board, session, line);
    }

    static OpenFile open(int /*bus*/, unsigned address)
    {
        // Set directly: a "nack" fault makes setSlave itself fail.
        OpenFile f;
        f.address = address;
        return f;
    }

    int writeByteData(int bus, unsigned address, uint8_t reg, uint8_t value,
                      bool pec = false)
    {
        OpenFile f = open(bus, address);
        f.pec = pec;
        i2c_smbus_data d{};
        d.byte = value;
        return I2cDev(board, bus)
            .smbus(f, I2C_SMBUS_WRITE, reg, I2C_SMBUS_BYTE_DATA, &d);
    }

    // -errno or the byte.
    int readByteData(int bus, unsigned address, uint8_t reg)
    {
        // A byte is 0 to 255 and an error is negative, so one int carries both. Tests that mask
        // the result for a bit should bear in mind that a negative value has high bits set.
        OpenFile f = open(bus, address);
        i2c_smbus_data d{};
        int rc = I2cDev(board, bus)
                     .smbus(f, I2C_SMBUS_READ, reg, I2C_SMBUS_BYTE_DATA, &d);
        return rc < 0 ? rc : d.byte;
    }

    // -errno or the count read.
    int readI2cBlock(int bus, unsigned address, uint8_t cmd, uint8_t n,
                     uint8_t* out)
    {
        OpenFile f = open(bus, address);
        i2c_smbus_data d{};
        // block[0] is the count in both directions: the caller puts the wanted length there, and
        // afterwards it holds the length received. With the short-read fault a request for 4 comes
        // back as 3. The data starts at block[1], and out must have room for n bytes.
        d.block[0] = n;
        int rc =
            I2cDev(board, bus)
                .smbus(f, I2C_SMBUS_READ, cmd, I2C_SMBUS_I2C_BLOCK_DATA, &d);
        if (rc < 0)
        {
            return rc;
        }
        std::memcpy(out, d.block + 1, d.block[0]);
        return d.block[0];
    }

    // Declared before board, whose clock callback reads it, so it is destroyed after the board.
    Board::Clock::time_point now = Board::Clock::time_point{} + 1h;
    Board board;
    Session session;
};

// ---- transfer shapes ---------------------------------------------------

struct Shape
{
    const char* name;
    int bus;
    unsigned address;
    // Runs the transfer(s); returns 0 on success.
    std::function<int(Board&, int, unsigned)> run;
    // Matched as a substring, so other traffic in the same trace does no harm. A ", " joins
    // messages of one combined transfer, a "; " separates transfers.
    const char* trace;    // the wire, as the trace shows it
    const char* checkReg; // control request whose value is checked
    // The value without the leading "ok ", which the test adds.
    const char* expected;
};

// Sends the bytes in one write() on a fresh open file. A short write counts as failure just as an
// error does. The size is cast to signed so that a negative result is not compared as a huge
// unsigned number.
int plainWrite(Board& b, int bus, unsigned a, Bytes bytes)
{
    OpenFile f;
    I2cDev dev(b, bus);
    dev.setSlave(f, a);
    return dev.write(f, bytes.data(), bytes.size()) ==
                   static_cast<ssize_t>(bytes.size())
               ? 0
               : -1;
}

const Shape shapes[] = {
    {"plain write [reg, data...]", 3, 0x56,
     [](Board& b, int bus, unsigned a) {
         // The first byte is the register and the other two go to 0x91 and 0x92, so checking 0x92
         // proves that the register address advances within a write.
         return plainWrite(b, bus, a, {0x91, 0x10, 0x10});
     },
     "w 91 10 10", "reg get 3 0x56 0x92", "0x10"},
    {"register-address write then plain read", 4, 0x25,
     [](Board& b, int bus, unsigned a) {
         if (plainWrite(b, bus, a, {0x09, 0x08}) != 0 ||
             plainWrite(b, bus, a, {0x09}) != 0)
         {
             return -1;
         }
         // This is a new open file, yet the read returns what register 0x09 holds: the register
         // address set by the last write is kept by the device and not by the file.
         OpenFile f;
         I2cDev dev(b, bus);
         dev.setSlave(f, a);
         uint8_t v = 0;
         return dev.read(f, &v, 1) == 1 && v == 0x08 ? 0 : -1;
     },
     "w 09 08; w 09; r 08", "reg get 4 0x25 0x09", "0x08"},
    {"SMBus I2C-block read", 14, 0x20,
     [](Board& b, int bus, unsigned a) {
         OpenFile f;
         I2cDev dev(b, bus);
         dev.setSlave(f, a);
         i2c_smbus_data d{};
         // Asks for three bytes. The test has put 63 18 c6 into registers 0x08 to 0x0a, and as
         // block[0] is the count, block[2] is the second data byte, 0x18.
         d.block[0] = 3;
         int rc =
             dev.smbus(f, I2C_SMBUS_READ, 0x08, I2C_SMBUS_I2C_BLOCK_DATA, &d);
         return rc == 0 && d.block[0] == 3 && d.block[2] == 0x18 ? 0 : -1;
     },
     "w 08, r 63 18 c6", "reg get 14 0x20 0x08", "0x63"},
    {"send byte with PEC", 4, 0x1E,
     [](Board& b, int bus, unsigned a) {
         OpenFile f;
         I2cDev dev(b, bus);
         dev.setSlave(f, a);
         dev.setPec(f, 1);
         // A send byte has no data part: the byte travels in the command argument, so the data
         // pointer may be null.
         return dev.smbus(f, I2C_SMBUS_WRITE, 0x03, I2C_SMBUS_BYTE, nullptr);
     },
     // crc8(0x3c, 0x03)
     "w 03 pec 0c", "reg get 4 0x1e 0x00", "0x00"},
    {"write byte data with PEC", 4, 0x1C,
     [](Board& b, int bus, unsigned a) {
         OpenFile f;
         I2cDev dev(b, bus);
         dev.setSlave(f, a);
         dev.setPec(f, 1);
         i2c_smbus_data d{};
         d.byte = 0x0A;
         return dev.smbus(f, I2C_SMBUS_WRITE, 0xD1, I2C_SMBUS_BYTE_DATA, &d);
     },
     "w d1 0a pec", "reg get 4 0x1c 0xd1", "0x0a"},
    {"I2C block write", 14, 0x27,
     [](Board& b, int bus, unsigned a) {
         OpenFile f;
         I2cDev dev(b, bus);
         dev.setSlave(f, a);
         i2c_smbus_data d{};
         // The leading 4 is the count for block[0] and does not go on the wire. The four bytes
         // after it land in registers 0x08 to 0x0b, which puts 0x6E at 0x0b.
         const uint8_t table[] = {4, 0x08, 0x4C, 0x2A, 0x6E};
         std::memcpy(d.block, table, sizeof table);
         return dev.smbus(f, I2C_SMBUS_WRITE, 0x08, I2C_SMBUS_I2C_BLOCK_DATA,
                          &d);
     },
     "w 08 08 4c 2a 6e", "reg get 14 0x27 0x0b", "0x6e"},
    {"I2C_RDWR with a 2-byte register address", 8, 0x56,
     [](Board& b, int bus, unsigned a) {
         I2cDev dev(b, bus);
         // The first two bytes are the register address, high byte first, and the third is the
         // value written.
         std::vector<RdwrMsg> set{
             {static_cast<uint16_t>(a), 0, {0xF2, 0x4E, 0x00}}};
         // The write sets the register and the read follows in the same transfer. Bytes(1) gives
         // the length to read. rdwr returns the number of messages, so 1 for the set and 2 for
         // this pair.
         std::vector<RdwrMsg> get{
             {static_cast<uint16_t>(a), 0, {0xF2, 0x4E}},
             {static_cast<uint16_t>(a), I2C_M_RD, Bytes(1)}};
         if (dev.rdwr(set) != 1 || dev.rdwr(get) != 2)
         {
             return -1;
         }
         return get[1].data[0] == 0x00 ? 0 : -1;
     },
     "w f2 4e 00; w f2 4e, r 00", "reg get 8 0x56 0xf24e", "0x00"},
};

class TransferShape :
    public ColdBoard,
    public ::testing::WithParamInterface<Shape>
{};

TEST_P(TransferShape, ReachesTheDeviceAsOnTheWire)
{
    const Shape& s = GetParam();
    // Known contents for the I2C-block read shape; the other shapes do not touch this device.
    ctl("reg set 14 0x20 0x08 0x63");
    ctl("reg set 14 0x20 0x09 0x18");
    ctl("reg set 14 0x20 0x0a 0xc6");
    ASSERT_EQ(0, s.run(board, s.bus, s.address)) << s.name;
    char addr[8];
    std::snprintf(addr, sizeof addr, "0x%02x", s.address);
    EXPECT_NE(std::string::npos,
              ctl("trace " + std::to_string(s.bus) + " " + addr).find(s.trace))
        << ctl("trace " + std::to_string(s.bus) + " " + addr);
    EXPECT_EQ(std::string("ok ") + s.expected, ctl(s.checkReg));
}

INSTANTIATE_TEST_SUITE_P(AllShapes, TransferShape, ::testing::ValuesIn(shapes));

TEST(Pec, MatchesTheSmbusCrc8)
{
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(0xF4, crc8(0, check)); // CRC-8/SMBUS check value
    // The first byte is the address as it goes on the wire: 0x1E shifted left by one, with the
    // write bit 0, gives 0x3C. This is the code that the send byte shape expects in its trace.
    const uint8_t clearFaults[] = {0x3C, 0x03};
    EXPECT_EQ(0x0C, crc8(0, clearFaults));
}

TEST_F(ColdBoard, PecReadIsCheckedAndAFaultyPecIsRejected)
{
    OpenFile f = open(4, 0x1C);
    I2cDev dev(board, 4);
    ASSERT_EQ(0, dev.setPec(f, 1));
    i2c_smbus_data d{};
    EXPECT_EQ(0, dev.smbus(f, I2C_SMBUS_READ, 0xD1, I2C_SMBUS_BYTE_DATA, &d));
    // w [3a d1], r [3b 00], pec over all of it
    const uint8_t wire[] = {0x38, 0xD1, 0x39, 0x00};
    char pec[16];
    // The expected code is computed over the bytes on the wire: 0x38 is 0x1C << 1 for the write,
    // 0xD1 the register, 0x39 the same address with the read bit, and 0x00 the data byte.
    std::snprintf(pec, sizeof pec, "pec %02x", crc8(0, wire));
    EXPECT_NE(std::string::npos, ctl("trace 4 0x1c").find(pec));

    ASSERT_EQ("ok", ctl("fault 4 0x1c pec-error"));
    // The direction decides the error: on a read the host finds the bad code and reports EBADMSG,
    // while a write comes back as EIO.
    EXPECT_EQ(-EBADMSG,
              dev.smbus(f, I2C_SMBUS_READ, 0xD1, I2C_SMBUS_BYTE_DATA, &d));
    EXPECT_EQ(-EIO,
              dev.smbus(f, I2C_SMBUS_WRITE, 0x03, I2C_SMBUS_BYTE, nullptr));
    EXPECT_EQ(-EIO, dev.setPec(f, 0)) << "switching PEC fails too";
    ctl("fault 4 0x1c clear");
    EXPECT_EQ(0, dev.setPec(f, 0));
}

TEST_F(ColdBoard, AbsentAddressNacksAndBlockLimitsHold)
{
    EXPECT_EQ(-ENXIO, readByteData(4, 0x33, 0x00));
    uint8_t buf[40];
    OpenFile f = open(14, 0x20);
    i2c_smbus_data d{};
    // The SMBus limit is 32 data bytes. 33 is refused as an invalid argument, and the full 32
    // below must still work.
    d.block[0] = 33;
    EXPECT_EQ(-EINVAL, I2cDev(board, 14).smbus(f, I2C_SMBUS_READ, 0,
                                               I2C_SMBUS_I2C_BLOCK_DATA, &d));
    EXPECT_EQ(32, readI2cBlock(14, 0x20, 0, 32, buf));
}

TEST_F(ColdBoard, SmbusBlockReadCarriesTheCount)
{
    // The value is stored lowest byte first, so 0x030201 is read as 01 02 03. In this transfer the
    // device supplies the count; the caller does not set it as in an I2C-block read.
    ctl("reg set 4 0x1e 0x99 0x030201");
    OpenFile f = open(4, 0x1E);
    i2c_smbus_data d{};
    ASSERT_EQ(0, I2cDev(board, 4).smbus(f, I2C_SMBUS_READ, 0x99,
                                        I2C_SMBUS_BLOCK_DATA, &d));
    EXPECT_EQ(3, d.block[0]);
    EXPECT_EQ(0x01, d.block[1]);
    EXPECT_EQ(0x03, d.block[3]);
}

// ---- faults ----------------------------------------------------------------

struct FaultCase
{
    // The rest of a "fault 3 0x56 ..." request, so it may carry an argument, as in "fail-next 2".
    const char* fault;
    int slave;     // setSlave result
    int write;     // a write byte data
    int read;      // a read byte data (>= 0: succeeds)
    int blockRead; // count of a 4-byte I2C block read, or -errno
};

class Fault : public ColdBoard, public ::testing::WithParamInterface<FaultCase>
{};

TEST_P(Fault, FailsTheStepItNames)
{
    const FaultCase& c = GetParam();
    ASSERT_EQ("ok", ctl(std::string("fault 3 0x56 ") + c.fault));
    OpenFile f;
    I2cDev dev(board, 3);
    EXPECT_EQ(c.slave, dev.setSlave(f, 0x56));
    // Set again by hand, because setSlave fails under "nack" and the steps below must still
    // address the device to show their own errors.
    f.address = 0x56;
    i2c_smbus_data d{};
    d.byte = 0x01;
    EXPECT_EQ(c.write,
              dev.smbus(f, I2C_SMBUS_WRITE, 0x99, I2C_SMBUS_BYTE_DATA, &d));
    const int r = dev.smbus(f, I2C_SMBUS_READ, 0xC0, I2C_SMBUS_BYTE_DATA, &d);
    EXPECT_EQ(c.read, r < 0 ? r : d.byte);
    uint8_t buf[8];
    // The order of the steps matters for faults that count: "fail-next 2" is used up by the byte
    // write and the byte read, so this block read gets its 4 bytes.
    EXPECT_EQ(c.blockRead, readI2cBlock(3, 0x56, 0xC0, 4, buf));
    ctl("fault 3 0x56 clear");
    // The cold value of 0xC0 is back, so clearing leaves no trace of the fault.
    EXPECT_EQ(0xFF, readByteData(3, 0x56, 0xC0));
}

// Under "write-error" both reads succeed, although they begin by sending the register address.
// Under "short-read" a single byte cannot be cut shorter and fails with EIO, while the 4-byte
// block returns 3.
INSTANTIATE_TEST_SUITE_P(
    Kinds, Fault,
    ::testing::Values(FaultCase{"nack", -ENXIO, -ENXIO, -ENXIO, -ENXIO},
                      FaultCase{"write-error", 0, -EIO, 0xFF, 4},
                      FaultCase{"read-error", 0, 0, -EIO, -EIO},
                      FaultCase{"short-read", 0, 0, -EIO, 3},
                      FaultCase{"fail-next 2", 0, -ENXIO, -ENXIO, 4}));

TEST_F(ColdBoard, MissingBusIsReportedAndRestored)
{
    EXPECT_TRUE(board.busPresent(5));
    EXPECT_EQ("ok", ctl("bus 5 missing"));
    EXPECT_FALSE(board.busPresent(5));
    EXPECT_EQ("ok", ctl("bus 5 present"));
    EXPECT_TRUE(board.busPresent(5));
    // rfind(..., 0) == 0 tests for the prefix only, so the wording after "error" is free to
    // change.
    EXPECT_EQ(0, ctl("bus 16 missing").rfind("error", 0));
}

// ---- the cold board --------------------------------------------------------

TEST_F(ColdBoard, StartsCold)
{
    // "2:7" means channel 7 of the mux on bus 2. The control channel gets to the device there
    // directly, even while the mux is in reset as it is on a cold board.
    const std::pair<const char*, const char*> cold[] = {
        {"reg get 3 0x56 0x60", "0x00"},   {"reg get 3 0x56 0x61", "0x00"},
        {"reg get 3 0x56 0xc0", "0xff"},   {"reg get 3 0x56 0x63", "0x00"},
        {"reg get 3 0x56 0xe0", "0x00"},   {"reg get 4 0x25 0x08", "0x00"},
        {"reg get 4 0x25 0x09", "0x00"},   {"reg get 4 0x25 0x0a", "0x00"},
        {"reg get 4 0x25 0x0b", "0x00"},   {"reg get 4 0x25 0x01", "0x00"},
        {"reg get 4 0x25 0x02", "0x00"},   {"reg get 4 0x25 0x03", "0x30"},
        {"reg get 4 0x25 0x04", "0x00"},   {"reg get 12 0x23 0xe0", "0x00"},
        {"reg get 14 0x27 0x04", "0x00"},  {"line get TULKA_DBREQ_L", "0"},
        {"line get GPU_BASE_PWR_EN", "0"}, {"reg get 5 0x56 0xf24b", "0x00"},
        {"reg get 0 0x56 0xf24e", "0x01"}, {"reg get 2:7 0x60 3", "0x04"},
        {"reg get 2:7 0x60 4", "0x06"},
    };
    for (const auto& [request, value] : cold)
    {
        EXPECT_EQ(std::string("ok ") + value, ctl(request)) << request;
    }
}

// ---- rails, hot-swaps, module power good ------------------------------------

struct RailCase
{
    // Enable register and bit, then the power-good register and bit that answer it, all in the
    // device at 0x25 on bus 4.
    uint8_t control;
    uint8_t bit;
    uint8_t goodReg;
    uint8_t goodBit;
};

class Rail : public ColdBoard, public ::testing::WithParamInterface<RailCase>
{};

TEST_P(Rail, PowerGoodFollowsTheEnableAfterTheDelay)
{
    const RailCase& r = GetParam();
    ASSERT_EQ(0, writeByteData(4, 0x25, r.control, r.bit));
    EXPECT_EQ(0, readByteData(4, 0x25, r.goodReg) & r.goodBit);
    // The limit is tested from both sides: still low at 199 ms, high at exactly 200 ms.
    advance(199ms);
    EXPECT_EQ(0, readByteData(4, 0x25, r.goodReg) & r.goodBit);
    advance(1ms);
    EXPECT_EQ(r.goodBit, readByteData(4, 0x25, r.goodReg) & r.goodBit);
    ASSERT_EQ(0, writeByteData(4, 0x25, r.control, 0));
    // Switching off has no delay; power good drops with the write.
    EXPECT_EQ(0, readByteData(4, 0x25, r.goodReg) & r.goodBit);
}

// The mapping follows no simple order, so each enable is listed. For example, bit 0x10 of register
// 0x08 raises bit 0x40 of register 0x03.
INSTANTIATE_TEST_SUITE_P(
    Map, Rail,
    ::testing::Values(
        RailCase{0x08, 0x01, 0x01, 0x80}, RailCase{0x08, 0x10, 0x03, 0x40},
        RailCase{0x08, 0x08, 0x03, 0x80}, RailCase{0x08, 0x04, 0x04, 0x01},
        RailCase{0x08, 0x02, 0x04, 0x08}, RailCase{0x0A, 0x40, 0x03, 0x04},
        RailCase{0x0A, 0x20, 0x03, 0x02}, RailCase{0x0A, 0x08, 0x04, 0x80},
        RailCase{0x0A, 0x04, 0x04, 0x40}, RailCase{0x0A, 0x80, 0x03, 0x08},
        RailCase{0x0A, 0x10, 0x03, 0x01}, RailCase{0x0B, 0x20, 0x02, 0x01},
        RailCase{0x0B, 0x10, 0x04, 0x04}, RailCase{0x09, 0x04, 0x04, 0x20},
        RailCase{0x09, 0x02, 0x04, 0x10}));

TEST_F(ColdBoard, PoweredBoardReadsAllGood)
{
    writeByteData(4, 0x25, 0x08, 0x1F);
    writeByteData(4, 0x25, 0x09, 0x06);
    writeByteData(4, 0x25, 0x0A, 0xFC);
    advance(200ms);
    // The six rails that report here give 0xCF, and the bits 0x30 are already set on a cold board.
    // In register 0x04 bit 0x04 stays clear, since its enable is in 0x0B, which is not written:
    // 0xF9.
    EXPECT_EQ(0xFF, readByteData(4, 0x25, 0x03));
    EXPECT_EQ(0xF9, readByteData(4, 0x25, 0x04));
    // Unplugged from the host while powered: the register reads as set.
    ctl("reg set 4 0x25 0x04 0xfb");
    EXPECT_EQ(0xFB, readByteData(4, 0x25, 0x04));
    writeByteData(4, 0x25, 0x08, 0x00); // the model moves on
    // Clearing 0x08 drops the bits 0x01 and 0x08, which takes 0xF9 to 0xF0. Bit 0x02 was the only
    // one that the set request changed, and the model has not moved it, so it still reads as set:
    // 0xF2.
    EXPECT_EQ(0xF2, readByteData(4, 0x25, 0x04));
}

TEST_F(ColdBoard, RailFaultsHoldOffOrDropPowerGood)
{
    ASSERT_EQ("ok", ctl("rail 1 stuck"));
    writeByteData(4, 0x25, 0x08, 0x01);
    advance(5s);
    EXPECT_EQ(0x00, readByteData(4, 0x25, 0x01));
    ctl("rail 1 normal");
    // The delay ran out while the rail was stuck, so power good shows at once when the fault goes.
    EXPECT_EQ(0x80, readByteData(4, 0x25, 0x01));
    ctl("rail 1 drop");
    EXPECT_EQ(0x00, readByteData(4, 0x25, 0x01));
    ctl("rail 1 normal");
    ASSERT_EQ("ok", ctl("rail 2 delay 1500"));
    // 0x11 keeps rail 1 enabled and adds rail 2, whose power good is bit 0x40 of register 0x03.
    writeByteData(4, 0x25, 0x08, 0x11);
    advance(1499ms);
    EXPECT_EQ(0x00, readByteData(4, 0x25, 0x03) & 0x40);
    advance(1ms);
    EXPECT_EQ(0x40, readByteData(4, 0x25, 0x03) & 0x40);
    EXPECT_EQ(0, ctl("rail 14 stuck").rfind("error", 0));
}

TEST_F(ColdBoard, HotSwapNibbleAndModulePowerGoodFollowTheirEnables)
{
    writeByteData(4, 0x25, 0x09, 0x09);
    advance(299ms);
    EXPECT_EQ(0x00, readByteData(14, 0x27, 0x04));
    advance(1ms);
    EXPECT_EQ(0x0F, readByteData(14, 0x27, 0x04));

    ctl("oam unplug 5");
    writeByteData(3, 0x56, 0x60, 0xFF);
    advance(299ms);
    EXPECT_EQ(0x00, readByteData(3, 0x56, 0x61));
    advance(1ms);
    // All eight slots are enabled and slot 5 is empty: 0xFF without 1 << 5 is 0xDF.
    EXPECT_EQ(0xDF, readByteData(3, 0x56, 0x61)) << "empty slot 5 stays low";

    // A module losing power good while powered, until its state moves.
    ctl("reg set 3 0x56 0x61 0xd7");
    EXPECT_EQ(0xD7, readByteData(3, 0x56, 0x61));
    ctl("reg set 14 0x27 0x04 0x0e");
    EXPECT_EQ(0x0E, readByteData(14, 0x27, 0x04));

    // Taking the enables away moves the model, which ends the value set above; the register reads
    // 0x00 at once, with no delay.
    writeByteData(3, 0x56, 0x60, 0x00);
    EXPECT_EQ(0x00, readByteData(3, 0x56, 0x61));
    // This clears bit 0x01 and leaves 0x08 set, and the whole nibble falls, so 0x08 alone does not
    // keep it up.
    writeByteData(4, 0x25, 0x09, 0x08);
    EXPECT_EQ(0x00, readByteData(14, 0x27, 0x04));
}

TEST_F(ColdBoard, StickyForceHoldsUntilReleased)
{
    // The arguments are mask 0x08 and value 0x00. Unlike "reg set", a force stays while the model
    // changes beneath it: the power-up gives 0xFF, which reads as 0xF7 until the release uncovers
    // it.
    ASSERT_EQ("ok", ctl("reg force 3 0x56 0x61 0x08 0x00"));
    writeByteData(4, 0x25, 0x09, 0x01);
    writeByteData(3, 0x56, 0x60, 0xFF);
    advance(1s);
    EXPECT_EQ(0xF7, readByteData(3, 0x56, 0x61));
    ctl("reg release 3 0x56 0x61");
    EXPECT_EQ(0xFF, readByteData(3, 0x56, 0x61));
}

TEST_F(ColdBoard, SgpioStatusClearsOnWritingOne)
{
    for (const char* dev : {"12 0x23", "3 0x56"})
    {
        ctl(std::string("reg set ") + dev + " 0xe0 0x77");
    }
    writeByteData(12, 0x23, 0xE0, 0x05);
    writeByteData(3, 0x56, 0xE0, 0x77);
    // Writing one clears a bit and writing zero leaves it: 0x77 without 0x05 is 0x72.
    EXPECT_EQ(0x72, readByteData(12, 0x23, 0xE0));
    EXPECT_EQ(0x00, readByteData(3, 0x56, 0xE0));
}

// ---- the OAM side
// ------------------------------------------------------------

TEST_F(ColdBoard, MuxAnswersOnlyOutOfResetAndSelectsOneOam)
{
    OpenFile mux = open(2, 0x70);
    I2cDev bus2(board, 2);
    // On a cold board the mux is held in reset and does not answer. Bit 0x02 of register 0x10 in
    // the UBB FPGA, written next, lets it go.
    EXPECT_EQ(-ENXIO,
              bus2.smbus(mux, I2C_SMBUS_WRITE, 0x08, I2C_SMBUS_BYTE, nullptr));
    writeByteData(3, 0x56, 0x10, 0x02);
    // The mux takes a bit mask with one bit per channel, so 1 << 3 opens the channel of OAM 3.
    ASSERT_EQ(
        0, bus2.smbus(mux, I2C_SMBUS_WRITE, 1 << 3, I2C_SMBUS_BYTE, nullptr));
    uint8_t dac[5];
    ASSERT_EQ(5, readI2cBlock(2, 0x60, 0x60, 5, dac));
    EXPECT_EQ(0x04, dac[3]);
    EXPECT_EQ(0x06, dac[4]);

    // Writing (hi, lo) sets ((hi << 8) | lo) >> 4 on OAM 3's DAC only.
    OpenFile f = open(2, 0x60);
    i2c_smbus_data d{};
    d.block[0] = 2;
    d.block[1] = 0x2E;
    d.block[2] = 0x00;
    ASSERT_EQ(
        0, bus2.smbus(f, I2C_SMBUS_WRITE, 0x60, I2C_SMBUS_I2C_BLOCK_DATA, &d));
    // 0x2E00 >> 4 is 0x02E0, whose high byte goes to register 3 and low byte to register 4. OAM 4
    // keeps its cold 0x04, as its channel was closed.
    EXPECT_EQ("ok 0x02", ctl("reg get 2:3 0x60 3"));
    EXPECT_EQ("ok 0xe0", ctl("reg get 2:3 0x60 4"));
    EXPECT_EQ("ok 0x04", ctl("reg get 2:4 0x60 3"));

    ctl("oam unplug 3");
    EXPECT_EQ(-ENXIO, readI2cBlock(2, 0x60, 0x60, 5, dac));
    EXPECT_EQ(-ENXIO, readByteData(8, 0x56, 0x00));
    // A set bit means an absent module: 1 << 3 is 0x08. Clearing the register by request, as
    // below, brings the module back.
    EXPECT_EQ(0x08, readByteData(3, 0x56, 0x63));
    ctl("reg set 3 0x56 0x63 0x00");
    // The channel was not opened again, so the mux kept its selection while the module was away.
    // Putting the mux back into reset below cuts the DAC off.
    EXPECT_EQ(5, readI2cBlock(2, 0x60, 0x60, 5, dac));
    writeByteData(3, 0x56, 0x10, 0x00);
    EXPECT_EQ(-ENXIO, readI2cBlock(2, 0x60, 0x60, 5, dac));
}

// ---- UBB FPGA configuration
// ----------------------------------------------------

struct ConfigCase
{
    // A control request to run first, or empty for none.
    const char* setup;
    int side;
    int spiSel;
    int ready; // TULKA_DBREQ_L after the pulse and the delay
};

class Configure :
    public ColdBoard,
    public ::testing::WithParamInterface<ConfigCase>
{};

TEST_P(Configure, ProgramPulseRaisesTheDebugRequestLine)
{
    const ConfigCase& c = GetParam();
    // An empty request is itself an error, so it must not be sent.
    if (*c.setup != '\0')
    {
        ASSERT_EQ("ok", ctl(c.setup));
    }
    ctl("line set SMC_UBB_FLASH_AB_SEL " + std::to_string(c.side));
    ctl("line set SMC_UBB_FPGA_SPI_SEL " + std::to_string(c.spiSel));
    ctl("line set UBB_FPGA_PROG_B 0");
    advance(1s);
    // The rising edge starts the configuration and its 200 ms; the second spent low before it does
    // not count.
    ctl("line set UBB_FPGA_PROG_B 1");
    advance(199ms);
    EXPECT_EQ("ok 0", ctl("line get TULKA_DBREQ_L"));
    advance(1ms);
    EXPECT_EQ("ok " + std::to_string(c.ready), ctl("line get TULKA_DBREQ_L"));
}

// A set SPI select line keeps the FPGA from configuring. "bad-side 1" spoils side 1 alone, so side
// 0 still comes up, and "fail-configs 1" spoils the next attempt on whichever side is selected.
INSTANTIATE_TEST_SUITE_P(
    Cases, Configure,
    ::testing::Values(ConfigCase{"", 0, 0, 1}, ConfigCase{"", 1, 0, 1},
                      ConfigCase{"", 0, 1, 0},
                      ConfigCase{"ubbfpga bad-side 1", 1, 0, 0},
                      ConfigCase{"ubbfpga bad-side 1", 0, 0, 1},
                      ConfigCase{"ubbfpga fail-configs 1", 0, 0, 0}));

TEST_F(ColdBoard, SecondAttemptConfiguresAfterOneFailure)
{
    // The count goes down by one with each attempt, so the first pulse fails and the second one
    // configures the FPGA.
    ctl("ubbfpga fail-configs 1");
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        ctl("line set UBB_FPGA_PROG_B 0");
        ctl("line set UBB_FPGA_PROG_B 1");
        advance(1s);
    }
    EXPECT_EQ("ok 1", ctl("line get TULKA_DBREQ_L"));
}

// ---- GPIO requests
// -----------------------------------------------------------

TEST_F(ColdBoard, LineRequestsConflictAndFaultsApply)
{
    // A second client with an id of its own. Lines are held and released by session id, so this is
    // what makes the two requests conflict.
    Session other{2, {}};
    EXPECT_EQ("ok", ctl("line request GPU_BASE_PWR_GD me"));
    EXPECT_EQ("error busy",
              handleRequest(board, other, "line request GPU_BASE_PWR_GD x"));
    board.lines().releaseAll(session.id);
    EXPECT_EQ("ok",
              handleRequest(board, other, "line request GPU_BASE_PWR_GD x"));
    board.lines().releaseAll(other.id);

    ctl("line busy GPU_BASE_PWR_EN 100");
    EXPECT_EQ("error busy", ctl("line request GPU_BASE_PWR_EN me"));
    // The busy time ends at exactly 100 ms, not after it.
    advance(100ms);
    EXPECT_EQ("ok", ctl("line request GPU_BASE_PWR_EN me"));

    ctl("line fault TULKA_DBREQ_L request-fail");
    EXPECT_EQ("error failed", ctl("line request TULKA_DBREQ_L me"));
    ctl("line fault TULKA_DBREQ_L absent");
    // An absent line disappears from the list as well, so a client that looks lines up by name
    // does not find it.
    EXPECT_EQ(std::string::npos, ctl("line list").find("TULKA"));
    ctl("line fault TULKA_DBREQ_L clear");
    EXPECT_NE(std::string::npos, ctl("line list").find("TULKA"));
}

TEST_F(ColdBoard, MalformedRequestsAreErrors)
{
    // Among these are missing arguments, an address over 7 bits (0x80), a register and a value
    // over one byte (0x100), and a device that sits behind the mux but is named without its
    // channel (2 0x60).
    for (const char* request :
         {"", "reg", "reg get 4", "reg get 4 0x80 0", "reg get 99 0x25 0",
          "reg get 4 0x25 0x100", "reg set 4 0x25 0x08 0x100", "fault 4 0x25",
          "fault 4 0x25 melt", "line get NOPE", "line set GPU_BASE_PWR_EN x",
          "oam unplug 8", "rail 0 stuck", "trace 4", "reg get 2 0x60 3",
          "reg get 4 0x25 -1"})
    {
        EXPECT_EQ(0, ctl(request).rfind("error", 0)) << request;
    }
}

// ---- the faults and forces in effect ------------------------------------

struct InEffectCase
{
    // The request that puts the fault in effect. Its text may differ from what is shown, as
    // numbers are normalised: register 4 is shown as 0x04.
    const char* set;
    const char* shown; // the "faults" reply's value
    const char* clear;
    bool showsRequest = true; // shown is itself the request that sets it
};

class InEffect :
    public ColdBoard,
    public ::testing::WithParamInterface<InEffectCase>
{};

// Each fault shows while it holds and goes with its clearing request; what
// is shown sets the same fault again.
TEST_P(InEffect, ShowsTheFaultAsItsRequestUntilCleared)
{
    const InEffectCase& c = GetParam();
    // With nothing in effect the reply is a bare "ok" with no value. The same check after the
    // clearing request proves that nothing is left over.
    ASSERT_EQ("ok", ctl("faults"));
    ASSERT_EQ("ok", ctl(c.set));
    EXPECT_EQ(std::string("ok ") + c.shown, ctl("faults"));
    ASSERT_EQ("ok", ctl(c.clear));
    EXPECT_EQ("ok", ctl("faults"));
    if (c.showsRequest)
    {
        // Sends the shown text back as a request, which must give the same list again.
        ASSERT_EQ("ok", ctl(c.shown));
        EXPECT_EQ(std::string("ok ") + c.shown, ctl("faults"));
        ASSERT_EQ("ok", ctl(c.clear));
    }
}

// Some faults have no "clear" and go by setting the normal value, such as a delay of 200 or a
// count of 0. The "reg set" row shows only the bits that differ from the model: 0x80 over a cold
// 0x00 gives mask 0x80 and value 0x80. Its note on how long it lasts is no part of a request,
// hence the false.
INSTANTIATE_TEST_SUITE_P(
    Requests, InEffect,
    ::testing::Values(
        InEffectCase{"fault 4 0x25 nack", "fault 4 0x25 nack",
                     "fault 4 0x25 clear"},
        InEffectCase{"fault 4 0x25 fail-next 3 2", "fault 4 0x25 fail-next 3 2",
                     "fault 4 0x25 clear"},
        InEffectCase{"fault 14 0x4c pec-error", "fault 14 0x4c pec-error",
                     "fault 14 0x4c clear"},
        InEffectCase{"reg force 3 0x56 0x91 0x10 0x00",
                     "reg force 3 0x56 0x91 0x10 0x00",
                     "reg release 3 0x56 0x91"},
        // Behind a mux channel: the channel is part of the address.
        InEffectCase{"reg force 13:3 0x50 4 0x01 0x01",
                     "reg force 13:3 0x50 0x04 0x01 0x01",
                     "reg release 13:3 0x50 4"},
        InEffectCase{"reg set 4 0x25 0x01 0x80",
                     "reg force 4 0x25 0x01 0x80 0x80 until the model moves it",
                     "reg release 4 0x25 0x01", false},
        InEffectCase{"bus 6 missing", "bus 6 missing", "bus 6 present"},
        InEffectCase{"oam unplug 3", "oam unplug 3", "oam plug 3"},
        InEffectCase{"line fault TULKA_DBREQ_L absent",
                     "line fault TULKA_DBREQ_L absent",
                     "line fault TULKA_DBREQ_L clear"},
        InEffectCase{"line fault GPU_BASE_PWR_EN request-fail",
                     "line fault GPU_BASE_PWR_EN request-fail",
                     "line fault GPU_BASE_PWR_EN clear"},
        InEffectCase{"line busy GPU_BASE_PWR_EN 500",
                     "line busy GPU_BASE_PWR_EN 500",
                     "line busy GPU_BASE_PWR_EN 0"},
        InEffectCase{"rail 12 drop", "rail 12 drop", "rail 12 normal"},
        InEffectCase{"rail 3 delay 700", "rail 3 delay 700",
                     "rail 3 delay 200"},
        InEffectCase{"ubbfpga bad-side 1", "ubbfpga bad-side 1",
                     "ubbfpga bad-side none"},
        InEffectCase{"ubbfpga fail-configs 2", "ubbfpga fail-configs 2",
                     "ubbfpga fail-configs 0"},
        InEffectCase{"gpu 2 fault fail get_host_status 1 2308",
                     "gpu 2 fault fail get_host_status 1 2308",
                     "gpu 2 fault clear"},
        InEffectCase{"gpu 5 fault fail get_alarms",
                     "gpu 5 fault fail get_alarms", "gpu 5 fault clear"},
        InEffectCase{"gpu 0 fault bus refuse 2", "gpu 0 fault bus refuse 2",
                     "gpu 0 fault clear"},
        InEffectCase{"erot fault bad-pec 2", "erot fault bad-pec 2",
                     "erot fault clear"},
        InEffectCase{"erot silent 1", "erot silent 1", "erot silent 0"},
        InEffectCase{"retimer 3 fault nack", "retimer 3 fault nack",
                     "retimer 3 fault clear"},
        InEffectCase{"smcflash bmc fault write", "smcflash bmc fault write",
                     "smcflash bmc fault clear"},
        InEffectCase{"spi fail-reads 2", "spi fail-reads 2",
                     "spi fail-reads 0"},
        InEffectCase{"jtag fault xfer", "jtag fault xfer", "jtag fault clear"},
        InEffectCase{"jtag missing", "jtag missing", "jtag present"},
        InEffectCase{"kcs missing", "kcs missing", "kcs present"}));

TEST_F(ColdBoard, FaultsInEffectAreListedTogether)
{
    ctl("bus 6 missing");
    ctl("fault 4 0x25 read-error");
    ctl("rail 12 stuck");
    // Entries are joined by "; " and compared as one string, so their order is part of what is
    // tested.
    EXPECT_EQ("ok bus 6 missing; fault 4 0x25 read-error; rail 12 stuck",
              ctl("faults"));
    // A register force goes with its address's faults.
    ctl("reg force 4 0x25 0x08 0x01 0x01");
    ctl("fault 4 0x25 clear");
    EXPECT_EQ("ok bus 6 missing; rail 12 stuck", ctl("faults"));
}

} // namespace
} // namespace ubbsim
