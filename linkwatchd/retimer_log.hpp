#pragma once

// The monitor's own log lines go through the retimer library's log call:
// level 2 for progress, 4 for failures.

#include <aries_api.h>

#define RT_LOG(level, ...) asteraLogMsg(level, __FILE__, __LINE__, __VA_ARGS__)

namespace phosphor::retimer
{
inline constexpr int logProgress = 2;
inline constexpr int logFailure = 4;
} // namespace phosphor::retimer
