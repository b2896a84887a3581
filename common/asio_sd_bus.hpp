#pragma once

// Drives a plain sd-bus connection from a boost::asio::io_context, as
// AsioBus does for sdbus-c++: its vtable callbacks and match callbacks run
// on the thread that runs the io_context.  A service registers objects this
// way where their members must keep the order it gives them (sdbus-c++
// orders an interface's members by name).  Include only from a daemon's
// main or its D-Bus front: asio is a heavy header.

#include "asio_poll.hpp"

#include <poll.h>
#include <systemd/sd-bus.h>
#include <time.h>

#include <cstdint>
#include <system_error>

namespace common
{

class AsioSdBus final : public AsioPollDriver
{
  public:
    AsioSdBus(boost::asio::io_context& io, sd_bus* bus) :
        AsioPollDriver(io, sd_bus_get_fd(bus)), bus_(sd_bus_ref(bus))
    {
        start();
    }
    ~AsioSdBus()
    {
        stop();
        sd_bus_unref(bus_);
    }

  private:
    // A connection that fails ends the loop with the error, as a failing
    // sdbus-c++ connection does.
    Wake processPending() override
    {
        int rc = 0;
        while ((rc = sd_bus_process(bus_, nullptr)) > 0)
        {}
        if (rc < 0)
        {
            throw std::system_error(-rc, std::generic_category(),
                                    "sd_bus_process");
        }
        const int events = sd_bus_get_events(bus_);
        Wake wake{events > 0 && (events & POLLOUT) != 0, std::nullopt};
        // An absolute CLOCK_MONOTONIC time, which steady_clock follows.
        uint64_t until = UINT64_MAX;
        if (sd_bus_get_timeout(bus_, &until) >= 0 && until != UINT64_MAX)
        {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            const uint64_t nowUsec =
                static_cast<uint64_t>(now.tv_sec) * 1000000U +
                static_cast<uint64_t>(now.tv_nsec) / 1000U;
            wake.timeout = std::chrono::microseconds(
                until > nowUsec ? until - nowUsec : 0);
        }
        return wake;
    }

    sd_bus* bus_;
};

} // namespace common
