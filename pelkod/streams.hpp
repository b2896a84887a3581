#pragma once

// The three carriers of protocol values: the input stream reads a call's
// arguments in place from the receive buffer, the output stream collects
// reply blocks in chained fixed blocks, the status stream collects (code,
// text) entries.  Every value is big-endian on the wire.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pelko
{

class inputStream
{
  public:
    inputStream(const uint8_t* start, uint32_t length) :
        position_(start), length_(length), remaining_(length)
    {}

    uint8_t readByte();
    uint32_t readU32();
    uint64_t readU64();
    // A pointer to the next n bytes in place (they are skipped), or null.
    const uint8_t* view(uint32_t n);
    void readBytes(uint8_t* out, uint32_t n);
    void readU32Array(uint32_t* out, uint32_t count);
    void readU64Array(uint64_t* out, uint32_t count);
    // u32 count and a view of that many bytes; empty on error.
    std::string_view readString();

    bool error() const
    {
        return error_;
    }
    uint32_t remaining() const
    {
        return remaining_;
    }
    uint32_t length() const
    {
        return length_;
    }

  private:
    // True when n bytes can be taken; sets the sticky error otherwise.
    bool take(uint64_t n);

    const uint8_t* position_;
    uint32_t length_;
    uint32_t remaining_;
    bool error_ = false;
};

class outputStream
{
  public:
    static constexpr size_t blockSize = 24480;

    outputStream();
    outputStream(const outputStream&) = delete;
    outputStream& operator=(const outputStream&) = delete;

    void writeByte(uint8_t v);
    void writeU32(uint32_t v);
    void writeU64(uint64_t v);
    void writeBytes(const uint8_t* data, uint32_t n);
    void writeString(std::string_view s);
    void writeU32Array(const uint32_t* values, uint32_t count);
    void writeU64Array(const uint64_t* values, uint32_t count);

    void openLengthPlaceholder();
    void closeLengthPlaceholder();

    bool error() const
    {
        return error_;
    }
    size_t total() const
    {
        return total_;
    }

    struct Block
    {
        uint8_t data[blockSize];
        size_t used = 0;
    };
    // The blocks in wire order.
    std::vector<const Block*> blocks() const;

    // Where the stream stands; cutBlockAt goes back to it.
    struct mark
    {
        size_t extraBlocks;
        size_t used;
        size_t total;
    };
    mark here() const
    {
        return {more_.size(), last_->used, total_};
    }
    // After a call whose output failed: drops what it wrote after m and
    // leaves a block of the result alone in its place (length 4, then
    // result), so that the reply still holds one whole block per invoked
    // call and the client's reading stays in step with the stream.  The
    // stream stays in error.
    static constexpr size_t failedBlockSize = 8;
    void cutBlockAt(mark m, uint32_t result);

    // Test hook for the fuzzer and unit tests: a stream that cannot grow
    // past maxBlocks blocks behaves as one whose allocation failed.
    void limitBlocks(size_t maxBlocks)
    {
        maxBlocks_ = maxBlocks;
    }

  private:
    // Room for n unsplittable bytes in the current block (a new one when
    // needed); null once in error.
    uint8_t* room(size_t n);
    // pastLimit: the one block the empty block of a cut call may add.
    bool newBlock(bool pastLimit = false);
    void counted(size_t n);

    Block first_;
    std::vector<std::unique_ptr<Block>> more_;
    Block* last_ = &first_;
    size_t total_ = 0;
    bool error_ = false;
    size_t maxBlocks_ = SIZE_MAX;
    uint8_t* placeholder_ = nullptr;
    size_t sincePlaceholder_ = 0;
};

class statusStream
{
  public:
    struct Entry
    {
        uint32_t code;
        std::string text;
    };

    void add(uint32_t code, std::string text)
    {
        entries_.push_back({code, std::move(text)});
    }
    // Sum over entries of 8 plus the text length.
    size_t size() const;
    const std::vector<Entry>& entries() const
    {
        return entries_;
    }
    // The stream's bytes as they go on the wire: u32 L (0 when empty), then
    // the entry count and per entry code, text length and text.
    std::vector<uint8_t> encode() const;

  private:
    std::vector<Entry> entries_;
};

inline void putU32(uint8_t* at, uint32_t v)
{
    at[0] = static_cast<uint8_t>(v >> 24);
    at[1] = static_cast<uint8_t>(v >> 16);
    at[2] = static_cast<uint8_t>(v >> 8);
    at[3] = static_cast<uint8_t>(v);
}

inline uint32_t getU32(const uint8_t* at)
{
    return static_cast<uint32_t>(at[0]) << 24 |
           static_cast<uint32_t>(at[1]) << 16 |
           static_cast<uint32_t>(at[2]) << 8 | at[3];
}

} // namespace pelko
