// linkwatchd: the retimer monitor.  main only wires: the sensors and
// matches (RetimerMon), the supervision thread, the RetimerSDK objects and
// the dump worker, all on one system-bus connection served by the main
// thread's sd-event loop.

#include "monitor_state.hpp"
#include "retimer_log.hpp"
#include "retimer_mon.hpp"
#include "retimer_sdk.hpp"
#include "supervision.hpp"

#include <signal.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <thread>

namespace
{

using namespace phosphor::retimer;

void check(int rc, const char* what)
{
    if (rc < 0)
    {
        throw std::runtime_error(std::string(what) + ": " + std::strerror(-rc));
    }
}

#if defined(__SANITIZE_ADDRESS__)
#define LINKWATCHD_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LINKWATCHD_LEAK_CHECK 1
#endif
#endif

#ifdef LINKWATCHD_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

// The detached threads still use the process-wide state, so the process
// ends without running the static destructors.  A sanitizer build first checks
// for leaks, which the ending itself would skip.
[[noreturn]] void endProcess(int code)
{
    std::fflush(nullptr);
#ifdef LINKWATCHD_LEAK_CHECK
    __lsan_do_leak_check();
#endif
    std::_Exit(code);
}

// SIGTERM and SIGINT end the event loop; blocked before any thread starts,
// so that only the loop's signal source receives them.
void blockStopSignals()
{
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
}

} // namespace

int main()
{
    sd_event* event = nullptr;
    sd_bus* bus = nullptr;
    sd_bus_slot* objectManager = nullptr;
    std::unique_ptr<RetimerMon> monitor;
    blockStopSignals();
    try
    {
        check(sem_init(&ltssmSemaphore, 0, 0) == 0 ? 0 : -errno, "sem_init");
        asteraLogSetLevel(logProgress);
        check(sd_event_default(&event), "sd_event_default");
        check(sd_event_add_signal(event, nullptr, SIGTERM, nullptr, nullptr),
              "sd_event_add_signal");
        check(sd_event_add_signal(event, nullptr, SIGINT, nullptr, nullptr),
              "sd_event_add_signal");
        check(sd_bus_default_system(&bus), "sd_bus_default_system");
        monitor = std::make_unique<RetimerMon>(bus, event);
        std::thread(superviseRetimers).detach();
        check(sd_bus_request_name(bus, "xyz.openbmc_project.RetimerMon", 0),
              "sd_bus_request_name");
        check(sd_bus_add_object_manager(bus, &objectManager,
                                        "/xyz/openbmc_project/sensors"),
              "sd_bus_add_object_manager");
        SetupRetimerDbus(bus);
        std::thread(ltssmWorker).detach();
        check(sd_bus_attach_event(bus, event, SD_EVENT_PRIORITY_NORMAL),
              "sd_bus_attach_event");
        std::cout << "Starting retimer monitor d-bus event loop" << std::endl;
        check(sd_event_loop(event), "sd_event_loop");
    }
    catch (const std::exception& e)
    {
        std::cerr << "Retimer Monitor failed: " << e.what() << std::endl;
        endProcess(1);
    }
    monitor.reset();
    sd_bus_slot_unref(objectManager);
    sd_bus_flush_close_unref(bus);
    sd_event_unref(event);
    endProcess(0);
}
