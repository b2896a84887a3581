// The UBB SPI path in process: the MTD device behind the SPI controller,
// routed by the select lines and the UBB FPGA's IFWI select registers, and
// its count of overlapping uses.

#include "board_config.hpp"
#include "control.hpp"
#include "i2c_dev.hpp"
#include "models/ubb_spi.hpp"

#include <linux/i2c-dev.h>

#include <cerrno>

#include <gtest/gtest.h>

namespace ubbsim
{
namespace
{

constexpr int ubbBus = 3;
constexpr unsigned ubbFpga = 0x56;

// The shipped board with the SPI controller's driver bound.
class BoundSpiController : public ::testing::Test
{
  protected:
    BoundSpiController()
    {
        loadBoardFile(board, UBBSIM_BOARD_JSON);
        spi = board.findFirst<UbbSpiPath>();
        EXPECT_EQ(spi->bind("1e631000.spi\n"), 0);
    }

    std::string ctl(const std::string& line)
    {
        return handleRequest(board, session, line);
    }

    int writeUbb(uint8_t reg, uint8_t value)
    {
        OpenFile f;
        f.address = ubbFpga;
        i2c_smbus_data d{};
        d.byte = value;
        return I2cDev(board, ubbBus)
            .smbus(f, I2C_SMBUS_WRITE, reg, I2C_SMBUS_BYTE_DATA, &d);
    }

    unsigned readUbb(uint8_t reg)
    {
        OpenFile f;
        f.address = ubbFpga;
        i2c_smbus_data d{};
        EXPECT_EQ(I2cDev(board, ubbBus)
                      .smbus(f, I2C_SMBUS_READ, reg, I2C_SMBUS_BYTE_DATA, &d),
                  0);
        return d.byte;
    }

    Bytes read(size_t offset, size_t n)
    {
        Bytes out(n);
        EXPECT_EQ(spi->mtdRead(offset, out), 0);
        return out;
    }

    void fill(const std::string& flash, uint8_t value)
    {
        Bytes content(64, value);
        ASSERT_TRUE(spi->flash(flash)->load(content));
    }

