/*
 * Models flash devices that are either a whole chip with its own bytes or a window of another
 * chip. Every access goes through chip(), which picks the array, and adds offset_, so a change
 * made through a partition shows in its chip. wire() must run before a partition is used, since
 * until then chip() would return the partition's own unsized array. smcFlashRequest() finds a
 * device by name or mtd number and hands the request to its control().
 */
#include "smc_flash.hpp"

#include "../board.hpp"
#include "../options.hpp"
#include "../registry.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace ubbsim
{

// Wraps the options once and delegates, because the base class needs values from them before the
// body runs.
SmcFlash::SmcFlash(const ModelOptions& options) : SmcFlash(Options(options)) {}

SmcFlash::SmcFlash(const Options& opts) :
    FlashMtdDevice(opts.number("mtd", 0), opts.number("size", 256U << 10),
                   opts.number("erase_size", 4096))
{
    name_ = opts.text("name", "bmc");
    parentId_ = opts.text("of", "");
    offset_ = opts.number("offset", 0);
    // Only a whole chip allocates storage.
    if (parentId_.empty())
    {
        own_ = FlashArray(size_);
    }
}

void SmcFlash::wire(Board& board)
{
    if (parentId_.empty())
    {
        return;
    }
    parent_ = board.find<SmcFlash>(parentId_);
    // chip() follows a single link, so a partition of a partition is refused. The offset is
    // compared first so that the subtraction cannot wrap. In a 262144-byte chip, offset 253952
    // leaves 8192 bytes, and a 4096-byte window fits.
    if (parent_ == nullptr || parent_->parent_ != nullptr ||
        offset_ > parent_->size_ || size_ > parent_->size_ - offset_)
    {
        throw std::runtime_error("smc-flash " + name_ +
                                 ": no chip holds it (of " + parentId_ + ")");
    }
}

FlashArray& SmcFlash::chip()
{
    return parent_ != nullptr ? parent_->own_ : own_;
}

int SmcFlash::mtdRead(size_t offset, std::span<uint8_t> out)
{
    // The fault is tested before the range, so a failing device answers -EIO even to a bad range,
    // and the attempt is not counted.
    if (failReads_)
    {
        return -EIO;
    }
    if (!inRange(offset, out.size()))
    {
        return -EINVAL;
    }
    ++reads_;
    chip().read(offset_ + offset, out);
    return 0;
}

int SmcFlash::mtdWrite(size_t offset, std::span<const uint8_t> data)
{
    if (failWrites_)
    {
        return -EIO;
    }
    // Checks the offset as the caller gave it, relative to this device, before offset_ turns it
    // into a place in the chip.
    if (!inRange(offset, data.size()))
    {
        return -EINVAL;
    }
    ++writes_;
    chip().program(offset_ + offset, data);
    return 0;
}

int SmcFlash::mtdErase(size_t offset, size_t length)
{
    if (failErases_)
    {
        return -EIO;
    }
    if (!erasable(offset, length))
    {
        return -EINVAL;
    }
    ++erases_;
    // For a partition at 253952, erasing 4096 bytes from 0 clears 253952..258047 of the chip.
    chip().erase(offset_ + offset, length);
    return 0;
}

std::string SmcFlash::control(const std::vector<std::string>& a)
{
    // Words 0 and 1 are the request name and the device. Missing words become empty and end in the
    // usage error below.
    const std::string op = a.size() > 2 ? a[2] : "";
    const std::string what = a.size() > 3 ? a[3] : "";
    if (op == "load" && !what.empty())
    {
        std::ifstream in(what, std::ios::binary);
        const Bytes data{std::istreambuf_iterator<char>(in), {}};
        // A file that cannot be opened has the fail bit but not the end bit. An empty file passes
        // and leaves the device erased.
        if (!in.good() && !in.eof())
        {
            throw std::runtime_error("cannot read " + what);
        }
        // Tested before the erase, so a file that is too large leaves the old contents in place.
        if (data.size() > size_)
        {
            throw std::runtime_error(what + " is larger than " + name_);
        }
        // Goes to the array directly, so loading works while a fault is set and does not disturb
        // the counts. Erasing the whole device first removes old bytes beyond the end of a shorter
        // file.
        chip().erase(offset_, size_);
        chip().program(offset_, data);
        return "";
    }
    if (op == "save" && !what.empty())
    {
        Bytes data(size_);
        // Also bypasses mtdRead, so a read fault does not stop a save.
        chip().read(offset_, data);
        std::ofstream out(what, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data.data()),
                  static_cast<std::streamsize>(data.size()));
        if (!out)
        {
            throw std::runtime_error("cannot write " + what);
        }
        return "";
    }
    if (op == "erase")
    {
        // The erase tool's whole-device erase.
        return mtdErase(0, size_) == 0 ? "" : "failed";
    }
    if (op == "state")
    {
        return "mtd=" + std::to_string(mtd_) +
               " size=" + std::to_string(size_) +
               " reads=" + std::to_string(reads_) +
               " writes=" + std::to_string(writes_) +
               " erases=" + std::to_string(erases_) +
               " fault=" + (failReads_ ? "read" : "") +
               (failWrites_ ? "write" : "") + (failErases_ ? "erase" : "");
    }
    if (op == "fault" && (what == "read" || what == "write" ||
                          what == "erase" || what == "clear"))
    {
        // Sets all three flags from one word, so a new fault replaces the previous one and "clear"
        // matches none of them.
        failReads_ = what == "read";
        failWrites_ = what == "write";
        failErases_ = what == "erase";
        return "";
    }
    if (op == "clear")
    {
        reads_ = writes_ = erases_ = 0;
        return "";
    }
    throw std::runtime_error("smcflash NAME load FILE|save FILE|erase|state|"
                             "clear|fault read|write|erase|clear");
}

std::string smcFlashRequest(Board& board, const std::vector<std::string>& a)
{
    if (a.size() < 2)
    {
        throw std::runtime_error("smcflash NAME ... | erase PATH");
    }
    std::vector<std::string> args = a;
    std::string wanted = a[1];
    if (wanted == "erase" && a.size() > 2)
    {
        // /dev/mtd/NAME or /dev/mtdK, as the erase tool is given it.
        const std::string& path = a[2];
        // "/dev/mtd/bmc" gives "bmc" and "/dev/mtd2" gives "mtd2". A path without a slash is kept
        // whole, as npos + 1 is 0.
        wanted = path.substr(path.find_last_of('/') + 1);
        // Puts the words in the order control() expects, with the op third.
        args = {a[0], wanted, "erase"};
    }
    for (SmcFlash* flash : board.findAll<SmcFlash>())
    {
        if (flash->partitionName() == wanted ||
            "mtd" + std::to_string(flash->mtdIndex()) == wanted)
        {
            const std::string value = flash->control(args);
            // control() reports a failed erase as a value; here it becomes an exception like the
            // other errors.
            if (value == "failed")
            {
                throw std::runtime_error("erase of " + wanted + " failed");
            }
            return value.empty() ? "ok" : "ok " + value;
        }
    }
    throw std::runtime_error("no smc flash " + wanted);
}

void SmcFlash::inEffect(const std::string& /*where*/, const std::string& /*id*/,
                        std::vector<std::string>& out) const
{
    const char* kind = failReads_    ? "read"
                       : failWrites_ ? "write"
                       : failErases_ ? "erase"
                                     : nullptr;
    if (kind != nullptr)
    {
        // Worded as the request that would set the same fault again.
        out.push_back("smcflash " + name_ + " fault " + kind);
    }
}

UBBSIM_MODEL("smc-flash", SmcFlash);

} // namespace ubbsim
