// sensorwatchd: waits for bootwright's VR FRU scan, starts the status
// services and the polling tasks, then serves the sensor monitor from the
// sd-event loop.

#include "gpu_temp_log.hpp"
#include "logging.hpp"
#include "oam_task.hpp"
#include "power_status_watch.hpp"
#include "queries.hpp"
#include "status_services.hpp"
#include "time.hpp"
#include "ubb/ubb_task.hpp"
#include "vorel_mon.hpp"
#include "vr/vr_status_service.hpp"
#include "vr/vr_telemetry.hpp"

#include <pthread.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <thread>

namespace
{

using namespace sensorwatchd;

#define SW_LOG(level)                                                          \
    Logger(level, __FILE__, __LINE__, true, false, true, "", "", "", "")

bool waitForVrFruScan()
{
    for (int remaining = 301;;)
    {
        if (getSequencerProperty(
                "xyz.openbmc_project.Bootwright.SecureImageInfo.VR",
                bootwrightPath, "VRFruScanComplete") == "1")
        {
            return true;
        }
        if (--remaining == 0)
        {
            SW_LOG(3) << "Failed to confirm VR FRU Scan completed";
            return false;
        }
        common::time::sleepFor(std::chrono::seconds(1));
    }
}

bool startTaskThreads()
{
    pthread_t oam;
    pthread_t ubb;
    if (int rc = pthread_create(&oam, nullptr, OAM_Task, nullptr); rc != 0)
    {
        std::cerr << "Failed to create OAM_Task thread: " << strerror(rc)
                  << std::endl;
        return false;
    }
    pthread_setname_np(oam, "OAM_Task");
    if (int rc = pthread_create(&ubb, nullptr, UBB_Task, nullptr); rc != 0)
    {
        std::cerr << "Failed to create UBB_Task thread: " << strerror(rc)
                  << std::endl;
        return false;
    }
    pthread_setname_np(ubb, "UBB_Task");
    return true;
}

void check(int rc, const char* what)
{
    if (rc < 0)
    {
        throw std::runtime_error(std::string(what) + ": " + strerror(-rc));
    }
}

int serve()
{
    sd_event* event = nullptr;
    sd_bus* bus = nullptr;
    sd_bus_slot* objectManager = nullptr;
    std::unique_ptr<VorelMon> monitor;
    auto release = [&] {
        sd_bus_slot_unref(objectManager);
        monitor.reset();
        sd_bus_flush_close_unref(bus);
        sd_event_unref(event);
    };
    try
    {
        check(sd_event_default(&event), "sd_event_default");
        check(sd_bus_default_system(&bus), "sd_bus_default_system");
        monitor = std::make_unique<VorelMon>(bus);
        check(sd_bus_request_name(bus, "xyz.openbmc_project.VorelMon", 0),
              "sd_bus_request_name");
        sd_bus_add_object_manager(bus, &objectManager,
                                  "/xyz/openbmc_project/sensors");
        std::thread(periodicMonitorThread).detach();
        // The die sensors' timers wait on the GPUs' sideband in this loop,
        // and at equal priority the bus got one message per round of due
        // timers: with every timer due, Gets went unanswered for minutes.
        // The bus goes first; its handlers are short.
        check(sd_bus_attach_event(bus, event, SD_EVENT_PRIORITY_IMPORTANT),
              "sd_bus_attach_event");
        SW_LOG(6) << "Starting sensorwatchd d-bus event loop";
        check(sd_event_loop(event), "sd_event_loop");
    }
    catch (const std::exception& e)
    {
        release();
        std::cerr << "Vorel Monitor failed: " << e.what() << std::endl;
        return 1;
    }
    release();
    return 0;
}

// Once the threads run, the process ends without static destructors: the
// detached threads still use the process-wide objects.
[[noreturn]] void endProcess(int status)
{
    std::fflush(nullptr);
    std::cout.flush();
    std::cerr.flush();
    std::_Exit(status);
}

} // namespace

int main()
{
    if (!waitForVrFruScan())
    {
        return -1;
    }
    SW_LOG(6) << "VR FRU Scan completed";
    // The rounds and the sensor loop read the base power state it keeps.
    common::PowerStatusWatch::instance();
    initVrTelemetry();
    try
    {
        std::thread(CreateTelemetryStatusDbusInterface).detach();
        std::thread(CreateOamVrStatusDbusInterface).detach();
        std::thread(CreateOamBootStatusDbusInterface).detach();
    }
    catch (const std::exception& e)
    {
        std::cerr << "Failed to create telemetry D-Bus thread: " << e.what()
                  << std::endl;
        endProcess(1);
    }
    if (!startTaskThreads())
    {
        endProcess(1);
    }
    endProcess(serve());
}
