/*
 * Keeps one bounded message queue per created slave, in a map keyed by bus and address. Models put
 * messages in with deliver, which then calls the listener; readers check with pending and remove
 * the oldest with take. One mutex guards the queues, the reset counts and the listener itself.
 */
#include "slave_hub.hpp"

#include <cerrno>

namespace ubbsim
{

SlaveHub& SlaveHub::instance()
{
    static SlaveHub hub;
    return hub;
}

int SlaveHub::create(int bus, unsigned address)
{
    // key masks the address to seven bits, so without this check 0x90 would land on the slave at
    // 0x10.
    if (address > 0x7F)
    {
        return EINVAL;
    }
    std::lock_guard guard(lock_);
    // try_emplace leaves an existing slave and its queued messages untouched.
    return slaves_.try_emplace(key(bus, address)).second ? 0 : EBUSY;
}

int SlaveHub::remove(int bus, unsigned address)
{
    std::lock_guard guard(lock_);
    return slaves_.erase(key(bus, address)) != 0 ? 0 : ENOENT;
}

bool SlaveHub::exists(int bus, unsigned address) const
{
    std::lock_guard guard(lock_);
    return slaves_.contains(key(bus, address));
}

std::optional<unsigned> SlaveHub::firstSlave(int bus) const
{
    std::lock_guard guard(lock_);
    // Keys sort by bus, then address. For bus 3 the search starts at 0x300 and a slave at 0x10 is
    // found as 0x310; a hit of 0x410 belongs to bus 4 and is rejected by the shift.
    auto it = slaves_.lower_bound(key(bus, 0));
    if (it == slaves_.end() || (it->first >> 8) != static_cast<unsigned>(bus))
    {
        return std::nullopt;
    }
    return it->first & 0x7F;
}

bool SlaveHub::deliver(int bus, unsigned address, Bytes bytes)
{
    std::function<void(int, unsigned)> listener;
    {
        std::lock_guard guard(lock_);
        auto it = slaves_.find(key(bus, address));
        if (it == slaves_.end())
        {
            return false;
        }
        if (bytes.size() > messageSize)
        {
            // An overlong message loses its tail and is still queued.
            bytes.resize(messageSize);
        }
        if (it->second.size() >= queueDepth)
        {
            it->second.pop_front();
        }
        it->second.push_back(std::move(bytes));
        // Copied under the lock and called after it is released, so the listener may call back
        // into the hub without deadlock.
        listener = listener_;
    }
    if (listener)
    {
        listener(bus, address);
    }
    return true;
}

std::optional<SlaveHub::Bytes> SlaveHub::take(int bus, unsigned address)
{
    std::lock_guard guard(lock_);
    auto it = slaves_.find(key(bus, address));
    if (it == slaves_.end() || it->second.empty())
    {
        return std::nullopt;
    }
    // Moved out before pop_front destroys the element.
    Bytes front = std::move(it->second.front());
    it->second.pop_front();
    return front;
}

bool SlaveHub::pending(int bus, unsigned address) const
{
    std::lock_guard guard(lock_);
    auto it = slaves_.find(key(bus, address));
    return it != slaves_.end() && !it->second.empty();
}

size_t SlaveHub::queued(int bus, unsigned address) const
{
    std::lock_guard guard(lock_);
    auto it = slaves_.find(key(bus, address));
    return it == slaves_.end() ? 0 : it->second.size();
}

void SlaveHub::setListener(std::function<void(int, unsigned)> listener)
{
    std::lock_guard guard(lock_);
    listener_ = std::move(listener);
}

void SlaveHub::countReset(int bus)
{
    std::lock_guard guard(lock_);
    ++resets_[bus];
}

unsigned SlaveHub::resets(int bus) const
{
    std::lock_guard guard(lock_);
    auto it = resets_.find(bus);
    return it == resets_.end() ? 0 : it->second;
}

} // namespace ubbsim
