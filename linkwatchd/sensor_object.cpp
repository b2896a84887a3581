/*
 * Ties a sensor's D-Bus object to the lifetime of its C++ object: the interfaces exist before the
 * object is announced, and removal is announced on destruction. A derived class starts the timer
 * and supplies the poll it fires. That poll can pass its reading through substituted(), where an
 * enabled test value takes its place.
 */
#include "sensor_object.hpp"

#include <systemd/sd-bus.h>
#include <systemd/sd-journal.h>

#include <algorithm>

namespace phosphor::retimer
{

void journalInfo(const std::string& message, const std::string& name)
{
    if (name.empty())
    {
        sd_journal_send("MESSAGE=%s", message.c_str(), "PRIORITY=%i", 6,
                        nullptr);
        return;
    }
    sd_journal_send("MESSAGE=%s", message.c_str(), "PRIORITY=%i", 6, "NAME=%s",
                    name.c_str(), nullptr);
}

void journalErrorLine(const std::string& message)
{
    sd_journal_send("MESSAGE=%s", message.c_str(), "PRIORITY=%i", 3, nullptr);
}

SensorObject::SensorObject(sd_bus* bus, sd_event* event,
                           const std::string& path, SensorConfig* config,
                           std::string kind) :
    bus_(bus),
    path_(path), config_(config), value_(bus, path),
    alarms_(bus, path, std::move(kind)), timer_(event, [this] { onTimer(); })
{
    sd_bus_emit_object_added(bus_, path_.c_str());
}

SensorObject::~SensorObject()
{
    // Stopped first, since onTimer() has no implementation left once the derived part is
    // destroyed.
    timer_.stop();
    valueTest_.reset();
    sd_bus_emit_object_removed(bus_, path_.c_str());
}

void SensorObject::setThresholds()
{
    alarms_.setThresholds(*config_);
}

void SensorObject::setValueTest(bool on)
{
    // An existing interface goes even when on is true, so switching on twice starts again without
    // the earlier test state.
    if (valueTest_)
    {
        sd_bus_emit_interfaces_removed(
            bus_, path_.c_str(), common::sensors::valueTestInterface, nullptr);
        valueTest_.reset();
    }
    if (on)
    {
        valueTest_ =
            std::make_unique<common::sensors::ValueTestInterface>(bus_, path_);
        sd_bus_emit_interfaces_added(
            bus_, path_.c_str(), common::sensors::valueTestInterface, nullptr);
    }
}

void SensorObject::startTimer()
{
    // Frequency 0 is raised to 1 and gives 5 s; 3 gives 15 s.
    const unsigned units = std::max<unsigned>(config_->frequency, 1);
    timer_.restart(std::chrono::seconds(5) * units);
}

double SensorObject::substituted(double v) const
{
    return valueTest_ && valueTest_->enabled() ? valueTest_->value() : v;
}

} // namespace phosphor::retimer
