// Feeds any text to the vr_config.json reader, through a file as bootwright
// reads it, and checks what the records that come out may hold.

#include "vr/vr_inventory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{

// One memory file for every input; read through /proc/self/fd as a path.
int memoryFile = -1;
std::string memoryPath;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    memoryFile = memfd_create("vr_config.json", MFD_CLOEXEC);
    if (memoryFile < 0)
    {
        std::perror("fuzz_vr_config: memfd_create");
        std::abort();
    }
    memoryPath = "/proc/self/fd/" + std::to_string(memoryFile);
    std::freopen("/dev/null", "w", stdout);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (ftruncate(memoryFile, 0) != 0 ||
        pwrite(memoryFile, data, size, 0) != static_cast<ssize_t>(size))
    {
        std::abort();
    }
    const auto text = ReadVRConfigText(memoryPath);
    if (!text || text->size() != size)
    {
        std::abort(); // a regular file is always read whole
    }
    for (const VRConfigEntry& entry : ParseVRConfig(*text, "vr_config.json"))
    {
        (void)entry.model.size();
        (void)entry.name.size();
    }
    return 0;
}
