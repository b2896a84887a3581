/*
 * Keeps one process-wide lock and decides, request by request, whether a caller may run a method.
 * A client calls lock() with its credentials and gets an ID; later requests present that ID to
 * lockCheck(), which answers with a set of lockBits and refreshes the time of last use. The
 * timeout has no timer behind it: lockCheck() notices an expired lock when the next request
 * arrives. The last ID and credentials outlive a release or a timeout, and this is what makes a
 * later restore possible.
 */
#include "lock.hpp"

#include "classes/base.hpp"
#include "debug_log.hpp"

#include <sys/random.h>

#include <cctype>
#include <cerrno>

namespace pelko
{

namespace
{

// Both storing and comparing go through this cut, so a 40-character name counts by its first 32
// characters on either side.
std::string_view first32(std::string_view s)
{
    return s.substr(0, std::min(s.size(), credentialLength));
}

bool equalNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
    {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i)
    {
        // The cast matters: tolower is undefined for negative values, which a plain char above 127
        // can have.
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
        {
            return false;
        }
    }
    return true;
}

long long wholeSeconds(common::time::Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::seconds>(
               t.time_since_epoch())
        .count();
}

} // namespace

// Zero stands for "no lock" in failed results and in heldBy(), so a zero draw is repeated. A short
// read is thrown away whole.
uint32_t drawLockId()
{
    uint32_t id = 0;
    while (id == 0)
    {
        const ssize_t n = getrandom(&id, sizeof id, 0);
        if (n != static_cast<ssize_t>(sizeof id))
        {
            id = 0;
            if (n < 0 && errno != EINTR)
            {
                // The kernel's source is always there on this platform;
                // wait a moment rather than hand out a guessable ID.
                common::time::sleepFor(std::chrono::milliseconds(10));
            }
        }
    }
    return id;
}

deviceLock& deviceLock::instance()
{
    static deviceLock lock;
    return lock;
}

// The notifier belongs to the wiring and not to the lock state, so it is carried over the
// assignment that clears the rest.
void deviceLock::reset()
{
    hal::ISystem* keep = system_;
    *this = deviceLock{};
    system_ = keep;
}

bool deviceLock::timedOut(common::time::Clock::time_point now) const
{
    // Both times are cut to whole seconds before the subtraction. Last use at 100.9 s and now at
    // 1900.9 s gives 1800, still valid; now at 1901.0 s gives 1801 and the lock has timed out.
    return wholeSeconds(now) - wholeSeconds(lastUse_) > lockTimeout.count();
}

bool deviceLock::sameCredentials(std::string_view user,
                                 std::string_view password) const
{
    // The user name ignores case, the password does not.
    return equalNoCase(first32(user), sessionId_) &&
           first32(password) == password_;
}

void deviceLock::notify(int event, int held)
{
    if (system_ != nullptr)
    {
        system_->lockEvent(event);
        system_->lockStateSet(held);
    }
}

void deviceLock::notifyState(int held)
{
    if (system_ != nullptr)
    {
        system_->lockStateSet(held);
    }
}

deviceLock::LockResult deviceLock::lock(std::string_view user,
                                        std::string_view password)
{
    const auto now = common::time::steadyNow();
    const std::string name(first32(user));
    if (locked_)
    {
        // A second connection with the same credentials gets the existing ID. Joins are not
        // counted towards release: one unlock() frees the lock for all who share it.
        if (sameCredentials(user, password))
        {
            debugLog(3,
                     "Detected new concurrent connection for session ID "
                     "\"%s\", lockId=%08X",
                     name.c_str(), lockId_);
            lastUse_ = now;
            ++grants_;
            notifyState(1);
            return {0, lockId_};
        }
        debugLog(3,
                 "Lock failed for session ID \"%s\"; already locked by "
                 "session ID \"%s\"",
                 name.c_str(), sessionId_.c_str());
        return {1010, 0};
    }
    sessionId_ = name;
    password_ = first32(password);
    locked_ = true;
    lockId_ = drawLockId();
    lastUse_ = now;
    debugLog(3, "\nLock acquired by session ID \"%s\", lockId=%08X",
             sessionId_.c_str(), lockId_);
    ++grants_;
    notify(0, 1);
    return {0, lockId_};
}

uint32_t deviceLock::unlock(std::string_view user, std::string_view password)
{
    // Releasing a free lock succeeds without looking at the credentials.
    if (!locked_)
    {
        return 0;
    }
    const std::string name(first32(user));
    if (!sameCredentials(user, password))
    {
        debugLog(3,
                 "Unlock refused for session ID \"%s\"; the lock is held by "
                 "session ID \"%s\"",
                 name.c_str(), sessionId_.c_str());
        return 1010;
    }
    debugLog(3, "Lock released by session ID \"%s\"", name.c_str());
    // lockId_ stays as it is, so lockCheck() can take the lock again for the old ID until lock()
    // draws a new one.
    locked_ = false;
    notify(1, 0);
    return 0;
}

uint32_t deviceLock::lockCheck(classes::base& instance, uint32_t presented,
                               uint32_t methodId)
{
    // This test must come first, since methodId indexes the method table below.
    if (methodId >= instance.methodCount())
    {
        return lockBits::badMethod;
    }
    const bool needs = instance.method(methodId).needsLock;
    uint32_t bits = needs ? lockBits::needsLock : 0;
    const auto now = common::time::steadyNow();
    if (locked_ && timedOut(now))
    {
        if (presented == lockId_)
        {
            debugLog(3,
                     "Restoring timed-out lock, lockId=%08X, for session ID "
                     "\"%s\"",
                     lockId_, sessionId_.c_str());
            lastUse_ = now;
            notify(3, 1);
            bits |= lockBits::restored;
        }
        else
        {
            debugLog(3, "Lock, lockId=%08X, timed out for session ID \"%s\"",
                     lockId_, sessionId_.c_str());
            // The caller that finds the lock expired does not gain it. For a method that needs the
            // lock it gets 8 + 32 = 40, without the allowed bit, and must call lock() first.
            locked_ = false;
            bits |= lockBits::timedOut;
        }
    }
    if (locked_)
    {
        if (presented == lockId_)
        {
            lastUse_ = now;
            return bits | lockBits::allowed | lockBits::locked |
                   lockBits::holder;
        }
        // Somebody else holds the lock: a method that needs it yields 8 + 2 = 10 and is not
        // allowed, another one yields 2 + 1 = 3. The holder gets 15 for the former.
        return bits | lockBits::locked | (needs ? 0 : lockBits::allowed);
    }
    // The zero test keeps a request with ID 0 from taking the lock before any ID was drawn.
    if (presented == lockId_ && lockId_ != 0)
    {
        debugLog(3,
                 "Restoring last used lock ID, lockId=%08X, for session ID "
                 "\"%s\"",
                 lockId_, sessionId_.c_str());
        locked_ = true;
        lastUse_ = now;
        notifyState(1);
        return bits | lockBits::allowed | lockBits::locked | lockBits::holder;
    }
    return bits | (needs ? 0 : lockBits::allowed);
}

} // namespace pelko
