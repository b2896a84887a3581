#pragma once

// A repeating timer on an sd-event loop, on the monotonic clock and on the
// board's time scale (common/time.hpp): a period of 1 s fires every second
// of scaled time.  The event source goes when the timer does.

#include <chrono>
#include <cstdint>
#include <functional>

struct sd_event;
struct sd_event_source;

namespace common::sdevent
{

class Timer
{
  public:
    using Callback = std::function<void()>;

    // Disarmed until restart().  accuracy is how late the loop may run it.
    Timer(sd_event* event, Callback callback,
          std::chrono::microseconds accuracy = std::chrono::milliseconds(1));
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Arms the timer: the first expiry one period from now, then one every
    // period.  A period below 1 µs is taken as 1 µs.
    void restart(std::chrono::microseconds period);
    void stop();
    bool armed() const;

  private:
    static int onExpiry(sd_event_source* source, uint64_t usec, void* self);

    sd_event* event_;
    sd_event_source* source_ = nullptr;
    Callback callback_;
    uint64_t accuracyUs_;
    uint64_t periodUs_ = 0;
};

} // namespace common::sdevent
