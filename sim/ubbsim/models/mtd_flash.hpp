#pragma once

// The MTD character devices of the board (/dev/mtdK), served through the
// FUSE mount: read, write, seek, MEMGETINFO and MEMERASE, as the kernel's
// MTD layer answers them for a NOR flash.  Every MTD device of the board is
// an MtdDevice; what stands behind it (one flash, or a path routed by
// select lines) is the subclass's.

#include "../device.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace ubbsim
{

// One NOR flash's bytes: erased bytes read 0xFF, and a write can only
// clear bits, as on the part.
class FlashArray
{
  public:
    explicit FlashArray(size_t size = 0) : bytes_(size, 0xFF) {}

    size_t size() const
    {
        return bytes_.size();
    }
    void read(size_t offset, std::span<uint8_t> out) const;
    void program(size_t offset, std::span<const uint8_t> data);
    void erase(size_t offset, size_t length);
    // Control side: the content becomes data, the rest erased.
    bool load(std::span<const uint8_t> data);
    const Bytes& bytes() const
    {
        return bytes_;
    }

  private:
    Bytes bytes_;
};

class MtdDevice
{
  public:
    virtual ~MtdDevice() = default;

    // K of /dev/mtdK.
    virtual unsigned mtdIndex() const = 0;
    // Whether /dev/mtdK opens now (the driver is bound).
    virtual bool mtdPresent() const = 0;
    virtual size_t mtdSize() const = 0;
    virtual size_t mtdEraseSize() const = 0;

    // Byte ranges inside the device; negative errno on failure.
    virtual int mtdRead(size_t offset, std::span<uint8_t> out) = 0;
    virtual int mtdWrite(size_t offset, std::span<const uint8_t> data) = 0;
    virtual int mtdErase(size_t offset, size_t length) = 0;

    // A client opened or closed the node: a transfer is in progress
    // between the two.
    virtual void mtdOpened() {}
    virtual void mtdClosed() {}
};

// A flash off every bus, reached only as /dev/mtdK: no registers, and a bus
// transfer to it fails.  An erase size that does not divide the size makes
// the whole device one erase block.
class FlashMtdDevice : public Device, public MtdDevice
{
  public:
    FlashMtdDevice(unsigned mtd, size_t size, size_t eraseSize) :
        mtd_(mtd), size_(size),
        eraseSize_(eraseSize == 0 || size % eraseSize != 0 ? size : eraseSize)
    {}

    int transfer(std::span<Msg> /*msgs*/) override
    {
        return -EIO;
    }
    std::optional<unsigned> peek(unsigned /*reg*/) override
    {
        return std::nullopt;
    }
    bool poke(unsigned /*reg*/, unsigned /*value*/) override
    {
        return false;
    }

    unsigned mtdIndex() const override
    {
        return mtd_;
    }
    size_t mtdSize() const override
    {
        return size_;
    }
    size_t mtdEraseSize() const override
    {
        return eraseSize_;
    }

  protected:
    bool inRange(size_t offset, size_t length) const
    {
        return offset <= size_ && length <= size_ - offset;
    }
    // In range and on whole erase blocks, as MEMERASE requires.
    bool erasable(size_t offset, size_t length) const
    {
        return inRange(offset, length) && offset % eraseSize_ == 0 &&
               length % eraseSize_ == 0;
    }

    const unsigned mtd_;
    const size_t size_;
    const size_t eraseSize_;
};

} // namespace ubbsim
