// gpumetricd: follows base power and the OAM boot flags, starts the
// monitors, then serves the eight GPU objects from one event loop.

#include "asio_bus.hpp"
#include "gpu_objects.hpp"
#include "host_status.hpp"
#include "monitors.hpp"
#include "power_state.hpp"

#include <pthread.h>
#include <sdbus-c++/sdbus-c++.h>

#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

namespace
{

using namespace gpumetricd;

constexpr size_t monitorStackSize = 1024 * 1024;

// Detached, for the life of the process; a thread that cannot be created
// leaves the service without that monitor.
void startMonitor(void* (*body)(void*))
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, monitorStackSize);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    pthread_create(&thread, &attr, body, nullptr);
    pthread_attr_destroy(&attr);
}

} // namespace

int main()
{
    // The serving connection carries the two subscriptions, so their
    // callbacks run on the loop.
    auto bus = sdbus::createSystemBusConnection();
    watchBasePowerStatus(*bus);
    watchOamBootStatus(*bus);
    basePowerState.store(queryBasePowerStatus());
    queryOamBootStatus();

    startMonitor(pcieLinkMonitorThread);
    startMonitor(throttleMonitorThread);
    startMonitor(hostStatusMonitorThread);

    auto io = std::make_unique<boost::asio::io_context>();
    auto asioBus = std::make_unique<common::AsioBus>(*io, *bus);
    // No queueing and no replacement: an owned name ends the process here.
    bus->requestName(serviceName);
    auto objects = std::make_unique<GpuObjects>(
        *bus, *io, [bus = asioBus.get()] { bus->kick(); });
    for (int oam = 0; oam < 8; ++oam)
    {
        objects->registerOam(oam);
    }
    objects->startPublishing();

    boost::system::error_code ec;
    io->run(ec);
    if (ec)
    {
        throw boost::system::system_error(ec);
    }
    objects.reset();
    releaseWatches();
    asioBus.reset();
    bus.reset();
    io.reset();
    return 0;
}
