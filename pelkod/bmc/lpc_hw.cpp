/*
 * Fetches POST codes from the KCS device as one raw snapshot and decodes it into list entries or a
 * count. Each fifoGet or fifoStatusGet call takes a fresh snapshot in takeSnapshot and passes it
 * to snapshotEntries or snapshotStatusCount, which both read it through Records so that counts and
 * indexes from the device cannot lead outside the buffer. The enable, port, passive and FIFO
 * option settings are only remembered for their getters and do not influence a snapshot.
 */
#include "bmc/lpc_hw.hpp"

#include "debug_log.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

namespace bmc
{

using pelko::debugLog;

namespace
{

// Reads a 16-bit value in host byte order. Copying bytes avoids an unaligned access; the caller
// must keep at and at + 1 inside the buffer.
uint16_t u16At(const KcsSnapshot& s, size_t at)
{
    uint16_t v = 0;
    std::copy_n(s.bytes.data() + at, sizeof v, reinterpret_cast<uint8_t*>(&v));
    return v;
}

// Record count and end indexes held to what the buffer has.
class Records
{
  public:
    explicit Records(const KcsSnapshot& s) : s_(s)
    {
        const size_t n = u16At(s, 0);
        // Limited before the loop below, because rawEnd uses the record number to compute a buffer
        // position.
        count_ = std::min(n, KcsSnapshot::maxRecords);
        bool clamped = count_ != n;
        for (size_t k = 0; k < count_; ++k)
        {
            clamped |= rawEnd(k) > KcsSnapshot::codeBytes;
        }
        if (clamped)
        {
            debugLog(1,
                     "KCS snapshot: %zu records, end indexes up to %zu: "
                     "reading only what the buffer holds",
                     n, maxRawEnd());
        }
    }

    size_t count() const
    {
        return count_;
    }
    // An exclusive index into the code area, shared by all records: codes lie back to back, and a
    // record begins where the previous one ends. Ends 2 and 5 give record 0 the codes 0 to 1 and
    // record 1 the codes 2 to 4.
    size_t end(size_t k) const
    {
        return std::min<size_t>(rawEnd(k), KcsSnapshot::codeBytes);
    }
    size_t start(size_t k) const
    {
        return k == 0 ? 0 : end(k - 1);
    }
    // Joins two 16-bit words, the first counting thousands: 12 and 345 give 12345. Widening comes
    // first so that the product is computed in 64 bits.
    uint64_t timestamp(size_t k) const
    {
        const size_t at = KcsSnapshot::recordsAt + KcsSnapshot::recordSize * k;
        return static_cast<uint64_t>(u16At(s_, at + 6)) * 1000 +
               u16At(s_, at + 8);
    }

  private:
    size_t rawEnd(size_t k) const
    {
        return u16At(s_,
                     KcsSnapshot::recordsAt + KcsSnapshot::recordSize * k + 2);
    }
    size_t maxRawEnd() const
    {
        size_t m = 0;
        for (size_t k = 0; k < count_; ++k)
        {
            m = std::max(m, rawEnd(k));
        }
        return m;
    }

