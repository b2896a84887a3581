#pragma once

// bootwright's start-up order and the base power cycle loop.

#include <semaphore.h>

#include <map>
#include <string>
#include <vector>

// Left under /run (a tmpfs, empty at every SMC boot) once bootwright's
// start-up is done: a start that finds it is a restart of the daemon on a
// running SMC, not a boot of the SMC.
inline constexpr const char* startUpDoneMarker =
    "/run/bootwright/start-up-done";

// The boot-time table's lines, in order.
std::vector<std::string> BootTimeTable(
    double standbySeconds,
    const std::map<std::string, double>& verificationTimes,
    double secureBootSeconds, double baseSeconds);

// From the entered critical section to the end of the process's life.
[[noreturn]] void RunBoot(sem_t* bootCriticalSection);
