// Feeds header files of any content to the image store's readers: the
// base and the two special FetchAHDR readers, the inactive reader and the
// header dump.  The readers use the store's fixed paths, so the target
// runs in a mount namespace of its own with /var/lib on tmpfs.

#include "imagestore/image_store.hpp"
#include "zalvolib.hpp"

#include <sched.h>
#include <sys/mount.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

// The parts of the board the readers reach beyond the files.
bool WriteI2CBytes(const char*, unsigned, const uint8_t*, unsigned)
{
    return false;
}
bool ReadUBBFPGA(ImageProcessStrategy&, uint8_t, uint32_t)
{
    return false;
}
int RunErotImageVerify(const BootSectionHandle&, uint16_t, const uint8_t*,
                       const uint8_t*)
{
    std::abort(); // no reader verifies
}

namespace
{

void writeFile(const std::string& path, const uint8_t* data, size_t size)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data),
               static_cast<std::streamsize>(size));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/var/lib", "tmpfs", 0, nullptr) != 0)
    {
        std::perror("fuzz_image_headers: a private /var/lib (root?)");
        std::abort();
    }
    for (const char* side : {"/var/lib/images/A", "/var/lib/images/B"})
    {
        std::filesystem::create_directories(side);
    }
    std::freopen("/dev/null", "w", stdout);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 701)
    {
        return 0;
    }
    static const uint32_t ids[] = {0x400, 0x500, 0x601, 0x800, 0x900};
    const uint32_t id = ids[data[0] % 5];
    const uint8_t side = data[0] >> 7;
    auto strategy = CreateImageProcessStrategy({}, side, id);
    const uint8_t image[100] = {1, 2, 3};
    for (const auto& path : {strategy->activeAhdrPath, strategy->inactiveAhdrPath})
    {
        writeFile(path, data + 1, size - 1);
    }
    writeFile(strategy->activeImagePath, image, sizeof image);
    writeFile(strategy->inactiveImagePath, image, sizeof image);
    strategy->FetchAHDR();
    ProcessInactiveAHDR(strategy, id);
    DumpAHDR(strategy->inactiveAhdr, strategy->inactiveAhdrPath);
    FormatImageVersion(*strategy, side);
    return 0;
}
