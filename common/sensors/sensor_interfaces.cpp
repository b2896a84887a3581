/*
 * Publishes sensor readings, thresholds and a test value as D-Bus properties on one object path.
 * Each class registers a static table whose getters read its members directly, so a setter stores
 * the new value first and then announces it. Setters called over D-Bus check that the sender is
 * root before they read the value. Nothing here compares a reading with a bound: the owner sets
 * the alarm properties and emits the alarm signals itself.
 */
#include "sensor_interfaces.hpp"

#include <systemd/sd-bus.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace common::sensors
{

namespace
{

// Stands for a number that has not been set yet.
constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();

// A double changes unless both are the same number or both are NaN.
bool differs(double a, double b)
{
    // NaN never equals itself, so without the second test each repeated NaN would count as a
    // change and send a signal.
    return !(a == b || (std::isnan(a) && std::isnan(b)));
}

int refuseUnlessRoot(sd_bus_message* m, sd_bus_error* error)
{
    if (senderIsRoot(m))
    {
        return 0;
    }
    // sd_bus_error_set returns a negative errno for this name, which is what the callers test for.
    return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED,
                            "Only root may set this property");
}

// The registered pointer is an Interface*, cast back here to the derived class, so Interface must
// stay at the start of the object.
template <class Object, double Object::*Member>
int getDouble(sd_bus*, const char*, const char*, const char*,
              sd_bus_message* reply, void* self, sd_bus_error*)
{
    return sd_bus_message_append(reply, "d",
                                 static_cast<Object*>(self)->*Member);
}

// The member is an int, not a bool, because sd-bus takes an int for type "b".
template <class Object, int Object::*Member>
int getBool(sd_bus*, const char*, const char*, const char*,
            sd_bus_message* reply, void* self, sd_bus_error*)
{
    return sd_bus_message_append(reply, "b",
                                 static_cast<Object*>(self)->*Member);
}

constexpr auto emits = SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE;

} // namespace

const char* unitName(Unit unit)
{
    switch (unit)
    {
        case Unit::Volts:
            return "xyz.openbmc_project.Sensor.Value.Unit.Volts";
        case Unit::Amperes:
            return "xyz.openbmc_project.Sensor.Value.Unit.Amperes";
        case Unit::DegreesC:
            break;
    }
    // Also reached by a value outside the enumerators, so the result is never null.
    return "xyz.openbmc_project.Sensor.Value.Unit.DegreesC";
}

// The returned word is more than a label: it ends the interface name and begins the property and
// signal names.
const char* levelName(Level level)
{
    switch (level)
    {
        case Level::Critical:
            return "Critical";
        case Level::Warning:
            return "Warning";
        case Level::Fatal:
            break;
    }
    return "Fatal";
}

std::string thresholdInterface(Level level)
{
    return std::string("xyz.openbmc_project.Sensor.Threshold.") +
           levelName(level);
}

// A sender whose effective user ID can't be obtained counts as not root.
bool senderIsRoot(sd_bus_message* m)
{
    sd_bus_creds* creds = nullptr;
    if (sd_bus_query_sender_creds(m, SD_BUS_CREDS_EUID, &creds) < 0)
    {
        return false;
    }
    // Starts as a non-root ID, so a lookup that fails to fill it can't read as root.
    uid_t uid = 1;
    const bool root = sd_bus_creds_get_euid(creds, &uid) >= 0 && uid == 0;
    sd_bus_creds_unref(creds);
    return root;
}

Interface::Interface(sd_bus* bus, std::string path) :
    bus_(sd_bus_ref(bus)), path_(std::move(path))
{}

Interface::~Interface()
{
    // Dropping the slot unregisters the table, so later bus calls no longer reach this object
    // through its stored pointer.
    sd_bus_slot_unref(slot_);
    sd_bus_unref(bus_);
}

void Interface::add(const char* interface, const void* vtable)
{
    // The bus keeps the address of this object, so it must not move while registered. There is one
    // slot_ member, so an object registers one interface.
    const int rc = sd_bus_add_object_vtable(
        bus_, &slot_, path_.c_str(), interface,
        static_cast<const sd_bus_vtable*>(vtable), this);
    if (rc < 0)
    {
        // Thrown out of a derived constructor; the Interface base is complete by then, so its
        // destructor still releases the bus reference.
        throw std::runtime_error("sd_bus_add_object_vtable " + path_ + " " +
                                 interface + ": " + std::strerror(-rc));
    }
}

void Interface::changed(const char* interface, const char* property)
{
    // sd-bus fetches the value for the signal through the property's getter, so the member must be
    // updated before this call. The result is dropped: a failed emission doesn't undo the change.
    sd_bus_emit_properties_changed(bus_, path_.c_str(), interface, property,
                                   nullptr);
}

// ---- xyz.openbmc_project.Sensor.Value

