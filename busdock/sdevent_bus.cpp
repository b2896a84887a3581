/*
 * Drives a D-Bus connection from one sd-event loop through a socket source, a timer and a prepare
 * hook that runs before each poll. The prepare hook handles queued messages first, then copies the
 * connection's wanted events and deadline into both sources.
 */
#include "sdevent_bus.hpp"

#include <poll.h>
#include <sys/epoll.h>

#include <cstdint>

namespace busdock
{

SdEventBus::SdEventBus(sd_event* loop, sdbus::IConnection& connection) :
    connection_(connection)
{
    const auto poll = connection_.getEventLoopPollData();
    error_ = sd_event_add_io(loop, &io_, poll.fd, EPOLLIN, onIo, this);
    // A later step runs only if the one before succeeded, so error_ keeps the first failure.
    if (error_ >= 0)
    {
        error_ = sd_event_source_set_prepare(io_, onPrepare);
    }
    if (error_ >= 0)
    {
        error_ = sd_event_add_time(loop, &timer_, CLOCK_MONOTONIC, UINT64_MAX,
                                   0, onTime, this);
    }
    if (error_ >= 0)
    {
        error_ = sd_event_source_set_enabled(timer_, SD_EVENT_OFF);
    }
    error_ = error_ < 0 ? error_ : 0;
}

SdEventBus::~SdEventBus()
{
    // sd-event accepts null here, so a partly failed set-up is torn down too.
    sd_event_source_disable_unref(timer_);
    sd_event_source_disable_unref(io_);
}

int SdEventBus::onIo(sd_event_source*, int, uint32_t, void* self)
{
    static_cast<SdEventBus*>(self)->process();
    return 0;
}

int SdEventBus::onTime(sd_event_source*, uint64_t, void* self)
{
    static_cast<SdEventBus*>(self)->process();
    return 0;
}

int SdEventBus::onPrepare(sd_event_source*, void* data)
{
    auto* self = static_cast<SdEventBus*>(data);
    // Messages may be queued without the socket being readable.
    self->process();
    const auto poll = self->connection_.getEventLoopPollData();
    uint32_t events = 0;
    if (poll.events & POLLIN)
    {
        events |= EPOLLIN;
    }
    if (poll.events & POLLOUT)
    {
        events |= EPOLLOUT;
    }
    sd_event_source_set_io_events(self->io_, events);
    // UINT64_MAX means no deadline. Otherwise the time is absolute, and the one-shot timer needs
    // arming again after it fires.
    if (poll.timeout_usec == UINT64_MAX)
    {
        sd_event_source_set_enabled(self->timer_, SD_EVENT_OFF);
    }
    else
    {
        sd_event_source_set_time(self->timer_, poll.timeout_usec);
        sd_event_source_set_enabled(self->timer_, SD_EVENT_ONESHOT);
    }
    return 0;
}

void SdEventBus::process()
{
    // Loops because one call handles at most one pending item.
    while (connection_.processPendingRequest())
    {}
}

} // namespace busdock
