#pragma once

// The six threshold bounds of a sensor: warning inside critical inside
// fatal on each side.  -1.0 means no threshold on that side of the level.

namespace common::sensors
{

struct ThresholdBounds
{
    double fatalHigh = -1.0;
    double fatalLow = -1.0;
    double criticalHigh = -1.0;
    double criticalLow = -1.0;
    double warningHigh = -1.0;
    double warningLow = -1.0;
};

} // namespace common::sensors