struct ValueVtable
{
    using V = ValueInterface;
    // sd-bus keeps a pointer to the table instead of copying it, hence the static storage. Offset
    // 0 hands the getters the object pointer unchanged.
    static constexpr sd_bus_vtable table[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("Value", "d", (getDouble<V, &V::value_>), 0, emits),
        SD_BUS_PROPERTY("State", "d", (getDouble<V, &V::state_>), 0, emits),
        SD_BUS_PROPERTY("Status", "d", (getDouble<V, &V::status_>), 0, emits),
        SD_BUS_PROPERTY("MaxValue", "d", (getDouble<V, &V::maxValue_>), 0,
                        emits),
        SD_BUS_PROPERTY("MinValue", "d", (getDouble<V, &V::minValue_>), 0,
                        emits),
        SD_BUS_PROPERTY("Unit", "s", V::getUnit, 0, emits),
        SD_BUS_VTABLE_END,
    };
};

ValueInterface::ValueInterface(sd_bus* bus, const std::string& path) :
    Interface(bus, path), value_(notANumber), state_(notANumber),
    status_(notANumber), maxValue_(notANumber), minValue_(notANumber)
{
    // Registered last, once the members hold NaN, so the getters have defined values to return.
    add(valueInterface, ValueVtable::table);
}

int ValueInterface::getUnit(sd_bus*, const char*, const char*, const char*,
                            sd_bus_message* reply, void* self, sd_bus_error*)
{
    return sd_bus_message_append(
        reply, "s", unitName(static_cast<ValueInterface*>(self)->unit_));
}

// With skipSignal the value is stored silently. A later call with the same number finds no
// difference, so value(5, true) followed by value(5, false) sends nothing.
void ValueInterface::value(double v, bool skipSignal)
{
    if (differs(v, value_))
    {
        value_ = v;
        if (!skipSignal)
            changed(valueInterface, "Value");
    }
}

void ValueInterface::state(double v, bool skipSignal)
{
    if (differs(v, state_))
    {
        state_ = v;
        if (!skipSignal)
            changed(valueInterface, "State");
    }
}

void ValueInterface::status(double v, bool skipSignal)
{
    if (differs(v, status_))
    {
        status_ = v;
        if (!skipSignal)
            changed(valueInterface, "Status");
    }
}

// Units are plain enumerators, so an ordinary comparison is enough here.
void ValueInterface::unit(Unit u, bool skipSignal)
{
    if (u != unit_)
    {
        unit_ = u;
        if (!skipSignal)
            changed(valueInterface, "Unit");
    }
}

// ---- xyz.openbmc_project.Sensor.Threshold.<Level>

