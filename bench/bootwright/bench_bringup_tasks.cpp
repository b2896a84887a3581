// The four verification tasks of the bring-up (VR, RM, IFWI, BUNDLE) on the
// simulated board: their wall time together against max(VR + RM, IFWI,
// BUNDLE) and against their sum, each task also run alone in the same
// process; and the RM check against its floor, the SHA-256 of rm.bin at
// libcrypto's speed plus eight GetSHA256HASH round trips, each bounded
// below by reading a 32-byte digest from a device at 400 kHz.  The board,
// busdock and fusewarden are set up by bench_bringup_tasks.sh.
//
// The VR step releases the RM check once per process, so the tasks run
// together first and then one by one.

#include "bench_service.hpp"
#include "dbus/dbus_objects.hpp"
#include "imagestore/image_store.hpp"
#include "quiet_median.hpp"
#include "results.hpp"
#include "secureboot/component_boot.hpp"
#include "secureboot/component_ids.hpp"
#include "secureboot/secure_boot.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start)
        .count();
}

constexpr uint32_t taskIds[] = {component_id::vr, component_id::rm,
                                component_id::ifwi, component_id::bundle};

// Each task's wall (ms, in taskIds' order) and the whole run's, last.
std::vector<double> Together(SecureBootService& service)
{
    const auto start = Clock::now();
    std::vector<std::future<double>> walls;
    for (const uint32_t id : taskIds)
    {
        const ComponentEntry entry = ComponentEntryOf(service, id);
        walls.push_back(
            std::async(std::launch::async, [&service, entry, start] {
                VerifyComponent(service, entry);
                return msSince(start);
            }));
    }
    std::vector<double> ms;
    for (auto& wall : walls)
    {
        ms.push_back(wall.get());
    }
    ms.push_back(msSince(start));
    return ms;
}

std::vector<double> Alone(SecureBootService& service)
{
    std::vector<double> ms;
    for (const uint32_t id : taskIds)
    {
        const auto start = Clock::now();
        VerifyComponent(service, ComponentEntryOf(service, id));
        ms.push_back(msSince(start));
    }
    return ms;
}

double Sha256Ms(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    return medianMs(21, [&] {
        return EVP_Digest(bytes.data(), bytes.size(), digest, &length,
                          EVP_sha256(), nullptr) == 1;
    });
}

double EightHashCallsMs()
{
    auto proxy = sdbus::createProxy(ThreadBus(), "xyz.openbmc_project.rm",
                                    "/xyz/openbmc_project/rm/Ctrl");
    return medianMs(11, [&] {
        sdbus::Struct<bool, std::vector<uint8_t>> reply;
        for (uint32_t channel = 0; channel < 8; ++channel)
        {
            proxy->callMethod("GetSHA256HASH")
                .onInterface("xyz.openbmc_project.rmIntf")
                .withArguments(channel)
                .storeResultsTo(reply);
        }
        return std::get<0>(reply);
    });
}

void Report(const std::vector<double>& together,
            const std::vector<double>& alone, double sha, double calls)
{
    const double vr = alone[0], rm = alone[1], ifwi = alone[2],
                 bundle = alone[3];
    const double bound = std::max({vr + rm, ifwi, bundle});
    const double sum = vr + rm + ifwi + bundle;
    const double wall = together[4];
    std::printf("Together: VR %.1f RM %.1f IFWI %.1f BUNDLE %.1f ms (ends "
                "from the start)\n",
                together[0], together[1], together[2], together[3]);
    std::printf("Alone:    VR %.1f RM %.1f IFWI %.1f BUNDLE %.1f ms\n", vr, rm,
                ifwi, bundle);
    std::printf("Four tasks wall %8.1f ms  max(VR+RM, IFWI, BUNDLE) %8.1f ms "
                "(x%.2f)  sum %8.1f ms (x%.2f)\n",
                wall, bound, wall / bound, sum, wall / sum);
    bench::addResult("four bring-up tasks together",
                     bench::format("%.1f ms", wall),
                     bench::format("%.1f ms (max(VR+RM, IFWI, BUNDLE))", bound),
                     bench::format("%.2f", wall / bound), 1);
    // 32 digest bytes, 9 bit times each, at 400 kHz, per channel.
    const double wireFloor = 8 * 1e3 * 32 * 9 / 400e3;
    const double floor = sha + std::max(calls, wireFloor);
    std::printf("RM check alone %8.1f ms  floor %7.3f ms = SHA-256 of rm.bin "
                "%.3f ms + 8 GetSHA256HASH %.3f ms (400 kHz bound %.3f ms)  "
                "(x%.1f)\n",
                rm, floor, sha, calls, wireFloor, rm / floor);
    bench::addResult("RM check alone", bench::format("%.1f ms", rm),
                     bench::format("%.3f ms", floor),
                     bench::format("%.1f", rm / floor), 1);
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
    auto* service = ServiceOnSideA(section, power);
    if (!PrepareScratchArea())
    {
        std::printf("no scratch area\n");
        return 1;
    }
    // The tasks' console lines go to /dev/null while they run.
    std::vector<double> together, alone;
    medianMs(1, [&] {
        together = Together(*service);
        alone = Alone(*service);
        return true;
    });
    const double sha = Sha256Ms(std::string(imageStoreRoot) + "/A/rm.bin");
    const double calls = EightHashCallsMs();
    Report(together, alone, sha, calls);
    std::fflush(stdout);
    std::quick_exit(service->bootFailureCode.load() == 0 ? 0 : 1);
}
