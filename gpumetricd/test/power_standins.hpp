#pragma once

// A board where neither bootwright nor sensorwatchd runs: the services
// gpumetricd follows are played by stand-ins owning their names, which
// answer Get of their property and send the change signals a test asks
// for, well formed or not.  The fixture starts no gpumetricd of its own.

#include "board_test.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

namespace gpumetricd_test
{

inline const std::string vorelService = "xyz.openbmc_project.VorelService";
inline const std::string valueInterface = "xyz.openbmc_project.Sensor.Value";
inline const std::string bootwrightService = "xyz.openbmc_project.Bootwright";
inline const std::string bootwrightPath = "/xyz/openbmc_project/Bootwright";
inline const std::string powerInterface =
    "xyz.openbmc_project.Bootwright.Power_Status";
inline const std::string oamBootService = "xyz.openbmc_project.Status.OamBoot";
inline const std::string oamBootInterface =
    "xyz.openbmc_project.OamBoot.Status";

std::string gpuPath(int n);
std::string oamBootPath(const std::string& suffix);
// busctl get-property of GPU n ("i 750\n"), or "error: ..." on failure.
std::string get(int n, const std::string& property);
bool hostDriverUp(int n);

// Writes the body of a PropertiesChanged signal.
using Body = std::function<void(sdbus::Signal&)>;
// The body of a well-formed change: interface, one changed property, no
// invalidated ones.
Body change(const std::string& interface, const std::string& property,
            const sdbus::Variant& value);

// A service on a connection of its own, owning name (none: a connection
// that owns no name, for signals from elsewhere).
class ServiceStandin
{
  public:
    explicit ServiceStandin(const std::string& name);
    virtual ~ServiceStandin();
    ServiceStandin(const ServiceStandin&) = delete;
    ServiceStandin& operator=(const ServiceStandin&) = delete;

    // Sends one PropertiesChanged from path.  Once this returns, the bus
    // has routed it: a signal sent after it from any connection arrives
    // after it.
    void send(const std::string& path, const Body& body);
    std::string uniqueName() const;

  protected:
    sdbus::IObject& object(const std::string& path);

    std::unique_ptr<sdbus::IConnection> bus_;

  private:
    std::string name_;
    std::map<std::string, std::unique_ptr<sdbus::IObject>> objects_;
};

// bootwright's BasePowerStatus.
class PowerStatusStandin : public ServiceStandin
{
  public:
    explicit PowerStatusStandin(const std::string& value);

    // The value Get answers from now on, with no signal.
    void set(const std::string& value);
    // Sets it and announces it, as bootwright does on a change.
    void announce(const std::string& value);

  private:
    mutable std::mutex lock_;
    std::string value_;
};

// Lets count of gpumetricd's monitor cycles pass on the real clock, with a
// wide margin: for the checks that nothing changed meanwhile.  (gpumetricd
// asks bootwright for nothing per cycle: it keeps the power state from its
// signals.)
void letCyclesPass(size_t count);

// sensorwatchd's isOamBooted of the eight OAMs.
class OamBootStandin : public ServiceStandin
{
  public:
    explicit OamBootStandin(bool booted);
    // A change signal from the boot object path ends in suffix.
    void announce(const std::string& suffix, bool booted);

  private:
    std::atomic<bool> booted_;
};

// Every OAM's module power good forced on, the GPUs healthy and their
// records clear; nothing owns bootwright's or sensorwatchd's names.
class BoardWithoutBootwright : public testing::Test
{
  protected:
    void SetUp() override;
    void TearDown() override;

    // The real gpumetricd on the scaled clock, serving.
    static std::unique_ptr<testing_board::Daemon> startGpumetricd();
    // How often text occurs in the console of daemon.
    static size_t lines(const testing_board::Daemon& daemon,
                        const std::string& text);
};

} // namespace gpumetricd_test
