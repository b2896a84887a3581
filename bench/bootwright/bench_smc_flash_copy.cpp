// The SMC firmware flash copy on a full-size simulated boot flash (both
// chips 44,171,264 bytes, equal, as on a board whose backup is current):
// CopySmcFirmware's two dd dumps and two SHA-384 digests, against reading
// the same bytes from the same two devices and hashing them with OpenSSL
// in this process (64 KiB reads, and dd's 512-byte blocks), measured in
// the same run.  The board is set up by
// bench_smc_flash_copy.sh.

#include "imagestore/image_store.hpp"
#include "imagestore/smc_flash_copy.hpp"
#include "quiet_median.hpp"
#include "results.hpp"
#include "secureboot/secure_boot.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace
{

constexpr size_t copyBytes = 86272UL * 512;

// Reads the first copyBytes of a device in blocks of blockSize and digests
// them; false when it could not be read whole.
bool ReadAndHash(const std::string& device, size_t blockSize)
{
    const int fd = open(device.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        return false;
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(
        EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(context.get(), EVP_sha384(), nullptr);
    std::vector<unsigned char> block(blockSize);
    size_t total = 0;
    while (total < copyBytes)
    {
        const ssize_t n = read(fd, block.data(), block.size());
        if (n <= 0)
        {
            break;
        }
        EVP_DigestUpdate(context.get(), block.data(), static_cast<size_t>(n));
        total += static_cast<size_t>(n);
    }
    close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    return total >= copyBytes;
}

} // namespace

int main()
{
    if (!PrepareScratchArea())
    {
        std::fprintf(stderr, "no scratch area\n");
        return 1;
    }
    std::string backup;
    FindSmcMtdByName(smcBackupPartition, backup);
    if (backup.empty())
    {
        std::fprintf(stderr, "no bmc_backup device\n");
        return 1;
    }
    BootPartitionRecord record;
    record.sides[0x200] = 0;
    constexpr int runs = 3;
    const double copy = medianMs(runs, [&] {
        SmcFlashPaths paths;
        return CopySmcFirmware(record, paths);
    });
    const double floor = medianMs(runs, [&] {
        return ReadAndHash("/dev/mtd0", 1 << 16) &&
               ReadAndHash("/dev/" + backup, 1 << 16);
    });
    // dd's own block size: one device request per 512 bytes.
    const double smallReads = medianMs(runs, [&] {
        return ReadAndHash("/dev/mtd0", 512) &&
               ReadAndHash("/dev/" + backup, 512);
    });
    if (copy < 0 || floor < 0 || smallReads < 0)
    {
        std::fprintf(stderr, "a copy or a read failed\n");
        return 1;
    }
    std::printf("SMC flash copy, equal chips of %zu bytes (median of %d):\n",
                copyBytes, runs);
    std::printf("  CopySmcFirmware (2 dumps, 2 digests)   %9.1f ms\n", copy);
    std::printf("  read both devices + SHA-384 in-process %9.1f ms\n", floor);
    std::printf("  ratio                                  %9.2f\n",
                copy / floor);
    std::printf("  the same reads in 512-byte blocks      %9.1f ms (ratio "
                "%.2f)\n",
                smallReads, copy / smallReads);
    bench::addResult("SMC flash copy", bench::format("%.1f ms", copy),
                     bench::format("%.1f ms (64 KiB reads)", floor),
                     bench::format("%.2f", copy / floor), runs);
    bench::addResult("SMC flash copy against dd's block size",
                     bench::format("%.1f ms", copy),
                     bench::format("%.1f ms (512-byte reads)", smallReads),
                     bench::format("%.2f", copy / smallReads), runs);
    return 0;
}
