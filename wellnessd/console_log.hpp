#pragma once

// wellnessd's log lines: console lines of the shared log stream, with the
// prefix (time, level, source position).

#include "logging.hpp"

#define WELLNESS_LOG(level)                                                    \
    Logger(level, __FILE__, __LINE__, true, false, true, "", "", "", "")