    Board board;
    Session session;
    UbbSpiPath* spi = nullptr;
};

TEST_F(BoundSpiController, SelectLinesRouteTheUbbFpgaPartitions)
{
    fill("fpga-a", 0xA0);
    fill("fpga-b", 0xB0);
    board.lines().set("SMC_UBB_FPGA_SPI_SEL", 1);
    EXPECT_EQ(read(0, 2), (Bytes{0xA0, 0xA0}));
    board.lines().set("SMC_UBB_FLASH_AB_SEL", 1);
    EXPECT_EQ(read(63, 2), (Bytes{0xB0, 0xFF}));

    // NOR: a write only clears bits; an erase is whole blocks of 0xFF.
    const Bytes data{0x0F};
    EXPECT_EQ(spi->mtdWrite(0, data), 0);
    EXPECT_EQ(read(0, 1), (Bytes{0x00}));
    EXPECT_EQ(spi->mtdErase(0, 100), -EINVAL);
    EXPECT_EQ(spi->mtdErase(0, spi->mtdEraseSize()), 0);
    EXPECT_EQ(read(0, 1), (Bytes{0xFF}));
    EXPECT_EQ(read(0, 1), (Bytes{0xFF}));
    EXPECT_EQ(spi->flash("fpga-a")->bytes()[0], 0xA0);
}

TEST_F(BoundSpiController, DriverFilesAnswerAsTheDriverCore)
{
    EXPECT_EQ(spi->bind("1e631000.spi"), EBUSY);
    EXPECT_EQ(spi->unbind("1e630000.spi"), ENODEV);
    EXPECT_EQ(spi->unbind("1e631000.spi\n"), 0);
    EXPECT_FALSE(spi->mtdPresent());
    Bytes out(1);
    EXPECT_EQ(spi->mtdRead(0, out), -ENODEV);
    EXPECT_EQ(spi->unbind("1e631000.spi"), ENODEV);
    EXPECT_EQ(ctl("spi counts"), "ok binds=1 unbinds=1 overlaps=0 transfers=0");
}

struct IfwiCase
{
    const char* name;
    uint8_t select;   // register 0x40
    uint8_t presence; // register 0x63
    uint8_t reads;    // the OAM whose flash a read returns (0xFF: none)
    uint8_t mismatch; // register 0x42 after the read
};

class IfwiRoute :
    public BoundSpiController,
    public ::testing::WithParamInterface<IfwiCase>
{};

// Every OAM's flash holds its own number; OAMs 4 and 5 hold the same as 3.
TEST_P(IfwiRoute, ReadsTheLowestSelectedAndFlagsTheOthersThatDiffer)
{
    const IfwiCase& c = GetParam();
    for (unsigned oam = 0; oam < 8; ++oam)
    {
        fill("ifwi-" + std::to_string(oam),
             static_cast<uint8_t>(oam == 4 || oam == 5 ? 3 : oam));
    }
    ASSERT_EQ(ctl("reg set 3 0x56 0x63 " + std::to_string(c.presence)), "ok");
    ASSERT_EQ(writeUbb(0x40, c.select), 0);
    ASSERT_EQ(writeUbb(0x42, 0xFF), 0);
    EXPECT_EQ(readUbb(0x42), 0xFF); // armed until a transfer
    EXPECT_EQ(read(0, 1)[0], c.reads) << c.name;
    EXPECT_EQ(readUbb(0x42), c.mismatch) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IfwiRoute,
    ::testing::Values(IfwiCase{"one OAM", 0x04, 0x00, 2, 0x00},
                      IfwiCase{"equal OAMs", 0x38, 0x00, 3, 0x00},
                      IfwiCase{"all, all present", 0xFF, 0x00, 0, 0xFE},
                      IfwiCase{"OAM 0 absent", 0xFF, 0x01, 1, 0xFD},
                      IfwiCase{"only equal ones present", 0xFF, 0xC7, 3, 0xC7},
                      IfwiCase{"selected OAM unplugged", 0x02, 0x02, 0xFF,
                               0x02},
                      IfwiCase{"nothing selected", 0x00, 0x00, 0xFF, 0x00}),
    [](const auto& info) {
        std::string n = info.param.name;
        for (char& ch : n)
        {
            ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        }
        return n;
    });

TEST_F(BoundSpiController, IfwiWriteGoesToEverySelectedPresentOam)
{
    ASSERT_EQ(ctl("oam unplug 6"), "ok");
    ASSERT_EQ(writeUbb(0x40, 0xFF), 0);
    ASSERT_EQ(writeUbb(0x42, 0xFF), 0);
    const Bytes data{0x12, 0x34};
    EXPECT_EQ(spi->mtdWrite(8, data), 0);
    for (unsigned oam = 0; oam < 8; ++oam)
    {
        const Bytes& flash = spi->flash("ifwi-" + std::to_string(oam))->bytes();
        EXPECT_EQ(flash[8], oam == 6 ? 0xFF : 0x12) << oam;
    }
    EXPECT_EQ(readUbb(0x42), 0x40); // consistent: M == P
}

// The detector counts a change of the path while it is in use, and only
// then.
TEST_F(BoundSpiController, OverlappingUseOfThePathIsCounted)
{
    board.lines().set("SMC_UBB_FPGA_SPI_SEL", 1);
    ASSERT_EQ(writeUbb(0x40, 0x01), 0);
    EXPECT_EQ(ctl("spi overlaps"), "ok 0");

    spi->mtdOpened();                             // a copy reads the flash ...
    board.lines().set("SMC_UBB_FPGA_SPI_SEL", 0); // ... and the path moves
    spi->mtdClosed();
    EXPECT_EQ(ctl("spi overlaps"), "ok 1 last SMC_UBB_FPGA_SPI_SEL=0");

    ASSERT_EQ(ctl("spi begin"), "ok"); // a programming script runs
    ASSERT_EQ(writeUbb(0x40, 0x02), 0);
    EXPECT_EQ(spi->unbind("1e631000.spi"), 0);
    ASSERT_EQ(ctl("spi end"), "ok");
    EXPECT_EQ(ctl("spi overlaps"), "ok 3 last unbind");
    EXPECT_EQ(ctl("spi end"), "error no script use in progress");

    EXPECT_EQ(spi->bind("1e631000.spi"), 0);
    board.lines().set("SMC_UBB_FLASH_AB_SEL", 1);
    EXPECT_EQ(ctl("spi overlaps"), "ok 3 last unbind");
    EXPECT_EQ(ctl("spi clear"), "ok");
    EXPECT_EQ(ctl("spi overlaps"), "ok 0");
}

TEST_F(BoundSpiController, MissingMtdAndFailingReadsAreInjected)
{
    EXPECT_EQ(ctl("spi fail-reads 1"), "ok");
    Bytes out(4);
    EXPECT_EQ(spi->mtdRead(0, out), -EIO);
    EXPECT_EQ(spi->mtdRead(0, out), 0);
    EXPECT_EQ(ctl("spi mtd missing"), "ok");
    EXPECT_FALSE(spi->mtdPresent());
    EXPECT_TRUE(spi->bound());
    EXPECT_EQ(ctl("spi load ifwi-9 /dev/null").rfind("error no flash", 0), 0U);
}

} // namespace
} // namespace ubbsim
