#pragma once

// Serves an sdbus-c++ connection from an sd-event loop: the connection's
// poll fd and time-out become an io source and a timer that are re-armed
// before each poll.  Include only from the D-Bus front.

#include <sdbus-c++/IConnection.h>
#include <systemd/sd-event.h>

namespace busdock
{

class SdEventBus
{
  public:
    SdEventBus(sd_event* loop, sdbus::IConnection& connection);
    ~SdEventBus();
    SdEventBus(const SdEventBus&) = delete;
    SdEventBus& operator=(const SdEventBus&) = delete;

    // 0 or a negative errno of the source set-up.
    int error() const
    {
        return error_;
    }

  private:
    static int onIo(sd_event_source*, int, uint32_t, void* self);
    static int onTime(sd_event_source*, uint64_t, void* self);
    static int onPrepare(sd_event_source*, void* self);
    void process();

    sdbus::IConnection& connection_;
    sd_event_source* io_ = nullptr;
    sd_event_source* timer_ = nullptr;
    int error_ = 0;
};

} // namespace busdock
