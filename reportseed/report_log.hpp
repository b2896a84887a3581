#pragma once

// reportseed's lines: all on standard output with the log stream's prefix,
// none with a Redfish message id.

#include "logging.hpp"

#define REPORT_LOG(lvl)                                                        \
    Logger(static_cast<uint32_t>(lvl), __FILE__, __LINE__, true, false, true,  \
           "", "", "", "")

namespace reportseed::level
{
constexpr uint32_t error = 3;
constexpr uint32_t warning = 4;
constexpr uint32_t info = 6;
} // namespace reportseed::level
