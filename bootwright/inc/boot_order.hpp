#pragma once

// bootwright's start-up order and the base power cycle loop.

#include <semaphore.h>

#include <map>
#include <string>
#include <vector>

// The boot-time table's lines, in order.
std::vector<std::string> BootTimeTable(
    double standbySeconds,
    const std::map<std::string, double>& verificationTimes,
    double secureBootSeconds, double baseSeconds);

// From the entered critical section to the end of the process's life.
[[noreturn]] void RunBoot(sem_t* bootCriticalSection);
