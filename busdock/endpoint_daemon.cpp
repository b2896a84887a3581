/*
 * Brings the endpoint up, runs it and takes it down again. runEndpoint blocks the stop signals,
 * then startAndServe goes through context, bus and address, callbacks, device files, event sources
 * and finally the two loops. A failing step ends the sequence, and the Resources destructor
 * releases whatever was opened so far. The main thread's loop waits for slave messages and for the
 * exit eventfd, which the D-Bus thread writes when it ends, so the end of that thread also ends
 * the main loop.
 */
#include "endpoint_daemon.hpp"

#include "dbus_service.hpp"
#include "i2c_io.hpp"
#include "log.hpp"
#include "own_address.hpp"
#include "receiver.hpp"
#include "time.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace busdock
{

namespace
{

// Everything start-up opens, released in reverse by the destructor.
struct Resources
{
    EndpointContext ctx;
    SlaveDevice slave;
    sd_event* loop = nullptr;
    std::unique_ptr<DbusService> dbus;

    // Also runs after a start-up that stopped halfway, so every part may still be unset: negative
    // descriptors are skipped, sd_event_unref accepts null, and remove() does nothing without a
    // created or adopted device. The queue file is closed before the device behind it is deleted.
    ~Resources()
    {
        for (int* fd :
             {&ctx.deviceFd, &ctx.queueFd, &ctx.controllerFd, &ctx.exitEventFd})
        {
            if (*fd >= 0)
            {
                close(*fd);
                *fd = -1;
            }
        }
        sd_event_unref(loop);
        dbus.reset();
        slave.remove();
        std::lock_guard guard(ctx.queueLock);
        ctx.queue.clear();
    }
};

bool initContext(Resources& r)
{
    r.ctx.exitEventFd = eventfd(0, EFD_CLOEXEC);
    if (r.ctx.exitEventFd < 0)
    {
        logLine("Failed to create exit eventfd (error %d: %s)", errno,
                std::strerror(errno));
        return false;
    }
    // The default loop belongs to the calling thread, so it is obtained here on the main thread,
    // where serve() later runs it. sd-event returns a negative errno value rather than setting
    // errno, hence the -e in the messages.
    int e = sd_event_default(&r.loop);
    if (e < 0)
    {
        logLine("Failed to new main event loop (error %d: %s)", -e,
                std::strerror(-e));
        return false;
    }
    // The connection is needed before its thread exists, because createSlave() may have to ask who
    // owns the service name.
    r.dbus = DbusService::connect(r.ctx);
    if (!r.dbus)
    {
        return false;
    }
    logLine("Context initialization completed successfully");
    return true;
}

// The callbacks hold a reference to ctx and a plain pointer to the D-Bus service, so they must not
// be called after Resources is gone. writePacket reads ctx.deviceFd at each call, which is why it
// can be set before openBus() opens the device.
void wireBinding(Resources& r)
{
    EndpointContext& ctx = r.ctx;
    DbusService* dbus = r.dbus.get();
    ctx.writePacket = [&ctx](uint8_t address, std::span<const uint8_t> bytes) {
        return writeI2cPacket(ctx.deviceFd, address, bytes);
    };
    ctx.broadcast = [dbus](ReceivedMessage&& m) {
        dbus->emitReceived(std::move(m));
    };
    ctx.discoveryChanged = [dbus] { dbus->emitDiscoveryChanged(); };
}

// A device already registered at our address is one that an instance
// killed before its clean-up left behind, unless another instance still
// serves the bus under our name.
bool createSlave(Resources& r)
{
    const int bus = r.ctx.bus;
    const uint8_t address = r.ctx.ownAddress;
    const int err = r.slave.create(bus, address);
    // Success and failures other than EBUSY are settled here; create() has already logged the
    // failure.
    if (err != EBUSY)
    {
        return err == 0;
    }
    if (r.dbus->nameHasOwner())
    {
        logLine("I2C device %s 0x10%02x is in use by another instance",
                slaveDeviceName, address);
        return false;
    }
    logLine("I2C device %s 0x10%02x was left registered; taking it over",
            slaveDeviceName, address);
    // Adopting makes the destructor delete this device at exit, just like one made by create().
    r.slave.adopt(bus, address);
    return true;
}

// The order matters: the queue file belongs to the slave device, so it can be opened only after
// createSlave() has registered or adopted that device.
bool openBus(Resources& r)
{
    EndpointContext& ctx = r.ctx;
    ctx.deviceFd = openLogged(i2cDevicePath(ctx.bus), O_RDWR, "Open");
    if (ctx.deviceFd < 0)
    {
        return false;
    }
    if (!createSlave(r))
    {
        return false;
    }
    ctx.queueFd =
        openLogged(slaveQueuePath(ctx.bus, ctx.ownAddress), O_RDONLY, "Open");
    if (ctx.queueFd < 0)
    {
        return false;
    }
    // Without the reset file the endpoint still serves, without resets.
    ctx.controllerFd =
        openLogged(controllerResetPath(ctx.bus), O_RDWR, "Opening");
    return true;
}

int onSlaveMessage(sd_event_source*, int, uint32_t, void* ctx)
{
    return HandleSlaveMessage(*static_cast<EndpointContext*>(ctx));
}

// The eventfd is not read, since one wake-up is enough: sd_event_exit makes sd_event_loop return 0
// in serve().
int onExit(sd_event_source* source, int, uint32_t, void*)
{
    return sd_event_exit(sd_event_source_get_event(source), 0);
}

bool watchSources(Resources& r)
{
    // The queue is a sysfs file, and sysfs reports new content as EPOLLPRI, not EPOLLIN. Passing
    // no source handle leaves the source owned by the loop, which frees it together with itself.
    int e = sd_event_add_io(r.loop, nullptr, r.ctx.queueFd, EPOLLPRI,
                            onSlaveMessage, &r.ctx);
    if (e < 0)
    {
        logLine("Failed to monitor I2C slave read (error %d: %s)", -e,
                std::strerror(-e));
        return false;
    }
    e = sd_event_add_io(r.loop, nullptr, r.ctx.exitEventFd, EPOLLIN, onExit,
                        nullptr);
    if (e < 0)
    {
        logLine("Failed to monitor exit eventfd (error %d: %s)", -e,
                std::strerror(-e));
        return false;
    }
    return true;
}

// Runs both loops; false when the D-Bus thread could not set up.
bool serve(Resources& r)
{
    // Written by the D-Bus thread and read here only after join(), so it needs no lock and
    // outlives the thread's reference to it.
    bool served = false;
    std::thread dbusThread;
    try
    {
        dbusThread = std::thread([&r, &served] { served = r.dbus->run(); });
    }
    catch (const std::system_error&)
    {
        logLine("Failed to create DBus thread");
        return false;
    }
    common::time::sleepFor(std::chrono::microseconds(1));
    logLine("Starting main event loop for I2C monitoring");
    const int e = sd_event_loop(r.loop);
    if (e < 0)
    {
        logLine("Error from main event loop exit (error %d: %s)", -e,
                std::strerror(-e));
    }
    logLine("Waiting for D-Bus thread to complete");
    // Also reached when the main loop failed; the wait then lasts until the D-Bus thread ends by a
    // signal or its own failure.
    dbusThread.join();
    logLine("D-Bus thread joined successfully");
    return served;
}

bool startAndServe(Resources& r, const Options& options)
{
    if (!initContext(r))
    {
        return false;
    }
    if (options.bus)
    {
        r.ctx.bus = static_cast<int32_t>(*options.bus);
        logLine("I2C bus is %d", r.ctx.bus);
    }
    else
    {
        r.ctx.bus = defaultBus;
        logLine("I2C bus is not assigned. Use default bus %d", defaultBus);
    }
    // Comes after ctx.bus is set and before openBus(), which builds the queue path from both
    // values. The flag tells a missing address from a given address 0.
    ChooseOwnAddress(r.ctx, options.address.has_value(),
                     options.address.value_or(0));
    ReadEndpointUUID(r.ctx);
    wireBinding(r);
    return openBus(r) && watchSources(r) && serve(r);
}

} // namespace

int runEndpoint(const Options& options)
{
    // Limited before the narrowing cast: three -v options give 2, and a count of 256 cannot wrap
    // to 0.
    verbosity =
        static_cast<uint8_t>(std::min<unsigned>(options.verbose, maxVerbosity));
    // Only the D-Bus thread's loop takes these, through a signalfd.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Must happen before any thread starts, because new threads inherit this mask. A thread with
    // the signals unblocked could be given SIGTERM and end the process without clean-up.
    if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0)
    {
        logLine("Failed to signalmask");
        return 1;
    }
    bool ok = false;
    {
        // The inner block ends the lifetime of the resources, so the slave device is deleted
        // before the exit message is logged.
        Resources resources;
        ok = startAndServe(resources, options);
    }
    logLine("MCTP SMBus endpoint service has exited");
    return ok ? 0 : 1;
}

} // namespace busdock
