/*
 * Wraps an sd-event time source as a repeating timer. The source is created once, disarmed;
 * restarting sets its next expiry and enables it, and each expiry sets the following one before it
 * runs the callback. The source holds a raw pointer to the timer, which therefore can't be copied.
 */
#include "event_timer.hpp"

#include "time.hpp"

#include <systemd/sd-event.h>

#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>

namespace common::sdevent
{

namespace
{
uint64_t monotonicUs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1'000'000U +
           static_cast<uint64_t>(now.tv_nsec) / 1000U;
}
} // namespace

Timer::Timer(sd_event* event, Callback callback,
             std::chrono::microseconds accuracy) :
    event_(sd_event_ref(event)),
    callback_(std::move(callback)),
    accuracyUs_(static_cast<uint64_t>(accuracy.count()))
{
    const int rc = sd_event_add_time(event_, &source_, CLOCK_MONOTONIC,
                                     UINT64_MAX, accuracyUs_, onExpiry, this);
    if (rc < 0)
    {
        // The destructor doesn't run when a constructor throws, so the loop reference is dropped
        // here.
        sd_event_unref(event_);
        throw std::runtime_error(std::string("sd_event_add_time: ") +
                                 std::strerror(-rc));
    }
    sd_event_source_set_enabled(source_, SD_EVENT_OFF);
}

Timer::~Timer()
{
    sd_event_source_disable_unref(source_);
    sd_event_unref(event_);
}

void Timer::restart(std::chrono::microseconds period)
{
    const auto real = std::chrono::duration_cast<std::chrono::microseconds>(
        common::time::toReal(period));
    periodUs_ = std::max<uint64_t>(1, static_cast<uint64_t>(real.count()));
    sd_event_source_set_time(source_, monotonicUs() + periodUs_);
    // Time sources start as one-shot; SD_EVENT_ON keeps this one enabled after it fires.
    sd_event_source_set_enabled(source_, SD_EVENT_ON);
}

void Timer::stop()
{
    sd_event_source_set_enabled(source_, SD_EVENT_OFF);
}

bool Timer::armed() const
{
    int enabled = SD_EVENT_OFF;
    sd_event_source_get_enabled(source_, &enabled);
    return enabled != SD_EVENT_OFF;
}

int Timer::onExpiry(sd_event_source* source, uint64_t usec, void* self)
{
    auto* timer = static_cast<Timer*>(self);
    // The next expiry keeps to the period; a loop that fell behind by more
    // than a period starts afresh from now instead of firing in a burst.
    uint64_t next = usec + timer->periodUs_;
    const uint64_t now = monotonicUs();
    // With a period of 1000 and an expiry due at 5000, running at 5200 gives 6000, but running at
    // 6300 gives 7300.
    if (next <= now)
    {
        next = now + timer->periodUs_;
    }
    // Set before the callback, so that a restart() or stop() made inside it has the last word.
    sd_event_source_set_time(source, next);
    timer->callback_();
    return 0;
}

} // namespace common::sdevent
