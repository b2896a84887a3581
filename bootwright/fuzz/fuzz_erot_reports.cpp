// Feeds eROT data of any content to what the secure boot makes of it: the
// image information derived from a header, a component entry and a BKC
// entry read from the input, then, through the command library with the
// input as its replies, two passes of the trace-log printer, the BKC
// manifest intake and the revocation walk.

#include "fuzz_replies.hpp"
#include "imagestore/image_store.hpp"
#include "secureboot/erot_reports.hpp"
#include "secureboot/secure_boot.hpp"
#include "secureboot/secure_image_info.hpp"
#include "zalvolib.hpp"

#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

// The input's bytes from offset as a record, zero-filled past its end.
template <typename T>
T record(const uint8_t* data, size_t size, size_t offset)
{
    T value{};
    if (offset < size)
    {
        std::memcpy(&value, data + offset,
                    std::min(size - offset, sizeof value));
    }
    return value;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The component-information retry sleeps one second a try.
    setenv("UBB_TIME_SCALE", "0.000001", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The same bytes serve as the records and as the replies.
    const auto header = record<AHDR>(data, size, 0);
    ComponentInfoRecord info;
    info.info = record<ComponentInfoEntry>(data, size, 1);
    info.componentId = info.info.componentId;
    const auto bkc = record<BKCManifestEntry>(data, size, 3);
    PublishImageInfo(info.componentId,
                     DeriveImageInfo(header, &bkc, &info, info.componentId));

    setFuzzReplies(data, size);
    TraceLogPrinter printer;
    PrintDebugTraceLog(printer);
    PrintDebugTraceLog(printer);
    std::map<std::string, BKCManifestEntry> manifest{{"UBB_FPGA", {0x400, 0}},
                                                     {"Retimer", {0x600, 0}}};
    ReadBKCManifest(manifest);
    ReportSvnRevocation(BootSectionHandle{nullptr, false});
    return 0;
}
