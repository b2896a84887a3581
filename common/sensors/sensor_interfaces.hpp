#pragma once

// The sensor interfaces the board's sensor daemons publish, registered on a
// plain sd-bus connection (the daemons run their sensors from sd-event):
//
//   xyz.openbmc_project.Sensor.Value
//       Value, State, Status, MaxValue, MinValue (d), Unit (s)
//   xyz.openbmc_project.Sensor.Threshold.Fatal | .Critical | .Warning
//       <Level>High, <Level>Low (d), <Level>AlarmHigh, <Level>AlarmLow (b);
//       signals <Level>HighAlarmAsserted/Deasserted and
//       <Level>LowAlarmAsserted/Deasserted, each with the value (d)
//   xyz.openbmc_project.Sensor.ValueTest
//       Value (d), Enable (b)
//
// Doubles start as not-a-number, booleans false.  Every property can be
// read by anyone; the threshold bounds and the ValueTest properties can be
// written by root senders only (checked from the sender's credentials),
// everything else only by the daemon.  Setters announce a real change with
// PropertiesChanged; the daemon announces whole objects itself.

#include <systemd/sd-bus.h>

#include <cstdint>
#include <string>

namespace common::sensors
{

inline constexpr const char* valueInterface =
    "xyz.openbmc_project.Sensor.Value";
inline constexpr const char* valueTestInterface =
    "xyz.openbmc_project.Sensor.ValueTest";

enum class Unit
{
    DegreesC,
    Volts,
    Amperes,
};
// "xyz.openbmc_project.Sensor.Value.Unit.DegreesC" and so on.
const char* unitName(Unit unit);

enum class Level
{
    Fatal,
    Critical,
    Warning,
};
// "Fatal", "Critical", "Warning".
const char* levelName(Level level);
// "xyz.openbmc_project.Sensor.Threshold.Fatal" and so on.
std::string thresholdInterface(Level level);

// True when the sender of m runs with effective uid 0; false when its
// credentials cannot be had.
bool senderIsRoot(sd_bus_message* m);

// One registered interface of one object; unregisters when destroyed.
class Interface
{
  public:
    Interface(const Interface&) = delete;
    Interface& operator=(const Interface&) = delete;
    const std::string& path() const
    {
        return path_;
    }

  protected:
    Interface(sd_bus* bus, std::string path);
    ~Interface();
    void add(const char* interface, const void* vtable);
    void changed(const char* interface, const char* property);

    sd_bus* bus_;
    std::string path_;

  private:
    sd_bus_slot* slot_ = nullptr;
};

class ValueInterface : public Interface
{
  public:
    ValueInterface(sd_bus* bus, const std::string& path);

    double value() const
    {
        return value_;
    }
    double state() const
    {
        return state_;
    }
    double status() const
    {
        return status_;
    }
    Unit unit() const
    {
        return unit_;
    }
    // Each setter announces a changed value unless skipSignal.
    void value(double v, bool skipSignal = false);
    void state(double v, bool skipSignal = false);
    void status(double v, bool skipSignal = false);
    void unit(Unit u, bool skipSignal = false);

  private:
    static int getUnit(sd_bus*, const char*, const char*, const char*,
                       sd_bus_message*, void*, sd_bus_error*);
    friend struct ValueVtable;

    double value_;
    double state_;
    double status_;
    double maxValue_;
    double minValue_;
    Unit unit_ = Unit::DegreesC;
};

class ThresholdInterface : public Interface
{
  public:
    ThresholdInterface(sd_bus* bus, const std::string& path, Level level);

    Level level() const
    {
        return level_;
    }
    double high() const
    {
        return high_;
    }
    double low() const
    {
        return low_;
    }
    bool alarmHigh() const
    {
        return alarmHigh_ != 0;
    }
    bool alarmLow() const
    {
        return alarmLow_ != 0;
    }
    void high(double v);
    void low(double v);
    void alarmHigh(bool on);
    void alarmLow(bool on);
    // <Level>HighAlarmAsserted and its companions, carrying the value.
    void highAlarmAsserted(double v);
    void highAlarmDeasserted(double v);
    void lowAlarmAsserted(double v);
    void lowAlarmDeasserted(double v);

  private:
    static int setBound(sd_bus*, const char*, const char*, const char*,
                        sd_bus_message*, void*, sd_bus_error*);
    void signal(const char* suffix, double v);
    friend struct ThresholdVtables;

    Level level_;
    std::string interface_;
    double high_;
    double low_;
    int alarmHigh_ = 0; // sd-bus reads booleans as int
    int alarmLow_ = 0;
};

class ValueTestInterface : public Interface
{
  public:
    ValueTestInterface(sd_bus* bus, const std::string& path);

    double value() const
    {
        return value_;
    }
    bool enabled() const
    {
        return enable_ != 0;
    }

  private:
    static int setValue(sd_bus*, const char*, const char*, const char*,
                        sd_bus_message*, void*, sd_bus_error*);
    static int setEnable(sd_bus*, const char*, const char*, const char*,
                         sd_bus_message*, void*, sd_bus_error*);
    friend struct ValueTestVtable;

    double value_;
    int enable_ = 0;
};

} // namespace common::sensors
