#pragma once

// Which threshold levels a sensor value exceeds, and the severity that
// gives: warning inside critical inside fatal on each side, no hysteresis.
// A bound of -1.0 or not-a-number is not set; a value equal to a bound
// does not exceed it; low bounds count only while base power is on.

#include "threshold_bounds.hpp"

#include <array>
#include <cmath>

namespace sensorwatchd
{

using common::sensors::ThresholdBounds;

// The levels in the order their alarms are visited.
enum ThresholdSide : unsigned
{
    fatalHighSide,
    criticalHighSide,
    warningHighSide,
    warningLowSide,
    criticalLowSide,
    fatalLowSide,
};

struct ThresholdVerdict
{
    std::array<bool, 6> active{};
    unsigned activeCount = 0;
    // 1 normal, 2 warning, 3 critical, 4 fatal.
    double severity = 1.0;
};

inline bool boundSet(double bound)
{
    return !std::isnan(bound) && bound != -1.0;
}

inline ThresholdVerdict evaluateThresholds(const ThresholdBounds& b, double v,
                                           bool basePowerOn)
{
    ThresholdVerdict out;
    auto& a = out.active;
    if (std::isnan(v))
    {
        return out;
    }
    a[fatalHighSide] = boundSet(b.fatalHigh) && v > b.fatalHigh;
    a[criticalHighSide] =
        boundSet(b.criticalHigh) && v > b.criticalHigh && !a[fatalHighSide];
    a[warningHighSide] = boundSet(b.warningHigh) && v > b.warningHigh &&
                         (boundSet(b.criticalHigh)
                              ? v <= b.criticalHigh
                              : (!boundSet(b.fatalHigh) || v <= b.fatalHigh));
    if (basePowerOn)
    {
        a[fatalLowSide] = boundSet(b.fatalLow) && v < b.fatalLow;
        a[criticalLowSide] =
            boundSet(b.criticalLow) && v < b.criticalLow && !a[fatalLowSide];
        a[warningLowSide] = boundSet(b.warningLow) && v < b.warningLow &&
                            (boundSet(b.criticalLow)
                                 ? v >= b.criticalLow
                                 : (!boundSet(b.fatalLow) || v >= b.fatalLow));
    }
    out.severity = a[fatalHighSide] ? 4.0 : 1.0;
    if (a[criticalHighSide])
        out.severity = 3.0;
    if (a[warningHighSide])
        out.severity = 2.0;
    if (a[fatalLowSide])
        out.severity = 4.0;
    if (a[criticalLowSide])
        out.severity = 3.0;
    if (a[warningLowSide])
        out.severity = 2.0;
    for (bool on : a)
    {
        out.activeCount += on ? 1 : 0;
    }
    return out;
}

} // namespace sensorwatchd
