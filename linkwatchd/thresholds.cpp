/*
 * Decides which threshold levels a reading passes and turns each change into an alarm property, a
 * signal and a journal line. ThresholdAlarms::update() takes the bounds from the three interface
 * objects, runs thresholdHits() on them and compares the result with the alarm flags those objects
 * hold, so a steady state produces nothing new. setThresholds() has to come before the first
 * update() for configured bounds to count, because update() overwrites the record's bounds. The
 * hit flags, the texts and the interface table share the ThresholdLevel order and must change
 * together.
 */
#include "thresholds.hpp"

#include <systemd/sd-journal.h>

#include <cmath>

namespace phosphor::retimer
{

namespace
{

// NaN needs its own test because it compares unequal to -1.0 and would otherwise count as a bound.
// A real bound of exactly -1.0 cannot be expressed.
bool inForce(double t)
{
    return !std::isnan(t) && t != -1.0;
}

struct LevelText
{
    const char* assert;
    const char* deassert;
};
constexpr LevelText texts[6] = {
    {" has exceeded fatal high threshold.", " is under fatal high threshold."},
    {" has exceeded critical high threshold.",
     " is under critical high threshold."},
    {" has exceeded warning high threshold.",
     " is under warning high threshold."},
    {" has under warning low threshold.",
     " is exceeded warning low threshold."},
    {" has under critical low threshold.",
     " is exceeded critical low threshold."},
    {" has under fatal low threshold.", " is exceeded fatal low threshold."},
};

} // namespace

std::array<bool, 6> thresholdHits(const SensorConfig& b, double v)
{
    std::array<bool, 6> hit{};
    // A NaN reading hits nothing, so update() clears whatever alarms are still raised.
    if (std::isnan(v))
        return hit;
    const bool fh = inForce(b.fatalHigh);
    const bool ch = inForce(b.criticalHigh);
    const bool fl = inForce(b.fatalLow);
    const bool cl = inForce(b.criticalLow);
    hit[fatalHighLevel] = fh && v > b.fatalHigh;
    hit[criticalHighLevel] =
        ch && v > b.criticalHigh && (!fh || v <= b.fatalHigh);
    // The upper limit is the next bound in force: with fatal 105 and critical 95, a value of 100
    // is no warning, but with critical off it is one, up to and including 105.
    hit[warningHighLevel] =
        inForce(b.warningHigh) && v > b.warningHigh &&
        (ch ? v <= b.criticalHigh : (!fh || v <= b.fatalHigh));
    hit[warningLowLevel] = inForce(b.warningLow) && v < b.warningLow &&
                           (cl ? v >= b.criticalLow : (!fl || v >= b.fatalLow));
    hit[criticalLowLevel] = cl && v < b.criticalLow && (!fl || v >= b.fatalLow);
    hit[fatalLowLevel] = fl && v < b.fatalLow;
    return hit;
}

ThresholdAlarms::ThresholdAlarms(sd_bus* bus, const std::string& path,
                                 std::string kind) :
    fatal_(bus, path, common::sensors::Level::Fatal),
    critical_(bus, path, common::sensors::Level::Critical),
    warning_(bus, path, common::sensors::Level::Warning), kind_(std::move(kind))
{}

void ThresholdAlarms::setThresholds(const SensorConfig& r)
{
    // Only -1.0 is skipped; a NaN bound is written to the interface, and inForce() later treats it
    // as off.
    auto set = [](auto& iface, double high, double low) {
        if (high != -1.0)
            iface.high(high);
        if (low != -1.0)
            iface.low(low);
    };
    set(fatal_, r.fatalHigh, r.fatalLow);
    set(critical_, r.criticalHigh, r.criticalLow);
    set(warning_, r.warningHigh, r.warningLow);
}

void ThresholdAlarms::update(SensorConfig& r, double v,
                             const std::function<bool()>& hitCounts)
{
    // The interfaces hold the bounds that count, so one changed there since the last call takes
    // effect now.
    r.fatalHigh = fatal_.high();
    r.fatalLow = fatal_.low();
    r.criticalHigh = critical_.high();
    r.criticalLow = critical_.low();
    r.warningHigh = warning_.high();
    r.warningLow = warning_.low();
    auto hit = thresholdHits(r, v);
    // Each interface appears twice, once for its high side and once for its low side.
    common::sensors::ThresholdInterface* ifaces[6] = {
        &fatal_, &critical_, &warning_, &warning_, &critical_, &fatal_};
    for (unsigned level = 0; level < 6; ++level)
    {
        auto& iface = *ifaces[level];
        const bool high = level <= warningHighLevel;
        // A hit that does not count is handled as no hit, so it also clears an alarm raised
        // earlier.
        if (hit[level] && !hitCounts())
            hit[level] = false;
        const bool raised = high ? iface.alarmHigh() : iface.alarmLow();
        // With warning 85 and critical 95, a move from 90 to 100 raises the critical alarm first
        // and then clears the warning one.
        if (hit[level] && !raised)
        {
            if (high)
            {
                iface.alarmHigh(true);
                iface.highAlarmAsserted(v);
            }
            else
            {
                iface.alarmLow(true);
                iface.lowAlarmAsserted(v);
            }
            const std::string line =
                "ASSERT: " + kind_ + " - " + r.name + texts[level].assert;
            // Priority 3 is the syslog error level; clearing uses 6, informational. The null
            // pointer ends the argument list.
            sd_journal_send("MESSAGE=%s", line.c_str(), "PRIORITY=%i", 3,
                            nullptr);
        }
        else if (!hit[level] && raised)
        {
            if (high)
            {
                iface.alarmHigh(false);
                iface.highAlarmDeasserted(v);
            }
            else
            {
                iface.alarmLow(false);
                iface.lowAlarmDeasserted(v);
            }
            const std::string line =
                "DEASSERT: " + kind_ + " - " + r.name + texts[level].deassert;
            sd_journal_send("MESSAGE=%s", line.c_str(), "PRIORITY=%i", 6,
                            nullptr);
        }
    }
}

} // namespace phosphor::retimer
