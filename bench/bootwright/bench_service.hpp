#pragma once

// bootwright's pieces as a benchmark runs them: the boot critical section
// entered and the D-Bus service on a thread of the program, as in
// bootwright, and a secure-boot service built without a word to the eROT,
// every component on side A.

#include "boot_critical_section.hpp"
#include "bootwright.hpp"
#include "dbus/dbus_service.hpp"
#include "secureboot/secure_boot.hpp"

#include <chrono>
#include <cstdio>
#include <thread>

// The entered section, or nullptr (after a line) when the D-Bus service
// did not come up.
inline sem_t* StartBootwrightService(PowerContext& power)
{
    sem_t* section = OpenBootCriticalSection();
    EnterBootCriticalSection(section);
    std::thread(RunDbusService, &power).detach();
    if (!WaitForDbusService(std::chrono::seconds(60)))
    {
        std::printf("bootwright's D-Bus service did not come up\n");
        return nullptr;
    }
    return section;
}

// Never destroyed, as in bootwright: a task may still hold it.
inline SecureBootService* ServiceOnSideA(sem_t* section, PowerContext& power)
{
    auto* service =
        new SecureBootService(section, false, SecureBootService::Unread{});
    service->InUseSide = 0;
    service->powerContext = &power;
    for (auto& [componentId, side] : service->bootPartitionRecord.sides)
    {
        side = 0;
    }
    return service;
}
