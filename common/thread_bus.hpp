#pragma once

// The calling thread's default system-bus connection (plain sd-bus), kept
// for the thread's life: sd-bus keeps one per thread, and a thread that
// makes blocking calls on it shares no connection with a serving loop.

#include <systemd/sd-bus.h>

namespace common
{

// Null when there is no system bus.
inline sd_bus* threadSystemBus()
{
    struct Holder
    {
        sd_bus* bus = nullptr;
        ~Holder()
        {
            sd_bus_flush_close_unref(bus);
        }
    };
    thread_local Holder holder;
    if (holder.bus == nullptr && sd_bus_default_system(&holder.bus) < 0)
    {
        holder.bus = nullptr;
    }
    return holder.bus;
}

} // namespace common
