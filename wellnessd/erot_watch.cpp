#include "erot_watch.hpp"

#include "erot_access.hpp"
#include "erot_certificates.hpp"
#include "secure_boot_follower.hpp"
#include "time.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace wellnessd
{

namespace
{

// As often as the OAM health loop looks at the modules.
constexpr std::chrono::seconds period{4};

struct Kept
{
    std::mutex mutex;
    std::condition_variable wake;
    bool woken = false;
    std::string health;
    std::shared_ptr<const CertificateChain> chain;
};

Kept& kept()
{
    // Never destroyed: its detached worker waits on it until the process
    // ends, and destroying a condition variable with a waiter never returns.
    static Kept& k = *new Kept;
    return k;
}

void waitForNextRound()
{
    Kept& k = kept();
    std::unique_lock lock(k.mutex);
    k.wake.wait_for(lock, common::time::toReal(period),
                    [&k] { return k.woken; });
    k.woken = false;
}

} // namespace

void ErotWatch_Task()
{
    Kept& k = kept();
    while (true)
    {
        std::string health = PollErotHealthStatus();
        {
            const std::lock_guard lock(k.mutex);
            k.health = std::move(health);
        }
        std::shared_ptr<const CertificateChain> chain;
        if (GetSecureBootStatus() == 1)
        {
            chain = FetchErotCertificateChain();
        }
        {
            const std::lock_guard lock(k.mutex);
            k.chain = std::move(chain);
        }
        waitForNextRound();
    }
}

void WakeErotWatch()
{
    Kept& k = kept();
    {
        const std::lock_guard lock(k.mutex);
        k.woken = true;
    }
    k.wake.notify_one();
}

std::string KeptErotHealthStatus()
{
    Kept& k = kept();
    const std::lock_guard lock(k.mutex);
    return k.health;
}

std::shared_ptr<const CertificateChain> KeptErotCertificateChain()
{
    Kept& k = kept();
    const std::lock_guard lock(k.mutex);
    return k.chain;
}

} // namespace wellnessd
