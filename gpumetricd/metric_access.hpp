#pragma once

// What a property read and a property write do to the caches, apart from
// the bus: a read runs the metric's handler and takes the property's cell,
// a write raises the metric's request flag.

#include "metric_table.hpp"

#include <variant>

namespace gpumetricd
{

using MetricValue =
    std::variant<int32_t, uint32_t, uint16_t, uint64_t, double, std::string>;

// Runs the handler, takes the cell and marks it consumed (the shared cells
// keep their reading).
MetricValue readMetric(const PropertyInfo& property, int oam);

// An accepted write: the request flag, and the value for the cells that the
// monitors compare with.  The value's alternative is the property's type.
void acceptMetricWrite(const PropertyInfo& property, int oam,
                       const MetricValue& value);

} // namespace gpumetricd
