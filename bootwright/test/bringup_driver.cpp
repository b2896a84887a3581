// Runs one bring-up operation of the secure boot on the board, as the flow
// would, and exits: the service is built without a word to the eROT but
// the BKC manifest read, its D-Bus service runs on a thread like
// bootwright's, and the outcome is printed for the test ("RESULT", "CODE",
// "TIME", "SIDE", "RECOVERED" lines).  An operation that halts never
// exits; the test observes it from outside and ends it.
//
//   bringup_driver [--side-b] [--update-on-reboot] [--standby] [--linger]
//                  [--copy] [--side ID=S]...
//                  check|boot|verify|recover|poweron ID | retimers | tasks
//                  | flow | finish
//
// flow runs the whole secure boot (with --standby, as main would after
// standby sequence 1), finish only its end; --copy then runs the copy of
// the active image set as main does afterwards ("COPY" line).  recover
// runs the auto recovery alone, as a failed image check starts it (the
// active header fetched first), and prints its result.  poweron runs the
// power-on step of one component with its strategy in its slot, as the
// bundle check leaves it.

#include "boot_critical_section.hpp"
#include "bootwright.hpp"
#include "dbus/dbus_service.hpp"
#include "imagestore/image_store.hpp"
#include "power/power_standby.hpp"
#include "process.hpp"
#include "secureboot/auto_recovery.hpp"
#include "secureboot/bundle_check.hpp"
#include "secureboot/component_boot.hpp"
#include "secureboot/component_ids.hpp"
#include "secureboot/erot_reports.hpp"
#include "secureboot/secure_boot.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace
{

struct Options
{
    bool sideB = false;
    bool updateOnReboot = false;
    bool standby = false;
    bool linger = false;
    bool copy = false;
    std::vector<std::pair<uint32_t, uint32_t>> sides;
    std::string operation;
    uint32_t componentId = 0;
};

bool ParseOptions(int argc, char** argv, Options& o)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    for (size_t i = 0; i < args.size(); ++i)
    {
        const std::string& a = args[i];
        if (a == "--side-b")
        {
            o.sideB = true;
        }
        else if (a == "--update-on-reboot")
        {
            o.updateOnReboot = true;
        }
        else if (a == "--linger")
        {
            o.linger = true;
        }
        else if (a == "--copy")
        {
            o.copy = true;
        }
        else if (a == "--standby")
        {
            o.standby = true;
        }
        else if (a == "--side" && i + 1 < args.size())
        {
            const std::string& v = args[++i];
            const auto eq = v.find('=');
            if (eq == std::string::npos)
            {
                return false;
            }
            o.sides.emplace_back(std::stoul(v.substr(0, eq), nullptr, 0),
                                 std::stoul(v.substr(eq + 1)));
        }
        else if (o.operation.empty())
        {
            o.operation = a;
        }
        else
        {
            o.componentId = static_cast<uint32_t>(std::stoul(a, nullptr, 0));
        }
    }
    return !o.operation.empty();
}

