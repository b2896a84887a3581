#pragma once

// The UBB SPI path: the SMC's SPI controller "1e631000.spi" (bound and
// unbound through the aspeed-smc driver files of the sysfs tree) and the
// flashes it reaches, served as one MTD device while the driver is bound.
//   SMC_UBB_FPGA_SPI_SEL = 1: the UBB FPGA's flash, the partition that
//     SMC_UBB_FLASH_AB_SEL selects (0 = A, 1 = B);
//   SMC_UBB_FPGA_SPI_SEL = 0: the IFWI flashes of the present OAMs that the
//     UBB FPGA's register 0x40 selects (0x41 kept 0).  A read returns the
//     lowest selected OAM's flash, a write goes to all selected; after a
//     transfer 0x42 reads the presence P with the bits of the selected
//     OAMs whose flash differs from that reference set (0xFF arms it).
// It also counts overlapping uses of the path: a change of either select
// line, of 0x40/0x41 or of the bind state while the MTD node is open or a
// programming script has marked its use ("spi begin").
//   options: {"mtd": 5, "flash_size": 1048576, "erase_size": 65536,
//             "fpga": "ubb_fpga"}

#include "mtd_flash.hpp"

#include <array>
#include <string>

namespace ubbsim
{

class Board;
class UbbFpga;
struct ModelOptions;
class Options;

class UbbSpiPath : public FlashMtdDevice
{
  public:
    static constexpr const char* controllerName = "1e631000.spi";
    static constexpr const char* flashName = "ubb-spi2:0";

    explicit UbbSpiPath(const ModelOptions& options);

    void wire(Board& board) override;

    bool mtdPresent() const override
    {
        return bound_ && !mtdMissing_;
    }
    int mtdRead(size_t offset, std::span<uint8_t> out) override;
    int mtdWrite(size_t offset, std::span<const uint8_t> data) override;
    int mtdErase(size_t offset, size_t length) override;
    void mtdOpened() override;
    void mtdClosed() override;
    void inEffect(const std::string& where, const std::string& id,
                  std::vector<std::string>& out) const override;

    // The driver files: 0 or an errno as the driver core answers.
    int bind(const std::string& device);
    int unbind(const std::string& device);
    bool bound() const
    {
        return bound_;
    }

    // Control side.
    struct Counts
    {
        unsigned binds = 0;
        unsigned unbinds = 0;
        unsigned overlaps = 0;
        unsigned transfers = 0; // opens of the MTD node
    };
    const Counts& counts() const
    {
        return counts_;
    }
    void clearCounts()
    {
        counts_ = {};
    }
    std::string lastOverlap() const
    {
        return lastOverlap_;
    }
    void beginScript();
    bool endScript();
    unsigned usesInProgress() const
    {
        return openCount_ + scripts_;
    }
    // The MTD entry (name file and node) stays away after a bind.
    void setMtdMissing(bool missing)
    {
        mtdMissing_ = missing;
    }
    // The next n reads of the node fail with EIO.
    void failReads(unsigned n)
    {
        failReads_ = n;
    }
    // "fpga-a", "fpga-b", "ifwi-0" .. "ifwi-7"; nullptr for another name.
    FlashArray* flash(const std::string& name);

  private:
    explicit UbbSpiPath(const Options& opts);
    void pathChanged(const std::string& what);
    uint8_t selectedOams() const;
    uint8_t presenceRegister() const;
    FlashArray* fpgaPartition();
    void noteIfwiTransfer(uint8_t selected, size_t offset, size_t length);

    Board* board_ = nullptr;
    UbbFpga* fpga_ = nullptr;
    std::string fpgaId_;
    std::array<FlashArray, 2> partitions_;
    std::array<FlashArray, 8> ifwi_;
    bool bound_ = false;
    bool mtdMissing_ = false;
    bool mismatchArmed_ = false;
    unsigned failReads_ = 0;
    unsigned openCount_ = 0;
    unsigned scripts_ = 0;
    Counts counts_;
    std::string lastOverlap_;
};

} // namespace ubbsim
