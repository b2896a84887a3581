// vorel-service-standin: gpumetricd's GPU objects as far as other daemons
// use them until gpumetricd is built: /xyz/openbmc_project/Vorel/GPU<n>
// with HostDriverStatus (b), following the GPU model's host driver through
// the sideband library, announced with PropertiesChanged, and
// SelectedCardPower (i).

#include "viruzavo64.h"

#include <poll.h>

#include <sdbus-c++/sdbus-c++.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

namespace
{

constexpr const char* busName = "xyz.openbmc_project.VorelService";
constexpr const char* interface = "xyz.openbmc_project.Sensor.Value";
constexpr int pollMs = 200;

class Gpu
{
  public:
    // The getters return the values cached by the last refresh, so a property read makes no
    // sideband call. They capture this, so the object must not move; main keeps each one on the
    // heap.
    Gpu(sdbus::IConnection& bus, unsigned oam) :
        oam_(oam),
        object_(sdbus::createObject(
            bus, "/xyz/openbmc_project/Vorel/GPU" + std::to_string(oam)))
    {
        object_->registerProperty("SelectedCardPower")
            .onInterface(interface)
            .withGetter([this] { return selectedCardPower_; });
        object_->registerProperty("HostDriverStatus")
            .onInterface(interface)
            .withGetter([this] { return hostDriverUp_; });
        object_->finishRegistration();
    }

    void refresh()
    {
        uint8_t status = 0;
        // A failed call counts as driver down, whatever is in status. Otherwise bit 1 decides: a
        // status of 3 gives 3 & 2 = 2, so up.
        const bool up = get_host_status(static_cast<uint8_t>(oam_), &status) ==
                            0 &&
                        (status & 2) != 0;
        uint16_t power = 0;
        // The power is asked for only while the driver is up. With the driver down or the call
        // failed the value is -1, which no uint16_t reading can produce.
        selectedCardPower_ =
            up && get_selected_card_power(static_cast<uint8_t>(oam_), &power) ==
                      0
                ? power
                : -1;
        if (up != hostDriverUp_)
        {
            // Stored before the signal, because the signal's value is read through the getter.
            hostDriverUp_ = up;
            object_->emitPropertiesChangedSignal(interface,
                                                 {"HostDriverStatus"});
        }
    }

  private:
    unsigned oam_;
    std::unique_ptr<sdbus::IObject> object_;
    bool hostDriverUp_ = false;
    int32_t selectedCardPower_ = -1;
};

} // namespace

int main()
{
    try
    {
        auto bus = sdbus::createSystemBusConnection();
        auto root = sdbus::createObject(*bus, "/");
        root->addObjectManager();
        root->finishRegistration();
        std::array<std::unique_ptr<Gpu>, 8> gpus;
        for (unsigned n = 0; n < gpus.size(); ++n)
        {
            gpus[n] = std::make_unique<Gpu>(*bus, n);
        }
        bus->requestName(busName);
        // Due at once, so the first pass of the loop already refreshes all GPUs.
        auto next = std::chrono::steady_clock::now();
        while (true)
        {
            while (bus->processPendingRequest())
            {
            }
            if (std::chrono::steady_clock::now() >= next)
            {
                for (auto& gpu : gpus)
                {
                    gpu->refresh();
                }
                // Counted from the planned time, not from now, so the period does not drift. After
                // a stall the missed rounds are made up: if a round due at 0 ends at 500 ms, those
                // due at 200 and 400 follow without a wait.
                next += std::chrono::milliseconds(pollMs);
            }
            // Waits at most 50 ms, which bounds how late an idle bus lets a due refresh start.
            pollfd p{bus->getEventLoopPollData().fd, POLLIN, 0};
            ::poll(&p, 1, pollMs / 4);
        }
    }
    catch (const sdbus::Error& e)
    {
        std::fprintf(stderr, "vorel-service-standin: %s\n", e.what());
        return 1;
    }
}
