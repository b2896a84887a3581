// The image store's costs against their floors: CalculateHash of a file
// against OpenSSL's SHA-384 of the same bytes in memory (the compute
// floor), and one FetchAHDR plus Verify of a small image through busdock
// and the eROT model against the time the verification request and its
// reply take on a 400 kHz SMBus.  Run in the board environment with
// busdock serving bus 15 (bench_imagestore.sh).

#include "imagestore/image_hash.hpp"
#include "imagestore/image_store.hpp"
#include "quiet_median.hpp"
#include "results.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

namespace
{

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

void hashThroughput()
{
    const std::string path = "/tmp/bench-imagestore.bin";
    for (size_t size : {size_t{64} << 10, size_t{1} << 20, size_t{16} << 20})
    {
        std::vector<uint8_t> bytes(size);
        for (size_t i = 0; i < size; ++i)
        {
            bytes[i] = static_cast<uint8_t>(i * 131 + 7);
        }
        writeFile(path, bytes);
        uint8_t digest[48];
        const int rounds = size > (1U << 20) ? 9 : 41;
        const double file = medianMs(rounds, [&] {
            return CalculateHash(path, static_cast<uint32_t>(size), digest);
        });
        const double memory = medianMs(rounds, [&] {
            unsigned n = 0;
            return EVP_Digest(bytes.data(), bytes.size(), digest, &n,
                              EVP_sha384(), nullptr) == 1;
        });
        const double mib = static_cast<double>(size) / (1 << 20);
        std::printf("CalculateHash %6zu KiB  %8.3f ms (%7.1f MiB/s)  "
                    "SHA-384 in memory %8.3f ms (%7.1f MiB/s)  (x%.2f)\n",
                    size >> 10, file, mib / file * 1e3, memory,
                    mib / memory * 1e3, file / memory);
        bench::addResult(bench::format("CalculateHash of %zu KiB", size >> 10),
                         bench::format("%.3f ms", file),
                         bench::format("%.3f ms (SHA-384 in memory)", memory),
                         bench::format("%.2f", file / memory), rounds);
    }
    std::filesystem::remove(path);
}

// Bytes on the wire of one MCTP message: 9 per 64-byte packet besides
// the payload (address, SMBus command and count, MCTP headers, PEC).
size_t wireBytes(size_t message)
{
    return message + 9 * ((message + 63) / 64);
}

void fetchAndVerify()
{
    std::filesystem::create_directories("/var/lib/images/A");
    std::vector<uint8_t> image(4000);
    for (size_t i = 0; i < image.size(); ++i)
    {
        image[i] = static_cast<uint8_t>(i);
    }
    std::vector<uint8_t> header(578, 0);
    header[0] = 'A', header[1] = 'H', header[2] = 'D', header[3] = 'R';
    header[10] = 0x00, header[11] = 0x08;
    header[32] = static_cast<uint8_t>(image.size());
    header[33] = static_cast<uint8_t>(image.size() >> 8);
    unsigned n = 0;
    EVP_Digest(image.data(), image.size(), header.data() + 434, &n,
               EVP_sha384(), nullptr);
    writeFile("/var/lib/images/A/rm.bin", image);
    writeFile("/var/lib/images/A/rm.ahdr", header);
    auto strategy = CreateImageProcessStrategy({nullptr, false}, 0, 0x800);
    const double fetch = medianMs(21, [&] { return strategy->FetchAHDR(); });
    const double both = medianMs(
        21, [&] { return strategy->FetchAHDR() && strategy->Verify(); });
    // Request: 8-byte header, 53 bytes of flags, id, lengths and digest,
    // the 578-byte image header; reply: header and status.
    const size_t bytes = wireBytes(8 + 53 + 578) + wireBytes(8 + 1);
    const double floor = 1e3 * 9.0 * static_cast<double>(bytes) / 400e3;
    if (both < 0)
    {
        std::printf("FetchAHDR + Verify: the verification failed\n");
        return;
    }
    std::printf("FetchAHDR (4000-byte image)        median %8.3f ms\n", fetch);
    std::printf("FetchAHDR + Verify through busdock median %8.3f ms  "
                "%zu B on the wire, floor 400kHz %6.3f ms  (x%.2f)\n",
                both, bytes, floor, both / floor);
    bench::addResult("FetchAHDR + Verify through busdock",
                     bench::format("%.3f ms", both),
                     bench::format("%.3f ms (400 kHz wire)", floor),
                     bench::format("%.2f", both / floor), 21);
}

} // namespace

int main()
{
    hashThroughput();
    fetchAndVerify();
    return 0;
}
