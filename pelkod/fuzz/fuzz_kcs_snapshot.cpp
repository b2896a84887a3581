// The KCS device's POST-code snapshot (14,340 bytes) into the FIFO entries
// and the status count: whatever the record count and the end indexes
// say, nothing outside the buffer is read.

#include "bmc/lpc_hw.hpp"
#include "debug_log.hpp"

#include <algorithm>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    pelko::verbosity = -1;
    auto s = std::make_unique<bmc::KcsSnapshot>();
    std::copy_n(data, std::min(size, s->bytes.size()), s->bytes.begin());
    std::list<pelko::hal::PostCodeEntry> entries;
    bmc::snapshotEntries(*s, entries);
    // A record may start below the end of the one before, so the code
    // area can be read more than once, but never past a record's reach.
    if (entries.size() >
        bmc::KcsSnapshot::maxRecords * bmc::KcsSnapshot::codeBytes)
    {
        __builtin_trap();
    }
    // Rises and falls of the end indexes each count: the sum is held to
    // the records and the code area, not to the codes themselves.
    const int count = bmc::snapshotStatusCount(*s);
    if (count < 0 || count > 4 + 1023 * 4096)
    {
        __builtin_trap();
    }
    return 0;
}
