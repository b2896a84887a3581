#pragma once

// A read of a peer service's values that the serving loop must not wait on
// for longer than a moment: a worker thread of its own makes the calls (on
// its own default bus connection, so the calls never share the loop's), and
// the loop asks for a fresh result and waits a short real while for it.
// While the peer is slow, so that a read is still under way, the loop takes
// the last result at once and asks again when that read is over.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace phosphor::retimer
{

template <class Result>
class PeerRead
{
  public:
    // read runs on the worker thread only.
    PeerRead(std::function<Result()> read, std::chrono::milliseconds patience) :
        read_(std::move(read)), patience_(patience)
    {}

    PeerRead(const PeerRead&) = delete;
    PeerRead& operator=(const PeerRead&) = delete;

    // The freshest result: a new read's when it is over within the
    // patience, otherwise the last finished one's (none before the first).
    std::optional<Result> get()
    {
        std::unique_lock hold(lock_);
        if (!started_)
        {
            // Never joined: the owner lives as long as the process.
            std::thread([this] { run(); }).detach();
            started_ = true;
        }
        if (requested_ || busy_)
        {
            return last_;
        }
        requested_ = true;
        const uint64_t wanted = finished_ + 1;
        changed_.notify_all();
        changed_.wait_for(hold, patience_, [&] { return finished_ >= wanted; });
        return last_;
    }

  private:
    [[noreturn]] void run()
    {
        std::unique_lock hold(lock_);
        for (;;)
        {
            changed_.wait(hold, [this] { return requested_; });
            requested_ = false;
            busy_ = true;
            hold.unlock();
            Result result = read_();
            hold.lock();
            last_ = std::move(result);
            busy_ = false;
            ++finished_;
            changed_.notify_all();
        }
    }

    std::function<Result()> read_;
    const std::chrono::milliseconds patience_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool started_ = false;
    bool requested_ = false;
    bool busy_ = false;
    uint64_t finished_ = 0;
    std::optional<Result> last_;
};

} // namespace phosphor::retimer
