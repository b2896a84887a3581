#pragma once

// The SMC's boot flash behind its SPI controller "1e620000.spi": the chip
// holding the running firmware (/dev/mtd0, "bmc"), the backup chip
// ("bmc_backup") and the partitions of the backup chip that the firmware
// copy erases ("bmc_backup_update", "smc_ahdr_update", "apcfg_update").
// Each is one MTD device, listed with its name (and its read-only view
// mtdKro) under devices/platform/ahb/1e620000.spi/mtd of the sysfs tree.
// A partition keeps no bytes of its own: it is a window of its chip.
//   chip:      {"mtd": 0, "name": "bmc", "size": 262144, "erase_size": 4096}
//   partition: {"mtd": 2, "name": "smc_ahdr_update", "of": "smc_backup",
//               "offset": 253952, "size": 4096}
// Faults per device: the next reads, writes or erases fail with EIO until
// cleared.

#include "mtd_flash.hpp"

#include <string>
#include <vector>

namespace ubbsim
{

class Board;
struct ModelOptions;
class Options;

class SmcFlash : public FlashMtdDevice
{
  public:
    static constexpr const char* controllerName = "1e620000.spi";

    explicit SmcFlash(const ModelOptions& options);

    void wire(Board& board) override;

    bool mtdPresent() const override
    {
        return true;
    }
    int mtdRead(size_t offset, std::span<uint8_t> out) override;
    int mtdWrite(size_t offset, std::span<const uint8_t> data) override;
    int mtdErase(size_t offset, size_t length) override;
    void inEffect(const std::string& where, const std::string& id,
                  std::vector<std::string>& out) const override;

    const std::string& partitionName() const
    {
        return name_;
    }

    // Control side: "smcflash NAME load FILE|save FILE|erase|state|
    // fault read|write|erase|clear".
    std::string control(const std::vector<std::string>& args);

  private:
    explicit SmcFlash(const Options& opts);
    FlashArray& chip();

    std::string name_;
    std::string parentId_;
    size_t offset_ = 0; // inside the chip (partitions)
    FlashArray own_;
    SmcFlash* parent_ = nullptr;
    bool failReads_ = false;
    bool failWrites_ = false;
    bool failErases_ = false;
    unsigned reads_ = 0;
    unsigned writes_ = 0;
    unsigned erases_ = 0;
};

// "smcflash NAME ..." or "smcflash erase PATH" (the erase tool's stand-in:
// /dev/mtdK or /dev/mtd/NAME); throws std::runtime_error with the text.
std::string smcFlashRequest(Board& board, const std::vector<std::string>& a);

} // namespace ubbsim
