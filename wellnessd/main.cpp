// wellnessd: the health daemon.  Starts the workers, follows the secure-boot
// status and the GPUs' host drivers, publishes the health objects, then
// serves them from one asio loop.

#include "asio_bus.hpp"
#include "asio_sd_bus.hpp"
#include "atomic_file.hpp"
#include "console_log.hpp"
#include "erot_access.hpp"
#include "erot_certificates.hpp"
#include "erot_watch.hpp"
#include "health_monitors.hpp"
#include "health_objects.hpp"
#include "oam_info.hpp"
#include "power_cap.hpp"
#include "power_status_watch.hpp"
#include "secure_boot_follower.hpp"
#include "state.hpp"
#include "vnic.hpp"

#include <pthread.h>
#include <sdbus-c++/sdbus-c++.h>

#include <boost/asio/io_context.hpp>

#include <iostream>
#include <string>
#include <thread>

namespace
{

void throwOnError(int rc, const std::string& what)
{
    if (rc < 0)
    {
        throw sdbus::createError(-rc, what);
    }
}

} // namespace

int main()
{
    using namespace wellnessd;
    WELLNESS_LOG(6) << "Starting wellnessd";
    SMC_Clean_Persist();
    LoadLinkSettings();
    state(); // the path tables, before any thread reads them
    // bootwright's power state, followed from its signals from now on.
    common::PowerStatusWatch::instance();
    // The saved caps' folder is ours: a write killed before its rename left
    // its temporary there.
    common::removeLeftoverTemporariesIn(persistFiles[0].folder);
    try
    {
        boost::asio::io_context io;
        // The subscriptions on this connection; the objects and the name on
        // a plain sd-bus one, which keeps their properties in order.
        auto bus = sdbus::createSystemBusConnection();
        common::AsioBus driver(io, *bus);
        sd_bus* serving = nullptr;
        throwOnError(sd_bus_open_system(&serving), "sd_bus_open_system");
        throwOnError(
            sd_bus_request_name(serving, "xyz.openbmc_project.wellnessd", 0),
            "xyz.openbmc_project.wellnessd");
        sd_bus_slot* root = nullptr;
        throwOnError(sd_bus_add_object_manager(serving, &root, "/"),
                     "object manager at /");
        common::AsioSdBus servingDriver(io, serving);

        const struct
        {
            void (*body)();
            const char* name; // at most 15 characters
        } workers[] = {{ResetRequest_Task, "ResetRequest"},
                       {VNICPing_Task, "VNICPing_Task"},
                       {PowerCap_Task, "PowerCap_Task"},
                       {OAMHealth_Task, "OAMHealth_Task"},
                       {OAMInfos_Task, "OAMInfos_Task"},
                       {ErotWatch_Task, "ErotWatch_Task"}};
        for (const auto& w : workers)
        {
            std::thread worker(w.body);
            pthread_setname_np(worker.native_handle(), w.name);
            worker.detach();
        }
        const sdbus::Slot secureBoot = StartSecureBootStatusMatch(*bus);
        const sdbus::Slot hostStatus = StartHostStatusMonitor(*bus);
        HealthObjects objects(serving);
        common::runBusLoop(io);
    }
    catch (const sdbus::Error& e)
    {
        std::cerr << "wellnessd: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