#define SENSOR_THRESHOLD_VTABLE(L)                                             \
    {                                                                          \
        SD_BUS_VTABLE_START(0),                                                \
            SD_BUS_WRITABLE_PROPERTY(#L "High", "d",                           \
                                     (getDouble<T, &T::high_>), T::setBound,   \
                                     0, emits),                                \
            SD_BUS_WRITABLE_PROPERTY(#L "Low", "d", (getDouble<T, &T::low_>),  \
                                     T::setBound, 0, emits),                   \
            SD_BUS_PROPERTY(#L "AlarmHigh", "b", (getBool<T, &T::alarmHigh_>), \
                            0, emits),                                         \
            SD_BUS_PROPERTY(#L "AlarmLow", "b", (getBool<T, &T::alarmLow_>),   \
                            0, emits),                                         \
            SD_BUS_SIGNAL(#L "HighAlarmAsserted", "d", 0),                     \
            SD_BUS_SIGNAL(#L "HighAlarmDeasserted", "d", 0),                   \
            SD_BUS_SIGNAL(#L "LowAlarmAsserted", "d", 0),                      \
            SD_BUS_SIGNAL(#L "LowAlarmDeasserted", "d", 0), SD_BUS_VTABLE_END  \
    }

// Property and signal names are string literals fixed at compile time, so each level needs a table
// of its own; the constructor picks one.
struct ThresholdVtables
{
    using T = ThresholdInterface;
    static constexpr sd_bus_vtable fatal[] = SENSOR_THRESHOLD_VTABLE(Fatal);
    static constexpr sd_bus_vtable critical[] =
        SENSOR_THRESHOLD_VTABLE(Critical);
    static constexpr sd_bus_vtable warning[] = SENSOR_THRESHOLD_VTABLE(Warning);
};

#undef SENSOR_THRESHOLD_VTABLE

ThresholdInterface::ThresholdInterface(sd_bus* bus, const std::string& path,
                                       Level level) :
    Interface(bus, path),
    level_(level), interface_(thresholdInterface(level)), high_(notANumber),
    low_(notANumber)
{
    const sd_bus_vtable* table = level == Level::Fatal ? ThresholdVtables::fatal
                                 : level == Level::Critical
                                     ? ThresholdVtables::critical
                                     : ThresholdVtables::warning;
    // The interface name is kept as a member because later signals need it too.
    add(interface_.c_str(), table);
}

// Serves both bounds of all three levels. A refused or unreadable write returns before either
// bound is touched.
int ThresholdInterface::setBound(sd_bus*, const char*, const char*,
                                 const char* property, sd_bus_message* value,
                                 void* self, sd_bus_error* error)
{
    if (int rc = refuseUnlessRoot(value, error); rc < 0)
    {
        return rc;
    }
    double v = 0;
    if (int rc = sd_bus_message_read(value, "d", &v); rc < 0)
    {
        return rc;
    }
    auto* t = static_cast<ThresholdInterface*>(self);
    const size_t n = std::strlen(property);
    // Only the ending decides: "CriticalLow" has 11 characters, so the comparison starts at 8 and
    // finds "Low", while "FatalHigh" ends in "igh" and sets the high bound.
    if (n >= 3 && std::strcmp(property + n - 3, "Low") == 0)
        t->low(v);
    else
        t->high(v);
    // A result that isn't negative tells sd-bus to answer the write as successful, even when the
    // bound was already at that value.
    return 1;
}

// Shared by the owner and by D-Bus writes, so both announce a change in the same way.
void ThresholdInterface::high(double v)
{
    if (differs(v, high_))
    {
        high_ = v;
        changed(interface_.c_str(),
                (std::string(levelName(level_)) + "High").c_str());
    }
}

void ThresholdInterface::low(double v)
{
    if (differs(v, low_))
    {
        low_ = v;
        changed(interface_.c_str(),
                (std::string(levelName(level_)) + "Low").c_str());
    }
}

// Updates the property only; the asserted and deasserted signals are separate calls. Repeating the
// current state sends nothing.
void ThresholdInterface::alarmHigh(bool on)
{
    if (on != (alarmHigh_ != 0))
    {
        alarmHigh_ = on ? 1 : 0;
        changed(interface_.c_str(),
                (std::string(levelName(level_)) + "AlarmHigh").c_str());
    }
}

void ThresholdInterface::alarmLow(bool on)
{
    if (on != (alarmLow_ != 0))
    {
        alarmLow_ = on ? 1 : 0;
        changed(interface_.c_str(),
                (std::string(levelName(level_)) + "AlarmLow").c_str());
    }
}

// Warning with "LowAlarmAsserted" gives "WarningLowAlarmAsserted", the name declared in that
// level's table. Unlike the properties, nothing is remembered, so two equal calls send two
// signals.
void ThresholdInterface::signal(const char* suffix, double v)
{
    const std::string member = std::string(levelName(level_)) + suffix;
    sd_bus_emit_signal(bus_, path_.c_str(), interface_.c_str(), member.c_str(),
                       "d", v);
}

void ThresholdInterface::highAlarmAsserted(double v)
{
    signal("HighAlarmAsserted", v);
}

void ThresholdInterface::highAlarmDeasserted(double v)
{
    signal("HighAlarmDeasserted", v);
}

void ThresholdInterface::lowAlarmAsserted(double v)
{
    signal("LowAlarmAsserted", v);
}

void ThresholdInterface::lowAlarmDeasserted(double v)
{
    signal("LowAlarmDeasserted", v);
}

// ---- xyz.openbmc_project.Sensor.ValueTest

struct ValueTestVtable
{
    using T = ValueTestInterface;
    static constexpr sd_bus_vtable table[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_WRITABLE_PROPERTY("Value", "d", (getDouble<T, &T::value_>),
                                 T::setValue, 0, emits),
        SD_BUS_WRITABLE_PROPERTY("Enable", "b", (getBool<T, &T::enable_>),
                                 T::setEnable, 0, emits),
        SD_BUS_VTABLE_END,
    };
};

ValueTestInterface::ValueTestInterface(sd_bus* bus, const std::string& path) :
    Interface(bus, path), value_(notANumber)
{
    add(valueTestInterface, ValueTestVtable::table);
}

// Doesn't look at Enable, so a value written while the test is off is still stored and announced.
int ValueTestInterface::setValue(sd_bus*, const char*, const char*, const char*,
                                 sd_bus_message* value, void* self,
                                 sd_bus_error* error)
{
    if (int rc = refuseUnlessRoot(value, error); rc < 0)
    {
        return rc;
    }
    double v = 0;
    if (int rc = sd_bus_message_read(value, "d", &v); rc < 0)
    {
        return rc;
    }
    auto* t = static_cast<ValueTestInterface*>(self);
    if (differs(v, t->value_))
    {
        t->value_ = v;
        t->changed(valueTestInterface, "Value");
    }
    return 1;
}

int ValueTestInterface::setEnable(sd_bus*, const char*, const char*,
                                  const char*, sd_bus_message* value,
                                  void* self, sd_bus_error* error)
{
    if (int rc = refuseUnlessRoot(value, error); rc < 0)
    {
        return rc;
    }
    // sd-bus writes a whole int for type "b"; a bool here would be too small.
    int on = 0;
    if (int rc = sd_bus_message_read(value, "b", &on); rc < 0)
    {
        return rc;
    }
    auto* t = static_cast<ValueTestInterface*>(self);
    // Both sides are reduced to true or false first, so only a real switch is announced.
    if ((on != 0) != (t->enable_ != 0))
    {
        t->enable_ = on != 0 ? 1 : 0;
        t->changed(valueTestInterface, "Enable");
    }
    return 1;
}

} // namespace common::sensors
