// One whole secure boot (SecureBootFlow, cold start, the main road: every
// device matches the store, nothing programmed), timed, and beside it the
// unit costs of what the flow does, measured bare in the same run against
// the same board: the shortest time of one eROT exchange through busdock,
// of one I2C transfer on each bus named in BENCH_FLOW_I2C ("BUS:ADDR ..."),
// of one flash read of each BENCH_FLOW_MTD device and size ("mtdN:SIZE ..."),
// of one D-Bus round trip and of one signal sent, and SHA-384's time per
// byte at OpenSSL's speed in this process.  bench_secure_boot_flow.sh
// counts the flow's operations in a traced run and makes the floor from
// them.  The eROT wire bytes at 400 kHz are printed as the real board's
// estimate.  The board, busdock and fusewarden are set up by the script;
// bootwright's D-Bus service runs on a thread of this program, as in
// bootwright.  Lines the script reads: "flow_ms X", "flow_window START END"
// (wall clock, seconds), "unit KIND SECONDS".

#include "bench_service.hpp"
#include "erot_wire.hpp"
#include "imagestore/image_store.hpp"
#include "power/power_standby.hpp"
#include "quiet_median.hpp"
#include "secureboot/erot_reports.hpp"
#include "secureboot/ifwi_device.hpp"
#include "secureboot/secure_boot.hpp"
#include "secureboot/ubb_spi_path.hpp"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <openssl/evp.h>
#include <sys/ioctl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

namespace fs = std::filesystem;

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

// Shortest time of one SHA-384 pass over every file's bytes, held in
// memory.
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
    double best = -1;
    for (int round = 0; round < 21; ++round)
    {
        const double ms = medianMs(1, [&] {
            for (const auto& c : contents)
            {
                if (EVP_Digest(c.data(), c.size(), digest, &length,
                               EVP_sha384(), nullptr) != 1)
                {
                    return false;
                }
            }
            return true;
        });
        if (ms < 0)
        {
            return -1;
        }
        best = best < 0 ? ms : std::min(best, ms);
    }
    return best;
}

using Clock = std::chrono::steady_clock;

