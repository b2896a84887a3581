/*
 * Keeps the power, presence and boot state that the rest of the daemon reads from atomics without
 * a lock. Base power is asked of the common watch, and the first answer of 1 also triggers the
 * read of the presence register, which is repeated on later queries until it succeeds. Boot state
 * is fetched over the calling thread's own bus connection, then kept current by the signal
 * handlers, which use the parsing rules and match strings built here.
 */
#include "power_state.hpp"

#include "i2cdev.hpp"
#include "log.hpp"
#include "power_status_watch.hpp"
#include "thread_bus.hpp"

#include <systemd/sd-bus.h>

#include <cstdlib>
#include <mutex>

namespace gpumetricd
{

std::atomic<int32_t> basePowerState{0};
std::atomic<uint8_t> oamPresentMask{0xFF};
std::atomic<bool> oamPresentMaskRead{false};
std::array<std::atomic<uint8_t>, 8> oamNotBooted{1, 1, 1, 1, 1, 1, 1, 1};

sd_bus* threadBus()
{
    return common::threadSystemBus();
}

namespace
{

constexpr int presenceBus = 3;
constexpr uint8_t ubbFpgaAddress = 0x56;
constexpr uint8_t presenceRegister = 0x63;

std::optional<bool> getBool(const char* service, const std::string& path,
                            const char* interface, const char* property)
{
    sd_bus* bus = threadBus();
    if (bus == nullptr)
    {
        return std::nullopt;
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // An int, not a bool: sd-bus writes a 'b' property as a four-byte int.
    int value = 0;
    const int r = sd_bus_get_property_trivial(
        bus, service, path.c_str(), interface, property, &error, 'b', &value);
    sd_bus_error_free(&error);
    if (r < 0)
    {
        return std::nullopt;
    }
    return value != 0;
}

// The register is read by a plain write of its number, then a plain read
// that starts at the device's register pointer: two threads interleaving
// them read 0x63 and 0x64 and store either mask.  One reader at a time.
std::mutex presenceLock;

void readPresenceOnce()
{
    std::lock_guard guard(presenceLock);
    // A thread that waited for the lock finds the mask stored and leaves the bus alone.
    if (oamPresentMaskRead.load())
    {
        return;
    }
    I2cBusHandle handle(presenceBus);
    handle.openBus();
    uint8_t value = 0;
    const int n =
        handle.readRegister(ubbFpgaAddress, presenceRegister, &value, 1);
    handle.closeBus();
    if (n == 1)
    {
        // A clear register bit means present: 0xF0 is stored as 0x0F, OAMs 0 to 3. The mask goes
        // in before the flag, so whoever sees the flag set also sees the real mask.
        oamPresentMask.store(static_cast<uint8_t>(~value));
        oamPresentMaskRead.store(true);
    }
    else
    {
        GM_LOG(4) << "Failed to read OAM Present";
    }
}

} // namespace

std::optional<int32_t> basePowerFromSignal(const std::string& interface,
                                           const std::string& value)
{
    if (interface != powerStatusInterface)
    {
        return std::nullopt;
    }
    if (value == "On")
    {
        return 1;
    }
    if (value == "Off")
    {
        return 0;
    }
    return std::nullopt;
}

std::optional<unsigned> oamFromBootPath(const std::string& path)
{
    if (path.find(oamBootPath) == std::string::npos)
    {
        return std::nullopt;
    }
    // The match above guarantees a path that is not empty, which back() needs.
    const char last = path.back();
    if (last < '0' || last > '7')
    {
        return std::nullopt;
    }
    return static_cast<unsigned>(last - '0');
}

// Returns the watch's state without storing it in basePowerState, which the signal handler writes.
int32_t queryBasePowerStatus()
{
    const int32_t state =
        common::powerStateNumber(common::PowerStatusWatch::instance().base());
    if (state == 1)
    {
        readPresenceOnce();
    }
    return state;
}

void queryOamBootStatus()
{
    for (unsigned n = 0; n < oamNotBooted.size(); ++n)
    {
        const std::string path =
            std::string(oamBootPath) + "/OAM_" + std::to_string(n);
        const auto booted =
            getBool(oamBootService, path, oamBootInterface, "isOamBooted");
        // A property that cannot be read counts as not booted.
        oamNotBooted[n].store(booted && *booted ? 0 : 1);
    }
}

std::string basePowerMatchRule()
{
    return std::string("type='signal',") + "sender='" + bootwrightService +
           "'," + "interface='org.freedesktop.DBus.Properties'," +
           "member='PropertiesChanged'," + "path='" + bootwrightPath + "'," +
           "arg0='" + powerStatusInterface + "',";
}

// Unlike the base power rule it names no path, since there is one object per OAM; the handler
// takes the OAM from the signal's path.
std::string oamBootMatchRule()
{
    return std::string("type='signal',") + "sender='" + oamBootService + "'," +
           "interface='org.freedesktop.DBus.Properties'," +
           "member='PropertiesChanged'," + "arg0='" + oamBootInterface + "',";
}

} // namespace gpumetricd