// SetDbusProperty needs the service's name on the bus.
bool WaitForOwnName()
{
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline)
    {
        const auto r = common::process::run(
            {"busctl", "call", "org.freedesktop.DBus", "/org/freedesktop/DBus",
             "org.freedesktop.DBus", "NameHasOwner", "s",
             "xyz.openbmc_project.Bootwright"});
        if (r.exited && r.exitCode == 0 &&
            r.output.find("true") != std::string::npos)
        {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// The four tasks as the flow starts them; each task's wall time and the
// whole run's are printed ("TASK", "TASKS") for the timing figures.
void RunTasks(SecureBootService& service)
{
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    std::vector<std::pair<std::string, std::future<double>>> walls;
    for (const uint32_t id : {component_id::vr, component_id::rm,
                              component_id::ifwi, component_id::bundle})
    {
        const ComponentEntry entry = ComponentEntryOf(service, id);
        walls.emplace_back(
            entry.name, std::async(std::launch::async, [&service, entry] {
                const auto begin = Clock::now();
                VerifyComponent(service, entry);
                return std::chrono::duration<double>(Clock::now() - begin)
                    .count();
            }));
    }
    for (auto& [name, wall] : walls)
    {
        std::printf("TASK %s %g\n", name.c_str(), wall.get());
    }
    std::printf("TASKS %g\n",
                std::chrono::duration<double>(Clock::now() - start).count());
}

bool Run(SecureBootService& service, PowerContext& power, const Options& o)
{
    const uint32_t id = o.componentId;
    const std::string name = ComponentEntryOf(service, id).name;
    if (o.operation == "check")
    {
        const bool ok = CheckBundle(
            service, CreateImageProcessStrategy(service, id), name, id);
        std::printf("RESULT %s\n", ok ? "true" : "false");
    }
    else if (o.operation == "recover")
    {
        const auto strategy = CreateImageProcessStrategy(service, id);
        strategy->FetchAHDR();
        std::string recoveryName = name;
        const bool ok =
            autoRecoveryProcess(service, strategy, recoveryName, id);
        std::printf("RESULT %s\n", ok ? "true" : "false");
    }
    else if (o.operation == "boot")
    {
        BootComponent(service, name, id);
    }
    else if (o.operation == "verify")
    {
        VerifyComponent(service, ComponentEntryOf(service, id));
    }
    else if (o.operation == "retimers")
    {
        BootRetimers(service);
    }
    else if (o.operation == "tasks")
    {
        RunTasks(service);
    }
    else if (o.operation == "flow")
    {
        SecureBootFlow(service, power);
    }
    else if (o.operation == "finish")
    {
        FinishSecureBoot(service);
    }
    else if (o.operation == "poweron")
    {
        if (auto* slot = StrategySlot(service, id))
        {
            *slot = CreateImageProcessStrategy(service, id);
        }
        PowerOnComponent(service, id);
    }
    else
    {
        return false;
    }
    return true;
}

void PrintOutcome(SecureBootService& service)
{
    std::printf("CODE %d\n", service.bootFailureCode.load());
    for (const auto& [name, seconds] : service.verificationTimes)
    {
        std::printf("TIME %s %g\n", name.c_str(), seconds);
    }
    // The boot partition record as the recoveries left it.
    for (const auto& [componentId, side] : service.bootPartitionRecord.sides)
    {
        std::printf("SIDE 0x%x %u\n", componentId, side);
    }
    for (const auto& entry : service.componentList)
    {
        if (entry.autoRecovered != 0)
        {
            std::printf("RECOVERED %s\n", entry.name.c_str());
        }
    }
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    if (!ParseOptions(argc, argv, o))
    {
        std::cerr << "usage: bringup_driver [options] OPERATION [ID]\n";
        return 2;
    }
    sem_t* section = OpenBootCriticalSection();
    EnterBootCriticalSection(section);
    static PowerContext power;
    std::thread(RunDbusService, &power).detach();
    if (!WaitForOwnName())
    {
        std::cerr << "the D-Bus service did not come up\n";
        return 3;
    }
    if (o.standby && !Stby_Pwr_on_Sqnc_1(power))
    {
        std::cerr << "standby sequence 1 failed\n";
        return 3;
    }
    // Never destroyed, as in bootwright: a halted task may still hold it.
    auto* service =
        new SecureBootService(section, false, SecureBootService::Unread{});
    service->InUseSide = o.sideB ? 1 : 0;
    service->updateOnReboot = o.updateOnReboot ? 1 : 0;
    service->powerContext = &power;
    for (auto& [componentId, side] : service->bootPartitionRecord.sides)
    {
        side = service->InUseSide;
    }
    for (const auto& [componentId, side] : o.sides)
    {
        service->bootPartitionRecord.sides[componentId] = side;
    }
    // As construction leaves them: the manifest's versions, which the
    // recoveries check backups against, and the scratch area, where the
    // flash read-backs land.
    ReadBKCManifest(*service);
    if (!PrepareScratchArea())
    {
        std::cerr << "no scratch area\n";
        return 3;
    }
    if (!Run(*service, power, o))
    {
        std::cerr << "unknown operation " << o.operation << "\n";
        return 2;
    }
    if (o.copy)
    {
        const bool copied = CopyActiveToInactive(*service, section);
        std::printf("COPY %s\n", copied ? "true" : "false");
    }
    PrintOutcome(*service);
    std::printf("DRIVER DONE\n");
    std::fflush(stdout);
    // Lingering keeps the D-Bus service for the test's reads.
    while (o.linger)
    {
        std::this_thread::sleep_for(std::chrono::seconds(10));
    }
    std::quick_exit(0);
}
