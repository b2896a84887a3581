// The secure-image publication and the anti-rollback commit against their
// floors, measured in the same run: publishing all twelve components (117
// blocking property writes) against as many bare round trips to the
// service (Peer.Ping), and ARBCommit end to end against the time its
// request and reply and the component-information read that follows take
// on a 400 kHz SMBus.  bootwright's D-Bus service runs on a thread of this
// program; busdock serves bus 15 (bench_secure_image.sh).

#include "bootwright.hpp"
#include "dbus/dbus_objects.hpp"
#include "dbus/dbus_service.hpp"
#include "quiet_median.hpp"
#include "results.hpp"
#include "secureboot/component_ids.hpp"
#include "secureboot/secure_image_info.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

namespace
{

size_t wireBytes(size_t message)
{
    return message + 9 * ((message + 63) / 64);
}

void publication()
{
    ImageInfoRecord record = InitialImageInfo();
    int round = 0;
    size_t writes = 0;
    for (const auto& row : componentTable)
    {
        writes += row.componentId == component_id::retimer1 ? 18 : 9;
    }
    const double publish = medianMs(11, [&] {
        // A new text each round, so every write changes a value.
        record.texts[0] = "0x" + std::to_string(10000000 + ++round);
        for (const auto& row : componentTable)
        {
            PublishImageInfo(row.componentId, record);
        }
        return true;
    });
    auto proxy =
        sdbus::createProxy(ThreadBus(), bootwrightService, bootwrightPath);
    const double pings = medianMs(11, [&] {
        for (size_t i = 0; i < writes; ++i)
        {
            proxy->callMethod("Ping").onInterface("org.freedesktop.DBus.Peer");
        }
        return true;
    });
    std::printf("Publish all twelve (%zu writes) median %8.3f ms  %zu Pings "
                "%8.3f ms  (x%.2f)\n",
                writes, publish, writes, pings, publish / pings);
    bench::addResult("secure-image publication, all twelve",
                     bench::format("%.3f ms", publish),
                     bench::format("%.3f ms (%zu Pings)", pings, writes),
                     bench::format("%.2f", publish / pings), 11);
}

void commit()
{
    auto proxy =
        sdbus::createProxy(ThreadBus(), bootwrightService, bootwrightPath);
    int32_t status = -1;
    const double call = medianMs(11, [&] {
        proxy->callMethod("ARBCommit")
            .onInterface(std::string(secureImageInfoPrefix) + "EROT")
            .withTimeout(std::chrono::seconds(60))
            .storeResultsTo(status);
        return true;
    });
    // The commit: 8-byte request, header and status back; then the
    // component information, 24 entries of 334 bytes, 10 a page: three
    // 11-byte requests and replies of a 13-byte head and the entries.
    size_t bytes = wireBytes(8) + wireBytes(9);
    for (size_t entries : {10, 10, 4})
    {
        bytes += wireBytes(11) + wireBytes(13 + entries * 334);
    }
    const double floor = 1e3 * 9.0 * static_cast<double>(bytes) / 400e3;
    std::printf("ARBCommit end to end (status %d) median %8.3f ms  %zu B on "
                "the wire, floor 400kHz %7.3f ms  (x%.2f)\n",
                status, call, bytes, floor, call / floor);
    bench::addResult("ARBCommit end to end", bench::format("%.3f ms", call),
                     bench::format("%.3f ms (400 kHz wire)", floor),
                     bench::format("%.2f", call / floor), 11);
}

} // namespace

int main()
{
    static PowerContext context;
    std::thread(RunDbusService, &context).detach();
    if (!WaitForDbusService(std::chrono::seconds(30)))
    {
        std::printf("bootwright's D-Bus service did not start\n");
        return 1;
    }
    publication();
    commit();
    return 0;
}
