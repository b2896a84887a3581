#pragma once

// Base power, OAM presence and OAM boot state: read once at start, then
// followed through bootwright's and sensorwatchd's change signals.  The
// PCIe and throttle monitors also read base power every cycle, from the
// state the common power status watch keeps (never a call to bootwright).

#include <sdbus-c++/Types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace sdbus
{
class IConnection;
class Message;
} // namespace sdbus

struct sd_bus;

namespace gpumetricd
{

// The calling thread's default system-bus connection, kept for the
// thread's life (sd-bus keeps one per thread); null when there is none.
sd_bus* threadBus();

// 1 on, 0 off, -1 undetermined.
extern std::atomic<int32_t> basePowerState;
// Bit n set: OAM n present; all present until the register has been read.
extern std::atomic<uint8_t> oamPresentMask;
extern std::atomic<bool> oamPresentMaskRead;
// 1: OAM n not booted.
extern std::array<std::atomic<uint8_t>, 8> oamNotBooted;

inline constexpr const char* bootwrightService =
    "xyz.openbmc_project.Bootwright";
inline constexpr const char* bootwrightPath = "/xyz/openbmc_project/Bootwright";
inline constexpr const char* powerStatusInterface =
    "xyz.openbmc_project.Bootwright.Power_Status";
inline constexpr const char* oamBootService =
    "xyz.openbmc_project.Status.OamBoot";
inline constexpr const char* oamBootPath = "/xyz/openbmc_project/OamBoot";
inline constexpr const char* oamBootInterface =
    "xyz.openbmc_project.OamBoot.Status";

// BasePowerStatus as the common watch keeps it from bootwright's signals
// (1 on, 0 off, -1 not known yet; no call); on the first "On" it also
// reads the presence register.
int32_t queryBasePowerStatus();
// isOamBooted of the eight OAMs into oamNotBooted.
void queryOamBootStatus();

// The match rules, exactly as installed.
std::string basePowerMatchRule();
std::string oamBootMatchRule();

void watchBasePowerStatus(sdbus::IConnection& bus);
void watchOamBootStatus(sdbus::IConnection& bus);
// Drops both subscriptions (before their connection goes).
void releaseWatches();

void handleBasePowerChange(sdbus::Message& message);
void handleOamBootChange(sdbus::Message& message);

// The changed properties of a PropertiesChanged body.
using ChangedProperties = std::map<std::string, sdbus::Variant>;
// What the two handlers do with a body once it is read: the named property
// is applied, a value of another type is logged at level 3 and dropped.
void decodeBasePowerChange(const std::string& interface,
                           const ChangedProperties& changed,
                           const std::string& path);
void decodeOamBootChange(const std::string& interface,
                         const ChangedProperties& changed,
                         const std::string& path, const std::string& sender);

// The pure rules behind the queries and the signals.
// A signalled value: exactly "On" 1, exactly "Off" 0, else no change.
std::optional<int32_t> basePowerFromSignal(const std::string& interface,
                                           const std::string& value);
// The OAM of a boot object path: its last character, a digit 0-7, on a
// path under the boot objects.
std::optional<unsigned> oamFromBootPath(const std::string& path);

} // namespace gpumetricd