// The shortest of n timed calls of step, in seconds; negative when a step
// failed.
double shortest(int n, const std::function<bool()>& step)
{
    double best = 1e9;
    for (int i = 0; i < n; ++i)
    {
        const auto t0 = Clock::now();
        if (!step())
        {
            return -1;
        }
        best = std::min(
            best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return best;
}

void unit(const std::string& kind, double seconds)
{
    if (seconds >= 0)
    {
        std::printf("unit %s %.6e\n", kind.c_str(), seconds);
    }
    else
    {
        std::printf("unit %s failed\n", kind.c_str());
    }
}

// One short read-only exchange with the eROT through busdock.
double ErotExchange()
{
    return shortest(50, [] {
        uint8_t enabled = 0;
        uint8_t code = 0;
        return ErotGetAutoARBCommit(&enabled, &code) == 0;
    });
}

// SMBus byte reads of register 0 at each BUS:ADDR of BENCH_FLOW_I2C.
void I2cTransfers()
{
    const char* list = std::getenv("BENCH_FLOW_I2C");
    std::istringstream words(list != nullptr ? list : "");
    std::string word;
    while (words >> word)
    {
        const auto colon = word.find(':');
        const std::string bus = word.substr(0, colon);
        const int address = static_cast<int>(
            std::strtol(word.substr(colon + 1).c_str(), nullptr, 0));
        const std::string path = "/dev/i2c-" + bus;
        const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        double seconds = -1;
        if (fd >= 0 && ioctl(fd, I2C_SLAVE_FORCE, address) == 0)
        {
            seconds = shortest(200, [fd] {
                i2c_smbus_data data{};
                i2c_smbus_ioctl_data args{I2C_SMBUS_READ, 0,
                                          I2C_SMBUS_BYTE_DATA, &data};
                ioctl(fd, I2C_SMBUS, &args);
                return true;
            });
        }
        if (fd >= 0)
        {
            close(fd);
        }
        unit("i2c-" + bus, seconds);
    }
}

// Reads of SIZE bytes at each DEVICE:SIZE of BENCH_FLOW_MTD.
void FlashReadsOfList()
{
    const char* list = std::getenv("BENCH_FLOW_MTD");
    std::istringstream words(list != nullptr ? list : "");
    std::string word;
    while (words >> word)
    {
        const auto colon = word.find(':');
        const std::string device = word.substr(0, colon);
        const size_t chunk =
            std::strtoul(word.substr(colon + 1).c_str(), nullptr, 10);
        const int fd = open(("/dev/" + device).c_str(), O_RDONLY | O_CLOEXEC);
        std::vector<char> buffer(chunk > 0 ? chunk : 1);
        double seconds = -1;
        if (fd >= 0)
        {
            seconds = shortest(200, [&] {
                return pread(fd, buffer.data(), buffer.size(), 0) > 0;
            });
            close(fd);
        }
        unit(word, seconds);
    }
}

// Reads of each DEVICE:SIZE of BENCH_FLOW_MTD (the flash read-backs'
// devices and read sizes).  The UBB flash's device is there
// only while the SPI controller is bound, as the read-backs bind it; the
// flow leaves it unbound, so it is bound here for the reads and unbound
// after.
void FlashReads()
{
    const bool bound = !SpiControllerBound() && BindSpiController();
    FlashReadsOfList();
    if (bound)
    {
        UnbindSpiController();
    }
}

// A round trip that the peer's bus library answers itself, and a signal.
void BusUnits()
{
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0)
    {
        unit("dbus-call", -1);
        unit("dbus-signal", -1);
        return;
    }
    unit("dbus-call", shortest(500, [bus] {
             sd_bus_error error = SD_BUS_ERROR_NULL;
             const int r = sd_bus_call_method(bus, "xyz.openbmc_project.rm",
                                              "/", "org.freedesktop.DBus.Peer",
                                              "Ping", &error, nullptr, "");
             sd_bus_error_free(&error);
             return r >= 0;
         }));
    unit("dbus-signal", shortest(500, [bus] {
             return sd_bus_emit_signal(bus, "/xyz/openbmc_project/BenchFlow",
                                       "xyz.openbmc_project.BenchFlow", "Tick",
                                       "") >= 0 &&
                    sd_bus_flush(bus) >= 0;
         }));
    sd_bus_flush_close_unref(bus);
}

double wallSeconds()
{
    return std::chrono::duration<double>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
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
    const double start = wallSeconds();
    const double flow = medianMs(1, [&] {
        SecureBootFlow(*service, power);
        return service->bootFailureCode.load() == 0;
    });
    const double end = wallSeconds();
    if (flow < 0 || !readWire(after))
    {
        std::printf("the secure boot failed (code %d)\n",
                    service->bootFailureCode.load());
        return 1;
    }
    std::printf("flow_ms %.3f\n", flow);
    std::printf("flow_window %.6f %.6f\n", start, end);
    const double wireBytes =
        static_cast<double>(after.in - before.in + after.out - before.out);
    std::printf("erot_wire_bytes %.0f\n", wireBytes);
    std::printf("erot_wire_ms_400khz %.3f\n",
                1e3 * 9.0 * wireBytes / smbusBitsPerSecond);
    std::fflush(stdout);
    unit("erot", ErotExchange());
    I2cTransfers();
    FlashReads();
    BusUnits();
    std::vector<fs::path> hashed =
        filesIn(fs::path(imageStoreRoot) / "A", ".bin");
    const std::vector<fs::path> backs = readBacks();
    hashed.insert(hashed.end(), backs.begin(), backs.end());
    size_t hashedBytes = 0;
    const double shaMs = Sha384Ms(hashed, hashedBytes);
    unit("sha384-byte", hashedBytes > 0 && shaMs >= 0
                            ? 1e-3 * shaMs / static_cast<double>(hashedBytes)
                            : -1);
    for (const auto& [name, seconds] : service->verificationTimes)
    {
        std::printf("verified %s %.1f ms\n", name.c_str(), seconds * 1e3);
    }
    std::fflush(stdout);
    std::quick_exit(0);
}
