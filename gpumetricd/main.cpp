// gpumetricd: follows base power and the OAM boot flags, starts the
// monitors, then serves the eight GPU objects from one event loop (the
// subscriptions on one connection, the objects and the name on another).

#include "asio_bus.hpp"
#include "asio_sd_bus.hpp"
#include "gpu_objects.hpp"
#include "host_status.hpp"
#include "monitors.hpp"
#include "power_state.hpp"

#include <pthread.h>
#include <sdbus-c++/sdbus-c++.h>

#include <boost/asio/io_context.hpp>

#include <string>
#include <system_error>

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

void throwOnError(int rc, const std::string& what)
{
    if (rc < 0)
    {
        throw std::system_error(-rc, std::generic_category(), what);
    }
}

} // namespace

int main()
{
    // This connection carries the two subscriptions, so their callbacks run
    // on the loop.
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
    // The GPU objects live on a plain sd-bus connection, which keeps their
    // members in the table's order; it owns the service name.
    sd_bus* serving = nullptr;
    throwOnError(sd_bus_open_system(&serving), "sd_bus_open_system");
    auto servingBus = std::make_unique<common::AsioSdBus>(*io, serving);
    // No queueing and no replacement: an owned name ends the process here.
    throwOnError(sd_bus_request_name(serving, serviceName, 0), serviceName);
    auto objects = std::make_unique<GpuObjects>(
        serving, *io, [bus = servingBus.get()] { bus->kick(); });
    for (int oam = 0; oam < 8; ++oam)
    {
        objects->registerOam(oam);
    }
    objects->startPublishing();

    common::runBusLoop(*io);
    objects.reset();
    releaseWatches();
    servingBus.reset();
    sd_bus_flush_close_unref(serving);
    asioBus.reset();
    bus.reset();
    io.reset();
    return 0;
}
