// Feeds boot partition records and component-information lists of any
// content to what the service makes of them while it is built: the flash
// sides, the eROT-side header records, the SMC FPGA hashes and the lines.

#include "secureboot/component_ids.hpp"
#include "secureboot/erot_intake.hpp"
#include "secureboot/secure_boot.hpp"

#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
    {
        return 0;
    }
    // The first byte splits the input: that many 3-byte record entries,
    // then whole 334-byte information entries.
    const size_t bprBytes =
        std::min<size_t>(data[0] * sizeof(BPREntry), size - 1);
    const auto bprCount = static_cast<uint32_t>(bprBytes / sizeof(BPREntry));
    std::vector<BPREntry> bpr(bprCount);
    if (bprCount != 0)
    {
        std::memcpy(bpr.data(), data + 1, bprCount * sizeof(BPREntry));
    }
    const size_t rest = size - 1 - bprBytes;
    const auto infoCount =
        static_cast<uint32_t>(rest / sizeof(ComponentInfoEntry));
    std::vector<ComponentInfoEntry> info(infoCount);
    if (infoCount != 0)
    {
        std::memcpy(info.data(), data + 1 + bprBytes,
                    infoCount * sizeof(ComponentInfoEntry));
    }

    BootPartitionRecord flash;
    ServiceAhdrs ahdrs;
    std::map<std::string, ComponentInfoRecord> componentInfo;
    for (const auto& row : componentTable)
    {
        flash.sides[row.componentId] = 0;
        componentInfo[row.serviceName] = {row.componentId, {}};
    }
    TakeBootPartitionRecord(flash, bpr.data(), bprCount);
    ComponentIntake intake{flash, ahdrs, componentInfo};
    TakeComponentInformation(intake, info.data(), infoCount);
    if (componentInfo.size() != 12)
    {
        std::abort(); // the intake never adds a key
    }
    return 0;
}
