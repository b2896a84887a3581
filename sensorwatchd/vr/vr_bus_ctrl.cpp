#include "vr/vr_bus_ctrl.hpp"

#include "viruzavo64.h"

#include "logging.hpp"
#include "oam_boot.hpp"
#include "reading_store.hpp"
#include "time.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

namespace sensorwatchd
{
namespace
{

#define BUS_LOG(level)                                                         \
    Logger(level, __FILE__, __LINE__, true, false, true, "", "", "", "")

constexpr int ctrlReleased = 0;
constexpr int ctrlAcquired = 2;
constexpr uint8_t ctrlHeldBySmc = 2;
constexpr int requestRetries = 3;
constexpr auto retryPause = std::chrono::milliseconds(500);
// A session lasts a few transfers; a holder that never gives the bus back
// must not stop the other threads for ever.
constexpr auto sessionWaitLimit = std::chrono::seconds(30);

// Only the board's own waits scale: the hold is the real time from the
// acquire to the release, with each pause the holding thread took through the
// time helper counted at its board length.  On the real clock (scale 1) that
// is the plain hold.
struct HoldStart
{
    common::time::Clock::time_point real;
    common::time::Slept slept;
};

HoldStart holdStartsNow()
{
    return {common::time::Clock::now(), common::time::sleptByThisThread()};
}

int64_t holdNsSince(const HoldStart& start)
{
    const auto now = holdStartsNow();
    const auto span = (now.real - start.real) -
                      (now.slept.real - start.slept.real) +
                      (now.slept.board - start.slept.board);
    return std::chrono::duration_cast<std::chrono::nanoseconds>(span).count();
}

// One OAM's bus: the record of the hold and the thread whose session it is.
struct OamBus
{
    std::mutex lock;
    std::condition_variable freed;
    int ctrlState = ctrlReleased;
    HoldStart start;
    bool inSession = false;
    std::thread::id owner;
};

std::array<OamBus, oamCount> buses;
std::atomic<uint32_t> longestHoldMs{0};

struct From
{
    const char* file;
    int line;
};

std::ostream& operator<<(std::ostream& out, const From& from)
{
    return out << " (from " << (from.file ? from.file : "") << ":" << from.line
               << ")";
}

bool basePowerOn()
{
    return base_pwr_status.load() == 1;
}

void endSession(OamBus& bus)
{
    bus.ctrlState = ctrlReleased;
    bus.inSession = false;
    bus.owner = {};
    bus.freed.notify_all();
}

// The request loop and the confirmation of the grant.
int requestControl(uint8_t oam, const From& from)
{
    for (int retries = requestRetries;; --retries)
    {
        const int status = request_i2c_bus_ctrl(oam);
        if (status == 0)
        {
            break;
        }
        if (!checkOamBooted(oam))
        {
            return 2;
        }
        if (retries == 0)
        {
            BUS_LOG(3) << "Failed to get vr_i2cbus ctrl of OAM" << unsigned(oam)
                       << ", oob_status=" << status << from;
            return 1;
        }
        if (!basePowerOn())
        {
            return 2;
        }
        common::time::sleepFor(retryPause);
    }
    uint8_t ctrlStat = 0;
    const int r = get_i2c_bus_ctrl_status(oam, &ctrlStat);
    if (r == 0 && ctrlStat == ctrlHeldBySmc)
    {
        return 0;
    }
    if (checkOamBooted(oam))
    {
        BUS_LOG(6) << "Unable to confirm having vr_i2cbus control of OAM"
                   << unsigned(oam) << " after request. oob_status=" << r
                   << " ctrl_stat=" << unsigned(ctrlStat) << from;
        return 1;
    }
    if (basePowerOn())
    {
        return 0;
    }
    BUS_LOG(6) << "OAM " << unsigned(oam)
               << " is not booted because base power is OFF." << from;
    return 2;
}

int acquire(uint8_t oam, const From& from)
{
    OamBus& bus = buses[oam];
    std::unique_lock guard(bus.lock);
    if (bus.inSession && bus.owner == std::this_thread::get_id())
    {
        BUS_LOG(3) << "Attempt to double acquire vr_i2cbus ctrl for oam "
                   << unsigned(oam) << from;
        return 3;
    }
    if (!bus.freed.wait_for(guard, sessionWaitLimit,
                            [&] { return !bus.inSession; }))
    {
        BUS_LOG(3) << "vr_i2cbus ctrl of OAM" << unsigned(oam)
                   << " is held by another thread" << from;
        return 1;
    }
    bus.inSession = true;
    bus.owner = std::this_thread::get_id();
    bus.ctrlState = ctrlAcquired;
    bus.start = holdStartsNow();
    // The sideband calls and pauses run without the record's lock; the open
    // session keeps every other thread out.
    guard.unlock();
    const int result = requestControl(oam, from);
    if (result != 0)
    {
        guard.lock();
        endSession(bus);
    }
    return result;
}

int release(uint8_t oam, const From& from)
{
    OamBus& bus = buses[oam];
    std::unique_lock guard(bus.lock);
    if (bus.ctrlState == ctrlReleased || !bus.inSession ||
        bus.owner != std::this_thread::get_id())
    {
        BUS_LOG(3) << "Attempt to double release vr_i2cbus ctrl for oam "
                   << unsigned(oam) << from;
        return 4;
    }
    const HoldStart start = bus.start;
    guard.unlock();

    uint8_t ctrlStat = 0;
    const int r = get_i2c_bus_ctrl_status(oam, &ctrlStat);
    const uint32_t holdMs = vrBusHoldMs(holdNsSince(start));
    int result = 0;
    if (!(r == 0 && ctrlStat == ctrlHeldBySmc) && checkOamBooted(oam))
    {
        result = 5;
    }
    release_i2c_bus_ctrl(oam);
    guard.lock();
    endSession(bus);
    guard.unlock();

    if (holdMs > vrBusHoldThresholdMs)
    {
        BUS_LOG(6) << "I2C hold ctrl time of " << holdMs << "ms on oam "
                   << unsigned(oam) << " exceeds threshold of "
                   << vrBusHoldThresholdMs << "ms" << from;
        result = 5;
    }
    uint32_t longest = longestHoldMs.load();
    while (holdMs > longest &&
           !longestHoldMs.compare_exchange_weak(longest, holdMs))
    {}
    if (holdMs > longest)
    {
        BUS_LOG(6) << "New longest hold ctrl time observed of " << holdMs
                   << "ms on oam " << unsigned(oam) << from;
    }
    return result;
}

// A release while the OAM is flagged not booted makes no sideband call, but
// it still ends this thread's session, so that the next acquire after the
// flag clears requests the bus again instead of finding it held.
void dropSession(uint8_t oam)
{
    OamBus& bus = buses[oam];
    std::lock_guard guard(bus.lock);
    if (bus.inSession && bus.owner == std::this_thread::get_id())
    {
        endSession(bus);
    }
}

} // namespace

uint32_t vrBusHoldMs(int64_t holdNs)
{
    if (holdNs <= 0)
    {
        return 0;
    }
    const int64_t ms = holdNs / 1'000'000;
    return static_cast<uint32_t>(
        std::min<int64_t>(ms, std::numeric_limits<uint32_t>::max()));
}

uint32_t vrBusLongestHoldMs()
{
    return longestHoldMs.load();
}

int vrI2cBusCtrl(uint8_t oam, int request, const char* callerFile,
                 int callerLine)
{
    const From from{callerFile, callerLine};
    if (oam >= oamCount)
    {
        BUS_LOG(3) << "Invalid OAM specified for control, oam=" << unsigned(oam)
                   << from;
        return 1;
    }
    if (oam_not_booted[oam].load() != 0)
    {
        if (request == vrBusRelease)
        {
            dropSession(oam);
        }
        return 1;
    }
    switch (request)
    {
        case vrBusAcquire:
            return acquire(oam, from);
        case vrBusRelease:
            return release(oam, from);
        default:
            BUS_LOG(3) << "Invalid ctrl request of oam " << unsigned(oam)
                       << " req=" << request << from;
            return 1;
    }
}

} // namespace sensorwatchd
