/*
 * Reads requests from a byte buffer and builds replies in a chain of fixed-size blocks. Both
 * directions keep a sticky error: after the first failure reads give zero or empty values and
 * ordinary writes do nothing, so a caller can make a run of calls and check once. cutBlockAt() is
 * the exception, replacing a failed part of the reply with a short result. statusStream collects
 * code and text entries and encodes them into one length-prefixed piece.
 */
#include "streams.hpp"

#include <cstring>
#include <new>

namespace pelko
{

// Checks without consuming; the caller advances position_ and remaining_ together. A failed read
// leaves both where they were.
bool inputStream::take(uint64_t n)
{
    if (error_)
    {
        return false;
    }
    if (n > remaining_)
    {
        error_ = true;
        return false;
    }
    return true;
}

uint8_t inputStream::readByte()
{
    if (!take(1))
    {
        return 0;
    }
    const uint8_t v = *position_;
    ++position_;
    --remaining_;
    return v;
}

uint32_t inputStream::readU32()
{
    if (!take(4))
    {
        return 0;
    }
    const uint32_t v = getU32(position_);
    position_ += 4;
    remaining_ -= 4;
    return v;
}

uint64_t inputStream::readU64()
{
    if (!take(8))
    {
        return 0;
    }
    // The high half comes first: the words 1 and 2 give 4294967298.
    const uint64_t v =
        static_cast<uint64_t>(getU32(position_)) << 32 | getU32(position_ + 4);
    position_ += 8;
    remaining_ -= 8;
    return v;
}

// Points into the request buffer instead of copying, so the result is good only while that buffer
// keeps its contents.
const uint8_t* inputStream::view(uint32_t n)
{
    if (!take(n))
    {
        return nullptr;
    }
    const uint8_t* at = position_;
    position_ += n;
    remaining_ -= n;
    return at;
}

void inputStream::readBytes(uint8_t* out, uint32_t n)
{
    // On failure out is left untouched.
    if (const uint8_t* at = view(n); at != nullptr && n > 0)
    {
        std::memcpy(out, at, n);
    }
}

void inputStream::readU32Array(uint32_t* out, uint32_t count)
{
    // 64-bit byte length: a huge count cannot wrap past the check.
    if (!take(uint64_t{count} * 4))
    {
        return;
    }
    // The whole length was checked above, so these reads cannot run short and a truncated array
    // writes nothing to out. In 32 bits, a count of 1073741824 times 4 would have wrapped to 0.
    for (uint32_t i = 0; i < count; ++i)
    {
        out[i] = readU32();
    }
}

void inputStream::readU64Array(uint64_t* out, uint32_t count)
{
    if (!take(uint64_t{count} * 8))
    {
        return;
    }
    for (uint32_t i = 0; i < count; ++i)
    {
        out[i] = readU64();
    }
}

// The result refers to the request buffer and has no terminating zero. It is empty both for a
// length of 0 and on failure.
std::string_view inputStream::readString()
{
    const uint32_t n = readU32();
    const uint8_t* at = view(n);
    if (at == nullptr)
    {
        return {};
    }
    return {reinterpret_cast<const char*>(at), n};
}

outputStream::outputStream() = default;

bool outputStream::newBlock(bool pastLimit)
{
    // The 1 stands for first_, which is not in more_: with a limit of 4, three extra blocks are
    // the most.
    if (!pastLimit && 1 + more_.size() >= maxBlocks_)
    {
        error_ = true;
        return false;
    }
    auto block = std::unique_ptr<Block>(new (std::nothrow) Block);
    if (!block)
    {
        error_ = true;
        return false;
    }
    last_ = block.get();
    more_.push_back(std::move(block));
    return true;
}

// Reserves n adjacent bytes, which the caller must fill. If 3 bytes are left and 4 are needed, a
// new block starts and the 3 stay unused, so a number is not split. n must not exceed blockSize.
uint8_t* outputStream::room(size_t n)
{
    if (error_)
    {
        return nullptr;
    }
    if (blockSize - last_->used < n && !newBlock())
    {
        return nullptr;
    }
    uint8_t* at = last_->data + last_->used;
    last_->used += n;
    return at;
}

// Kept apart from room() so that the placeholder's own four bytes stay out of the length it will
// hold.
void outputStream::counted(size_t n)
{
    total_ += n;
    if (placeholder_ != nullptr)
    {
        sincePlaceholder_ += n;
    }
}

void outputStream::writeByte(uint8_t v)
{
    if (uint8_t* at = room(1))
    {
        *at = v;
        counted(1);
    }
}

void outputStream::writeU32(uint32_t v)
{
    if (uint8_t* at = room(4))
    {
        putU32(at, v);
        counted(4);
    }
}

void outputStream::writeU64(uint64_t v)
{
    if (uint8_t* at = room(8))
    {
        putU32(at, static_cast<uint32_t>(v >> 32));
        putU32(at + 4, static_cast<uint32_t>(v));
        counted(8);
    }
}

void outputStream::writeBytes(const uint8_t* data, uint32_t n)
{
    writeU32(n);
    size_t left = n;
    while (left > 0 && !error_)
    {
        // Unlike numbers, the data may be split: with 10 bytes free, 25 go as 10 and then 15, if a
        // block holds that many. A failure midway leaves the first part in place.
        if (last_->used == blockSize && !newBlock())
        {
            return;
        }
        const size_t chunk = std::min(left, blockSize - last_->used);
        std::memcpy(last_->data + last_->used, data, chunk);
        last_->used += chunk;
        counted(chunk);
        data += chunk;
        left -= chunk;
    }
}

void outputStream::writeString(std::string_view s)
{
    writeBytes(reinterpret_cast<const uint8_t*>(s.data()),
               static_cast<uint32_t>(s.size()));
}

void outputStream::writeU32Array(const uint32_t* values, uint32_t count)
{
    writeU32(count);
    for (uint32_t i = 0; i < count && !error_; ++i)
    {
        writeU32(values[i]);
    }
}

void outputStream::writeU64Array(const uint64_t* values, uint32_t count)
{
    writeU32(count);
    for (uint32_t i = 0; i < count && !error_; ++i)
    {
        writeU64(values[i]);
    }
}

// One placeholder at a time: opening another forgets the first, whose field stays 0.
void outputStream::openLengthPlaceholder()
{
    if (uint8_t* at = room(4))
    {
        putU32(at, 0);
        total_ += 4;
        placeholder_ = at;
        sincePlaceholder_ = 0;
    }
}

void outputStream::closeLengthPlaceholder()
{
    if (placeholder_ == nullptr)
    {
        return;
    }
    if (!error_)
    {
        // Counts what was written since the opening: a 32-bit number and a 5-byte string give 4 +
        // 4 + 5 = 13.
        putU32(placeholder_, static_cast<uint32_t>(sincePlaceholder_));
    }
    placeholder_ = nullptr;
    sincePlaceholder_ = 0;
}

// Rolls back to a mark taken earlier on this stream and puts a length of 4 and the result there.
// The mark must not lie ahead of the current end, or resize() would add null blocks. error_ stays
// set, so later ordinary writes are dropped.
void outputStream::cutBlockAt(mark m, uint32_t result)
{
    error_ = true;
    more_.resize(m.extraBlocks);
    // The block last_ pointed to may just have been freed.
    last_ = more_.empty() ? &first_ : more_.back().get();
    last_->used = m.used;
    total_ = m.total;
    placeholder_ = nullptr;
    sincePlaceholder_ = 0;
    // The eight bytes may pass the block limit by one block: they are what
    // keeps the reply readable.
    if (blockSize - last_->used < failedBlockSize && !newBlock(true))
    {
        return;
    }
    // Written directly because room() refuses once error_ is set.
    putU32(last_->data + last_->used, 4);
    putU32(last_->data + last_->used + 4, result);
    last_->used += failedBlockSize;
    total_ += failedBlockSize;
}

// In writing order. The pointers belong to the stream, and cutBlockAt() can free some of them.
std::vector<const outputStream::Block*> outputStream::blocks() const
{
    std::vector<const Block*> out{&first_};
    for (const auto& b : more_)
    {
        out.push_back(b.get());
    }
    return out;
}

size_t statusStream::size() const
{
    size_t n = 0;
    for (const Entry& e : entries_)
    {
        // 8 is the code and the text length, four bytes each.
        n += 8 + e.text.size();
    }
    return n;
}

std::vector<uint8_t> statusStream::encode() const
{
    std::vector<uint8_t> out;
    // Appended byte by byte: GCC 12 takes a ranged insert of a local array
    // for a write past the vector's end (-Wstringop-overflow).
    auto u32 = [&out](uint32_t v) {
        uint8_t b[4];
        putU32(b, v);
        for (const uint8_t byte : b)
        {
            out.push_back(byte);
        }
    };
    if (entries_.empty())
    {
        u32(0);
        return out;
    }
    // Covers the count word and the entries, not itself: one entry with a 3-byte text gives 4 + 11
    // = 15, and 19 bytes in all. Without entries a single zero word is sent, with no count.
    u32(static_cast<uint32_t>(4 + size()));
    u32(static_cast<uint32_t>(entries_.size()));
    for (const Entry& e : entries_)
    {
        u32(e.code);
        u32(static_cast<uint32_t>(e.text.size()));
        out.insert(out.end(), e.text.begin(), e.text.end());
    }
    return out;
}

} // namespace pelko
