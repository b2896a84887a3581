#pragma once

// bootwright's standby and base power state as its peers keep it: read once
// when bootwright serves (and again whenever its bus name gets a new owner),
// then followed through its PropertiesChanged signals, on a bus connection
// and thread of the watch's own.  A loop that must act in time reads the
// kept value and never waits on bootwright's D-Bus thread, which a slow
// method, a hung bootwright or a loaded bus can hold for a call's whole
// time-out.  A value that is not known yet is Unknown, never Off.

#include <cstdint>
#include <functional>

namespace common
{

enum class PowerState
{
    Unknown,
    Off,
    On,
};

// "On" and "Off" as bootwright publishes them; anything else is Unknown.
PowerState powerStateFromText(const char* text);

// 1 on, 0 off, -1 unknown: the numbers the daemons' older code compares.
inline int powerStateNumber(PowerState state)
{
    return state == PowerState::On ? 1 : state == PowerState::Off ? 0 : -1;
}

class PowerStatusWatch
{
  public:
    // The process's one watch; its thread starts on the first call.
    static PowerStatusWatch& instance();

    PowerState base() const;
    PowerState standby() const;

    // True once the first read of each value has had its reply, a value or
    // an error (no owner, a time-out), or a signal told the value: from then
    // on Unknown means bootwright has not told, not that it is being asked.
    bool firstReadsDone() const;

    // How many times a kept value has changed so far: a waiter that saw n
    // knows something happened once it reads more.
    uint64_t changes() const;

    // Called on the watch's thread after every change of a kept value.  It
    // must return quickly and must not call bootwright.  Listeners stay for
    // the life of the process.
    void onChange(std::function<void()> listener);

    PowerStatusWatch(const PowerStatusWatch&) = delete;
    PowerStatusWatch& operator=(const PowerStatusWatch&) = delete;

  private:
    PowerStatusWatch();
    ~PowerStatusWatch() = default;
};

} // namespace common
