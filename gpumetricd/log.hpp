#pragma once

// Console lines of gpumetricd: the shared log stream with the console and
// prefix switches set.  The source names stay fixed however the sources are
// split.

#include "logging.hpp"

#define GM_LOG(level)                                                          \
    Logger(level, "../gpumetricd", __LINE__, true, false, true, "", "", "", "")
#define I2CDEV_LOG(level)                                                      \
    Logger(level, "../i2cdev", __LINE__, true, false, true, "", "", "", "")