    // Only a reference, so the snapshot must outlive this object.
    const KcsSnapshot& s_;
    size_t count_;
};

} // namespace

// Appends one entry per code byte and leaves entries already in the list alone. All codes of a
// record share its timestamp.
void snapshotEntries(const KcsSnapshot& s,
                     std::list<pelko::hal::PostCodeEntry>& entries)
{
    const Records records(s);
    debugLog(3, " Reading %d POST codes ", static_cast<int>(u16At(s, 0)));
    for (size_t k = 0; k < records.count(); ++k)
    {
        const size_t start = records.start(k);
        const size_t end = records.end(k);
        // Covers an empty record and an end index that runs backwards; without it, the unsigned
        // subtraction below would wrap.
        if (start >= end)
        {
            continue;
        }
        const size_t length = end - start;
        for (size_t n = start; n < end; ++n)
        {
            pelko::hal::PostCodeEntry e;
            e.data = s.bytes[KcsSnapshot::codesAt + n];
            // Up to four codes are numbered by position, so a three-code record gets offsets 0, 1
            // and 2; in a longer record every offset is 0.
            e.offset = length <= 4 ? static_cast<uint8_t>(n - start) : 0;
            e.flag = false;
            e.timestamp = records.timestamp(k);
            debugLog(3,
                     "  count = %03d , PostArray[%02d].PostLen = %02d , code "
                     "%02x",
                     static_cast<int>(n), static_cast<int>(k),
                     static_cast<int>(length), e.data);
            entries.push_back(e);
        }
    }
}

// Adds up the growth of the end index from the second record on, then adds 4 to a nonzero sum.
// Ends 2, 5 and 9 give 3 + 4 = 7 and so 11; a single record gives 0. Indexes that stand still or
// go back add nothing.
int snapshotStatusCount(const KcsSnapshot& s)
{
    const Records records(s);
    int count = 0;
    for (size_t k = 1; k < records.count(); ++k)
    {
        if (records.end(k) > records.end(k - 1))
        {
            count += static_cast<int>(records.end(k) - records.end(k - 1));
        }
    }
    return count != 0 ? count + 4 : 0;
}

int LpcPostCodeHw::takeSnapshot(KcsSnapshot& s)
{
    // Clearing first makes the record count 0, so a request that fills in nothing decodes as no
    // codes.
    s.bytes.fill(0);
    const int fd = open("/dev/kcs0", O_RDWR | O_CLOEXEC);
    if (fd < 0)
    {
        debugLog(1, " /dev/kcs0 open failed! ");
        return 1006;
    }
    // An untouched buffer reads as empty.
    ioctl(fd, kcsPostCodeRequest, s.bytes.data());
    close(fd);
    return 0;
}

int LpcPostCodeHw::enableSet(bool enable)
{
    enabled_ = enable;
    return 0;
}

int LpcPostCodeHw::enableGet(bool& enable)
{
    enable = enabled_;
    return 0;
}

// Gives a fixed value without opening the device. The constant exceeds the int range, hence the
// cast, and the log converts it back to unsigned for the hex format.
int LpcPostCodeHw::postCodeGet(int& code)
{
    code = static_cast<int>(0xDEADBEEF);
    debugLog(3, " post code = %x ", static_cast<unsigned>(code));
    return 0;
}

int LpcPostCodeHw::portSet(int port)
{
    port_ = port;
    return 0;
}

int LpcPostCodeHw::portGet(int& port)
{
    port = port_;
    return 0;
}

int LpcPostCodeHw::passiveSet(bool passive)
{
    passive_ = passive;
    return 0;
}

int LpcPostCodeHw::passiveGet(bool& passive)
{
    passive = passive_;
    return 0;
}

int LpcPostCodeHw::headerConnectedGet(bool& connected)
{
    connected = true;
    return 0;
}

int LpcPostCodeHw::fifoGet(std::list<pelko::hal::PostCodeEntry>& entries)
{
    // Allocated on the heap, which keeps the whole buffer off the stack. If the snapshot fails,
    // entries is left as it was.
    auto s = std::make_unique<KcsSnapshot>();
    if (int rc = takeSnapshot(*s); rc != 0)
    {
        return rc;
    }
    snapshotEntries(*s, entries);
    return 0;
}

int LpcPostCodeHw::fifoClear()
{
    return 0;
}

int LpcPostCodeHw::fifoStatusGet(int& count, bool& overflow, bool& full,
                                 bool& empty)
{
    auto s = std::make_unique<KcsSnapshot>();
    // A failed open returns its code with all four outputs unassigned.
    if (int rc = takeSnapshot(*s); rc != 0)
    {
        return rc;
    }
    count = snapshotStatusCount(*s);
    overflow = full = empty = false;
    debugLog(3, " FIFO status %d entries ", count);
    return 0;
}

int LpcPostCodeHw::fifoStatusClear()
{
    return 0;
}

// The size is a constant; the three flags echo what their setters last stored.
int LpcPostCodeHw::fifoOptionsGet(int& size, bool& circular, bool& discard,
                                  bool& autoReset)
{
    size = 512;
    circular = circular_;
    discard = discard_;
    autoReset = autoReset_;
    return 0;
}

int LpcPostCodeHw::fifoCircularSet(bool circular)
{
    circular_ = circular;
    return 0;
}

int LpcPostCodeHw::fifoDiscardSet(bool discard)
{
    discard_ = discard;
    return 0;
}

int LpcPostCodeHw::fifoAutoResetSet(bool autoReset)
{
    autoReset_ = autoReset;
    return 0;
}

} // namespace bmc
