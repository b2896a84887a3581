/*
 * Routes reads, writes and erases of one MTD device to the flash that the board's select lines and
 * the FPGA model's registers point at. The route is worked out anew on each access, so nothing has
 * to be refreshed when a line or register changes. IFWI reads and writes also update the FPGA's
 * mismatch register 0x42, while accesses to the FPGA partitions leave it alone. Separately, open
 * nodes and marked scripts are counted as uses, and a route or bind change during a use is
 * recorded but not prevented.
 */
#include "ubb_spi.hpp"

#include "../board.hpp"
#include "../options.hpp"
#include "../registry.hpp"
#include "ubb_fpga.hpp"

#include <algorithm>
#include <cerrno>

namespace ubbsim
{

namespace
{

constexpr unsigned selectReg = 0x40;
constexpr unsigned selectReg2 = 0x41;
constexpr unsigned mismatchReg = 0x42;

// Drops trailing blanks and newlines, so a name written with echo, "1e631000.spi\n", still
// matches. Text made only of these becomes empty.
std::string trimmed(const std::string& text)
{
    const auto end = text.find_last_not_of(" \n");
    return end == std::string::npos ? "" : text.substr(0, end + 1);
}

} // namespace

// Delegates so that the options are parsed once and are ready for the base class initializer,
// which needs the sizes.
UbbSpiPath::UbbSpiPath(const ModelOptions& options) :
    UbbSpiPath(Options(options))
{}

UbbSpiPath::UbbSpiPath(const Options& opts) :
    FlashMtdDevice(opts.number("mtd", 5), opts.number("flash_size", 1U << 20),
                   opts.number("erase_size", 1U << 16))
{
    fpgaId_ = opts.text("fpga", "ubb_fpga");
    // Filled in the body because size_ belongs to the base class, which is constructed before
    // these arrays get their real size.
    partitions_.fill(FlashArray(size_));
    ifwi_.fill(FlashArray(size_));
}

void UbbSpiPath::wire(Board& board)
{
    board_ = &board;
    fpga_ = board.find<UbbFpga>(fpgaId_);
    // The lambda copies the line pointer, since the loop variable is gone by the time a level
    // changes.
    for (const char* line : {spiSelLine, flashSelLine})
    {
        board.lines().listen(line, [this, line](int level) {
            pathChanged(std::string(line) + "=" + std::to_string(level));
        });
    }
    if (fpga_ != nullptr)
    {
        fpga_->setWriteListener([this](unsigned reg, uint8_t value) {
            // Any write to a select register counts as a change, even one that stores the same
            // value. Only 0xFF written to 0x42 arms the check; arming takes effect at the next
            // IFWI transfer.
            if (reg == selectReg || reg == selectReg2)
            {
                pathChanged("register " + std::to_string(reg));
            }
            else if (reg == mismatchReg && value == 0xFF)
            {
                mismatchArmed_ = true;
            }
        });
    }
}

void UbbSpiPath::pathChanged(const std::string& what)
{
    // One change adds one overlap however many uses are open, and lastOverlap_ keeps just the
    // latest cause.
    if (usesInProgress() > 0)
    {
        ++counts_.overlaps;
        lastOverlap_ = what;
    }
}

int UbbSpiPath::bind(const std::string& device)
{
    if (trimmed(device) != controllerName)
    {
        return ENODEV;
    }
    if (bound_)
    {
        return EBUSY;
    }
    pathChanged("bind");
    bound_ = true;
    ++counts_.binds;
    return 0;
}

int UbbSpiPath::unbind(const std::string& device)
{
    if (trimmed(device) != controllerName || !bound_)
    {
        return ENODEV;
    }
    // An open node does not block the unbind: it is noted as an overlap, and later accesses get
    // ENODEV because mtdPresent() turns false.
    pathChanged("unbind");
    bound_ = false;
    ++counts_.unbinds;
    return 0;
}

void UbbSpiPath::beginScript()
{
    ++scripts_;
}

bool UbbSpiPath::endScript()
{
    // Refuses an end without a begin; decrementing the unsigned count at 0 would wrap and make the
    // path look in use.
    if (scripts_ == 0)
    {
        return false;
    }
    --scripts_;
    return true;
}

void UbbSpiPath::mtdOpened()
{
    ++openCount_;
    ++counts_.transfers;
}

void UbbSpiPath::mtdClosed()
{
    // Same guard against wrapping as in endScript().
    if (openCount_ > 0)
    {
        --openCount_;
    }
}

FlashArray* UbbSpiPath::flash(const std::string& name)
{
    if (name == "fpga-a" || name == "fpga-b")
    {
        return &partitions_[name == "fpga-a" ? 0 : 1];
    }
    // The length check comes first, so name[5] exists: "ifwi-3" gives index 3, while "ifwi-8" and
    // "ifwi-10" give nullptr.
    if (name.size() == 6 && name.starts_with("ifwi-") && name[5] >= '0' &&
        name[5] <= '7')
    {
        return &ifwi_[static_cast<size_t>(name[5] - '0')];
    }
    return nullptr;
}

FlashArray* UbbSpiPath::fpgaPartition()
{
    // nullptr tells the callers to take the IFWI route; an unset select line counts as 0 and ends
    // up there too.
    if (board_ == nullptr || board_->lines().get(spiSelLine).value_or(0) != 1)
    {
        return nullptr;
    }
    // The comparison serves as the index: level 1 picks partition B, any other level or an unset
    // line picks A.
    return &partitions_[board_->lines().get(flashSelLine).value_or(0) == 1];
}

// Present OAMs the IFWI path selects; an unplugged OAM is never selected.
uint8_t UbbSpiPath::selectedOams() const
{
    // wire() sets board_ before fpga_, so a non-null fpga_ means that board_ can be used below.
    if (fpga_ == nullptr || fpga_->storedRegister(selectReg2) != 0)
    {
        return 0;
    }
    uint8_t mask = fpga_->storedRegister(selectReg);
    for (unsigned oam = 0; oam < board_->oamCount(); ++oam)
    {
        if (!board_->oamPresent(oam))
        {
            // With 0x0F in the select register and OAM 2 unplugged, the result is 0x0B.
            mask &= static_cast<uint8_t>(~(1U << oam));
        }
    }
    return mask;
}

// A set bit means absent, the same polarity as the FPGA's 0x63.
uint8_t UbbSpiPath::presenceRegister() const
{
    uint8_t p = 0;
    for (unsigned oam = 0; oam < board_->oamCount(); ++oam)
    {
        if (!board_->oamPresent(oam))
        {
            p |= static_cast<uint8_t>(1U << oam);
        }
    }
    return p;
}

// MISO check of a transfer: the selected OAMs whose bytes differ from the
// lowest one's are flagged in 0x42 (accumulated until the next arm).
void UbbSpiPath::noteIfwiTransfer(uint8_t selected, size_t offset,
                                  size_t length)
{
    if (fpga_ == nullptr)
    {
        return;
    }
    // __builtin_ctz is undefined for 0, so an empty selection uses 8: the loop then starts at 9
    // and compares nothing, and the modulo keeps the array index valid. For 0x0D the reference is
    // OAM 0, and OAMs 2 and 3 are compared with it.
    const unsigned reference =
        selected == 0 ? 8 : static_cast<unsigned>(__builtin_ctz(selected));
    const Bytes& ref = ifwi_[reference % 8].bytes();
    uint8_t differ = 0;
    for (unsigned oam = reference + 1; oam < 8; ++oam)
    {
        const Bytes& other = ifwi_[oam].bytes();
        if ((selected & (1U << oam)) &&
            !std::equal(ref.begin() + static_cast<std::ptrdiff_t>(offset),
                        ref.begin() +
                            static_cast<std::ptrdiff_t>(offset + length),
                        other.begin() + static_cast<std::ptrdiff_t>(offset)))
        {
            differ |= static_cast<uint8_t>(1U << oam);
        }
    }
    // The first transfer after arming starts from the presence bits, later ones from the stored
    // value. With presence 0xF0 and OAM 3 differing, 0x42 becomes 0xF8 and stays so after a
    // matching transfer.
    const uint8_t before = mismatchArmed_ ? presenceRegister()
                                          : fpga_->storedRegister(mismatchReg);
    mismatchArmed_ = false;
    // Stored directly rather than as a bus write, so the write listener is not called and a result
    // of 0xFF cannot arm the check again.
    fpga_->storeRegister(mismatchReg, before | differ);
}

int UbbSpiPath::mtdRead(size_t offset, std::span<uint8_t> out)
{
    if (!mtdPresent())
    {
        return -ENODEV;
    }
    // Checked after presence but before the range: a read of a missing device does not use up a
    // forced failure, while an out-of-range read does.
    if (failReads_ > 0)
    {
        --failReads_;
        return -EIO;
    }
    if (!inRange(offset, out.size()))
    {
        return -EINVAL;
    }
    if (FlashArray* part = fpgaPartition())
    {
        part->read(offset, out);
        return 0;
    }
    const uint8_t selected = selectedOams();
    if (selected == 0)
    {
        std::fill(out.begin(), out.end(), 0xFF); // nothing drives MISO
        noteIfwiTransfer(selected, offset, out.size());
        return 0;
    }
    // The lowest set bit picks the flash, the same one noteIfwiTransfer() takes as its reference.
    ifwi_[static_cast<size_t>(__builtin_ctz(selected))].read(offset, out);
    noteIfwiTransfer(selected, offset, out.size());
    return 0;
}

int UbbSpiPath::mtdWrite(size_t offset, std::span<const uint8_t> data)
{
    if (!mtdPresent())
    {
        return -ENODEV;
    }
    if (!inRange(offset, data.size()))
    {
        return -EINVAL;
    }
    if (FlashArray* part = fpgaPartition())
    {
        part->program(offset, data);
        return 0;
    }
    // With no OAM selected the data goes nowhere, yet the write still succeeds, as the master gets
    // no acknowledgement over SPI.
    const uint8_t selected = selectedOams();
    for (unsigned oam = 0; oam < 8; ++oam)
    {
        if (selected & (1U << oam))
        {
            ifwi_[oam].program(offset, data);
        }
    }
    // Runs after programming, so the comparison sees the resulting contents of the flashes and not
    // the data sent.
    noteIfwiTransfer(selected, offset, data.size());
    return 0;
}

int UbbSpiPath::mtdErase(size_t offset, size_t length)
{
    if (!mtdPresent())
    {
        return -ENODEV;
    }
    if (!erasable(offset, length))
    {
        return -EINVAL;
    }
    if (FlashArray* part = fpgaPartition())
    {
        part->erase(offset, length);
        return 0;
    }
    // Erases each selected flash without a comparison, so 0x42 and a pending arm stay as they are.
    const uint8_t selected = selectedOams();
    for (unsigned oam = 0; oam < 8; ++oam)
    {
        if (selected & (1U << oam))
        {
            ifwi_[oam].erase(offset, length);
        }
    }
    return 0;
}

void UbbSpiPath::inEffect(const std::string& /*where*/,
                          const std::string& /*id*/,
                          std::vector<std::string>& out) const
{
    if (mtdMissing_)
    {
        out.push_back("spi mtd missing");
    }
    if (failReads_ != 0)
    {
        // Shows the failures still to come: failReads(3) followed by one failed read reports 2.
        out.push_back("spi fail-reads " + std::to_string(failReads_));
    }
}

UBBSIM_MODEL("ubb-spi-path", UbbSpiPath);

} // namespace ubbsim
