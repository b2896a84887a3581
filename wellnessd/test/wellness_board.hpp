#pragma once

// wellnessd on the simulated board, for the scenario suites: its own
// instance per test, reads of its properties, base power, and the sensor
// table stand-in in place of sensorwatchd's and gpumetricd's objects.

#include "board_test.hpp"
#include "control_client.hpp"

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace wellness_test
{

using namespace std::chrono_literals;
using testing_board::busctl;
using testing_board::Daemon;
using testing_board::eventually;

inline const std::string service = "xyz.openbmc_project.wellnessd";
inline const std::string sensors = "/xyz/openbmc_project/sensors/";
inline const std::string dbusIntf = "xyz.openbmc_project.DbusIntf";
inline const std::string scale = "UBB_TIME_SCALE=0.1";

inline std::string read(const std::string& object, const std::string& property,
                        const std::string& interface = dbusIntf)
{
    auto r = busctl(
        {"get-property", service, sensors + object, interface, property});
    return r.exitCode == 0 ? r.output : "error: " + r.output;
}

inline std::string health(unsigned oam)
{
    const std::string n = std::to_string(oam);
    return read("OAM_" + n + "_HEALTH", "OAM" + n + "_HEALTH");
}

inline std::string basePower()
{
    auto r = busctl({"get-property", "xyz.openbmc_project.Bootwright",
                     "/xyz/openbmc_project/Bootwright",
                     "xyz.openbmc_project.Bootwright.Power_Status",
                     "BasePowerStatus"});
    return r.output;
}

inline void setBasePower(bool on)
{
    ubbsim::control(std::string("line set GPU_BASE_PWR_EN ") +
                    (on ? "1" : "0"));
    const std::string want = on ? "s \"On\"\n" : "s \"Off\"\n";
    ASSERT_TRUE(eventually([&] { return basePower() == want; }, 180s))
        << basePower();
}

inline std::unique_ptr<Daemon> startWellnessd()
{
    auto d = std::make_unique<Daemon>(
        std::vector<std::string>{
            testing_board::buildPath("wellnessd/wellnessd")},
        std::vector<std::string>{scale});
    EXPECT_TRUE(d->waitForName(service, 60s)) << d->output();
    return d;
}

// wellnessd started and answering: it takes its name before its objects
// serve, and on a loaded machine the rest of its start can outlast a
// busctl's time-out.
inline std::unique_ptr<Daemon> startServingWellnessd()
{
    auto d = startWellnessd();
    EXPECT_TRUE(eventually(
        [] {
            return busctl({"get-property", service, sensors + "SMC_RESET",
                           dbusIntf, "SMCReset"})
                       .exitCode == 0;
        },
        120s))
        << d->output();
    return d;
}

// A peer of the board stopped (SIGSTOP) for the object's life, as a hung
// peer looks: the process that owns busName.
class StoppedPeer
{
  public:
    explicit StoppedPeer(const std::string& busName) :
        pid_(testing_board::ownerPid(busName))
    {
        EXPECT_GT(pid_, 0) << busName;
        if (pid_ > 0)
        {
            EXPECT_EQ(0, ::kill(pid_, SIGSTOP));
        }
    }
    ~StoppedPeer()
    {
        if (pid_ > 0)
        {
            ::kill(pid_, SIGCONT);
        }
    }
    StoppedPeer(const StoppedPeer&) = delete;
    StoppedPeer& operator=(const StoppedPeer&) = delete;

  private:
    int pid_ = 0;
};

// The sensor table stand-in in place of sensorwatchd and gpumetricd (the
// board runs neither).
class SensorTable
{
  public:
    SensorTable() :
        daemon_({testing_board::buildPath("sim/services/sensor-table-standin")})
    {
        // It asks for its three names one after another, the host
        // drivers' service last: wellnessd reads that one first.
        for (const char* name :
             {"xyz.openbmc_project.VRMon", "xyz.openbmc_project.VorelMon",
              "xyz.openbmc_project.VorelService"})
        {
            EXPECT_TRUE(daemon_.waitForName(name)) << daemon_.output();
        }
    }

    void set(const std::string& path, const std::string& interface,
             const std::string& property, const std::string& type,
             const std::string& value)
    {
        call({"Set", "sssv", path, interface, property, type, value});
    }
    void sensorStatus(const std::string& relative, const std::string& type,
                      const std::string& value)
    {
        set(sensors + relative, "xyz.openbmc_project.Sensor.Value", "Status",
            type, value);
    }
    void vr(unsigned oam, const std::string& rail, const std::string& property,
            const std::string& type, const std::string& value)
    {
        set(sensors + "status/OAM_" + std::to_string(oam) + "_" + rail +
                "_STATUS",
            "xyz.openbmc_project.VRMon.Status", property, type, value);
    }
    void remove(const std::string& path)
    {
        call({"Remove", "s", path});
    }
    unsigned getAlls(const std::string& path)
    {
        auto r = call({"GetAllCount", "s", path});
        return static_cast<unsigned>(std::stoul(r.substr(2)));
    }
    void resetCounts()
    {
        call({"ResetCounts"});
    }
    // Stops and continues the stand-in: its callers wait meanwhile.
    void pause()
    {
        ::kill(daemon_.pid(), SIGSTOP);
    }
    void resume()
    {
        ::kill(daemon_.pid(), SIGCONT);
    }
    void emitChanged(const std::string& path, const std::string& property,
                     const std::string& type, const std::string& value)
    {
        call({"EmitChanged", "ssa{sv}", path,
              "xyz.openbmc_project.Sensor.Value", "1", property, type, value});
    }

  private:
    std::string call(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"--", "call", "xyz.openbmc_project.VRMon",
                                   "/xyz/openbmc_project/SensorTable",
                                   "xyz.openbmc_project.SensorTable"});
        auto r = busctl(args);
        EXPECT_EQ(0, r.exitCode) << r.output;
        return r.output;
    }

    Daemon daemon_;
};

} // namespace wellness_test
