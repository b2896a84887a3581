// Building the secure-boot service on a cold start against its floor,
// measured in the same run: the bytes construction moved to and from the
// eROT (the model's own wire counts, address bytes included) at 9 bit
// times each on a 400 kHz SMBus, plus one local D-Bus round trip
// (Peer.Ping, median) for each of its own-property writes.  The writes are
// counted from the output of a bus monitor that
// bench_secure_boot_construction.sh starts (its path is the first
// argument): the Set calls before this program's first Ping, which follows
// the constructions.  bootwright's D-Bus service runs on a thread of this
// program; busdock serves bus 15.

#include "boot_critical_section.hpp"
#include "bootwright.hpp"
#include "dbus/dbus_objects.hpp"
#include "dbus/dbus_service.hpp"
#include "erot_wire.hpp"
#include "process.hpp"
#include "quiet_median.hpp"
#include "results.hpp"
#include "secureboot/secure_boot.hpp"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace
{

constexpr int rounds = 11;

// Set calls the monitor saw before the first Ping; -1 if no Ping shows up.
long ownWrites(const std::string& monitorLog)
{
    auto proxy =
        sdbus::createProxy(ThreadBus(), bootwrightService, bootwrightPath);
    proxy->callMethod("Ping").onInterface("org.freedesktop.DBus.Peer");
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline)
    {
        std::ifstream log(monitorLog);
        long sets = 0;
        for (std::string line; std::getline(log, line);)
        {
            if (line.find("member=Ping") != std::string::npos)
            {
                return sets;
            }
            sets += line.find("member=Set") != std::string::npos;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
}

double pingMs()
{
    auto proxy =
        sdbus::createProxy(ThreadBus(), bootwrightService, bootwrightPath);
    constexpr int calls = 100;
    return medianMs(rounds,
                    [&] {
                        for (int i = 0; i < calls; ++i)
                        {
                            proxy->callMethod("Ping").onInterface(
                                "org.freedesktop.DBus.Peer");
                        }
                        return true;
                    }) /
           calls;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::printf("usage: bench_secure_boot_construction MONITOR_LOG\n");
        return 2;
    }
    static PowerContext context;
    std::thread(RunDbusService, &context).detach();
    if (!WaitForDbusService(std::chrono::seconds(30)))
    {
        std::printf("bootwright's D-Bus service did not start\n");
        return 1;
    }
    sem_t* section = OpenBootCriticalSection();
    WireCount before;
    WireCount after;
    if (!readWire(before))
    {
        std::printf("the eROT model gave no wire counts\n");
        return 1;
    }
    const double build = medianMs(rounds, [&] {
        delete new SecureBootService(section, false);
        return true;
    });
    if (!readWire(after))
    {
        std::printf("the eROT model gave no wire counts\n");
        return 1;
    }
    const long sets = ownWrites(argv[1]);
    if (sets < 0)
    {
        std::printf("the bus monitor saw no Ping\n");
        return 1;
    }
    const double writes = static_cast<double>(sets) / rounds;
    const double ping = pingMs();
    const double bytes =
        static_cast<double>(after.in - before.in + after.out - before.out) /
        rounds;
    const double busMs = 1e3 * 9.0 * bytes / 400e3;
    const double floorMs = busMs + writes * ping;
    std::printf("construction (cold start, %d rounds) median %8.3f ms\n",
                rounds, build);
    std::printf("  eROT wire bytes per construction %.0f (in %.0f, out "
                "%.0f): %.3f ms at 400 kHz\n",
                bytes, static_cast<double>(after.in - before.in) / rounds,
                static_cast<double>(after.out - before.out) / rounds, busMs);
    std::printf("  own-property writes per construction %.1f x Ping %.3f ms "
                "= %.3f ms\n",
                writes, ping, writes * ping);
    std::printf("  floor %.3f ms, construction / floor %.2f\n", floorMs,
                build / floorMs);
    bench::addResult("secure-boot service construction",
                     bench::format("%.3f ms", build),
                     bench::format("%.3f ms", floorMs),
                     bench::format("%.2f", build / floorMs), rounds);
    return 0;
}
