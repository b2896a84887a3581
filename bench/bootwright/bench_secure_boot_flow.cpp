// One whole secure boot (SecureBootFlow, cold start, the main road: every
// device matches the store, nothing programmed) against its floor,
// measured in the same run: the bytes the flow moved to and from the eROT
// (the model's wire counts) at 9 bit times each on a 400 kHz SMBus, the
// flash read-backs it left in the scratch area at a SPI NOR read rate of
// 6.25 MB/s (single I/O at 50 MHz, as bench_ubb_spi takes it), and
// SHA-384 over every stored image of the active side and every read-back
// at OpenSSL's speed in this process.  The per-component verification
// times show where the rest goes.  The board, busdock and fusewarden are
// set up by bench_secure_boot_flow.sh; bootwright's D-Bus service runs on
// a thread of this program, as in bootwright.

#include "bench_service.hpp"
#include "erot_wire.hpp"
#include "imagestore/image_store.hpp"
#include "power/power_standby.hpp"
#include "quiet_median.hpp"
#include "secureboot/erot_reports.hpp"
#include "secureboot/ifwi_device.hpp"
#include "secureboot/secure_boot.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace
{

namespace fs = std::filesystem;

constexpr double norBytesPerSecond = 6.25e6;
constexpr double smbusBitsPerSecond = 400e3;

std::string fileBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<fs::path> filesIn(const fs::path& folder, const char* extension)
{
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
    {
        if (entry.is_regular_file() &&
            (extension == nullptr || entry.path().extension() == extension))
        {
            files.push_back(entry.path());
        }
    }
    return files;
}

// The read-backs the flow left: the IFWI dump and every file of the
// scratch area's sides.
std::vector<fs::path> readBacks()
{
    std::vector<fs::path> files;
    if (fs::is_regular_file(ifwiDumpPath))
    {
        files.emplace_back(ifwiDumpPath);
    }
    for (const char* side : {"A", "B"})
    {
        for (auto& f : filesIn(fs::path(scratchRoot) / side, nullptr))
        {
            files.push_back(std::move(f));
        }
    }
    return files;
}

// Median time of one SHA-384 pass over every file's bytes, held in memory.
double Sha384Ms(const std::vector<fs::path>& files, size_t& bytes)
{
    std::vector<std::string> contents;
    bytes = 0;
    for (const auto& f : files)
    {
        contents.push_back(fileBytes(f));
        bytes += contents.back().size();
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    return medianMs(21, [&] {
        for (const auto& c : contents)
        {
            if (EVP_Digest(c.data(), c.size(), digest, &length, EVP_sha384(),
                           nullptr) != 1)
            {
                return false;
            }
        }
        return true;
    });
}

size_t totalSize(const std::vector<fs::path>& files)
{
    size_t n = 0;
    for (const auto& f : files)
    {
        n += fs::file_size(f);
    }
    return n;
}

} // namespace

int main()
{
    static PowerContext power;
    sem_t* section = StartBootwrightService(power);
    if (section == nullptr)
    {
        return 1;
    }
    // Set up as main leaves it before the flow, its lines not shown.
    SecureBootService* service = nullptr;
    const bool ready = medianMs(1, [&] {
                           if (!Stby_Pwr_on_Sqnc_1(power))
                           {
                               return false;
                           }
                           service = ServiceOnSideA(section, power);
                           ReadBKCManifest(*service);
                           return PrepareScratchArea();
                       }) >= 0;
    if (!ready)
    {
        std::printf("standby sequence 1 or the scratch area failed\n");
        return 1;
    }
    WireCount before, after;
    if (!readWire(before))
    {
        std::printf("the eROT model gave no wire counts\n");
        return 1;
    }
    const double flow = medianMs(1, [&] {
        SecureBootFlow(*service, power);
        return service->bootFailureCode.load() == 0;
    });
    if (flow < 0 || !readWire(after))
    {
        std::printf("the secure boot failed (code %d)\n",
                    service->bootFailureCode.load());
        return 1;
    }
    const double wireBytes =
        static_cast<double>(after.in - before.in + after.out - before.out);
    const double wireMs = 1e3 * 9.0 * wireBytes / smbusBitsPerSecond;
    const std::vector<fs::path> backs = readBacks();
    const double readBackBytes = static_cast<double>(totalSize(backs));
    const double readBackMs = 1e3 * readBackBytes / norBytesPerSecond;
    std::vector<fs::path> hashed =
        filesIn(fs::path(imageStoreRoot) / "A", ".bin");
    hashed.insert(hashed.end(), backs.begin(), backs.end());
    size_t hashedBytes = 0;
    const double shaMs = Sha384Ms(hashed, hashedBytes);
    const double floorMs = wireMs + readBackMs + shaMs;
    std::printf("SecureBootFlow (UBB_TIME_SCALE=%s) %9.1f ms\n",
                std::getenv("UBB_TIME_SCALE") != nullptr
                    ? std::getenv("UBB_TIME_SCALE")
                    : "1",
                flow);
    std::printf("  eROT wire bytes %.0f (in %llu, out %llu): %.1f ms at "
                "400 kHz\n",
                wireBytes, after.in - before.in, after.out - before.out,
                wireMs);
    std::printf("  read-back bytes %.0f in %zu files: %.1f ms at 6.25 MB/s\n",
                readBackBytes, backs.size(), readBackMs);
    std::printf("  SHA-384 over %zu files, %zu bytes: %.3f ms\n", hashed.size(),
                hashedBytes, shaMs);
    std::printf("  floor %.1f ms, SecureBootFlow / floor %.2f\n", floorMs,
                flow / floorMs);
    for (const auto& [name, seconds] : service->verificationTimes)
    {
        std::printf("  %-9s verified in %8.1f ms\n", name.c_str(),
                    seconds * 1e3);
    }
    std::fflush(stdout);
    std::quick_exit(0);
}
