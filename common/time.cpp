/*
 * Keeps a steady clock that runs faster or slower than the real one by a single factor from the
 * environment, and does sleeps and waits on it. sleepUntil and waitUntil compare against steadyNow
 * and sleep through sleepFor, which converts to real time and adds both durations to a tally kept
 * per thread.
 */
#include "time.hpp"

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace common::time
{

namespace
{

thread_local Slept slept;

double readScale()
{
    const char* text = std::getenv("UBB_TIME_SCALE");
    if (text == nullptr || *text == '\0')
    {
        return 1.0;
    }
    char* end = nullptr;
    double value = std::strtod(text, &end);
    // Trailing text, NaN (it fails value > 0.0), zero, negatives and values above 1e6 all fall
    // back to real time.
    if (end == text || *end != '\0' || !(value > 0.0) || value > 1e6)
    {
        return 1.0;
    }
    return value;
}

} // namespace

double scale()
{
    static const double factor = readScale();
    return factor;
}

Clock::time_point steadyNow()
{
    static const Clock::time_point origin = Clock::now();
    const auto real = Clock::now() - origin;
    if (scale() == 1.0)
    {
        return origin + real;
    }
    // At factor 0.5, 3 s of real time since the origin read as 6 s.
    const auto scaled =
        std::chrono::duration<double, std::nano>(real) / scale();
    return origin + std::chrono::duration_cast<Clock::duration>(scaled);
}

nanoseconds toReal(nanoseconds scaled)
{
    if (scale() == 1.0 || scaled <= nanoseconds::zero())
    {
        return scaled;
    }
    return std::chrono::duration_cast<nanoseconds>(
        std::chrono::duration<double, std::nano>(scaled) * scale());
}

Slept sleptByThisThread()
{
    return slept;
}

void sleepFor(nanoseconds d)
{
    const auto real = toReal(d);
    if (real <= nanoseconds::zero())
    {
        return;
    }
    slept.board += d;
    slept.real += real;
    timespec request{};
    request.tv_sec = static_cast<time_t>(real.count() / 1'000'000'000);
    request.tv_nsec = static_cast<long>(real.count() % 1'000'000'000);
    timespec remaining{};
    while (nanosleep(&request, &remaining) != 0 && errno == EINTR)
    {
        request = remaining;
    }
}

void sleepUntil(Clock::time_point deadline)
{
    const auto now = steadyNow();
    if (deadline > now)
    {
        sleepFor(deadline - now);
    }
}

bool waitUntil(const std::function<bool()>& done, nanoseconds timeout,
               nanoseconds poll)
{
    const auto deadline = steadyNow() + timeout;
    while (true)
    {
        if (done())
        {
            return true;
        }
        // Tested after done(), so a zero timeout still gets one call.
        if (steadyNow() >= deadline)
        {
            return false;
        }
        sleepFor(poll);
    }
}

} // namespace common::time
