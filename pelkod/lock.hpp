#pragma once

// The one device lock that debug tools share.  A lock ID taken with
// device.lock heads every request of its holder; the same credentials join
// the lock; a lock unused for 1800 s may be dropped by another caller and
// restored by its holder while nobody else locked.

#include "common/time.hpp"
#include "hal/system.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace pelko
{

namespace classes
{
class base;
}

namespace lockBits
{
inline constexpr uint32_t allowed = 1;
inline constexpr uint32_t locked = 2;
inline constexpr uint32_t holder = 4;
inline constexpr uint32_t needsLock = 8;
inline constexpr uint32_t restored = 16;
inline constexpr uint32_t timedOut = 32;
inline constexpr uint32_t badMethod = 64;
} // namespace lockBits

inline constexpr auto lockTimeout = std::chrono::seconds(1800);
inline constexpr size_t credentialLength = 32;

class deviceLock
{
  public:
    struct LockResult
    {
        uint32_t result;
        uint32_t lockId;
    };

    static deviceLock& instance();

    // The back end told of lock changes (the device instance's).
    void setNotifier(hal::ISystem* system)
    {
        system_ = system;
    }
    hal::ISystem* notifier() const
    {
        return system_;
    }

    LockResult lock(std::string_view user, std::string_view password);
    uint32_t unlock(std::string_view user, std::string_view password);
    uint32_t lockCheck(classes::base& instance, uint32_t presented,
                       uint32_t methodId);

    const std::string& sessionId() const
    {
        return sessionId_;
    }
    bool locked() const
    {
        return locked_;
    }
    uint32_t lockId() const
    {
        return lockId_;
    }
    // Counts the lock calls that handed out the lock ID, so that a
    // connection can tell that one of its calls took or joined the lock.
    uint64_t grants() const
    {
        return grants_;
    }
    // The connection that last presented or received id holds the lock.
    bool heldBy(uint32_t id) const
    {
        return locked_ && id != 0 && id == lockId_;
    }

    // Back to the start state (tests and the fuzzer).
    void reset();

  private:
    bool timedOut(common::time::Clock::time_point now) const;
    bool sameCredentials(std::string_view user,
                         std::string_view password) const;
    void notify(int event, int held);
    void notifyState(int held);

    bool locked_ = false;
    uint32_t lockId_ = 0;
    std::string sessionId_;
    std::string password_;
    common::time::Clock::time_point lastUse_{};
    uint64_t grants_ = 0;
    hal::ISystem* system_ = nullptr;
};

// A fresh lock ID from the kernel's random source; never 0.
uint32_t drawLockId();

} // namespace pelko
