// wellnessd: the health daemon.  Starts the workers, follows the secure-boot
// status and the GPUs' host drivers, publishes the health objects, then
// serves them from one asio loop.

#include "asio_bus.hpp"
#include "console_log.hpp"
#include "health_monitors.hpp"
#include "health_objects.hpp"
#include "oam_info.hpp"
#include "erot_access.hpp"
#include "erot_certificates.hpp"
#include "power_cap.hpp"
#include "secure_boot_follower.hpp"
#include "state.hpp"
#include "vnic.hpp"

#include <pthread.h>
#include <sdbus-c++/sdbus-c++.h>

#include <boost/asio/io_context.hpp>

#include <iostream>
#include <thread>

int main()
{
    using namespace wellnessd;
    WELLNESS_LOG(6) << "Starting wellnessd";
    SMC_Clean_Persist();
    LoadLinkSettings();
    state(); // the path tables, before any thread reads them
    try
    {
        boost::asio::io_context io;
        auto bus = sdbus::createSystemBusConnection();
        bus->requestName("xyz.openbmc_project.wellnessd");
        auto root = sdbus::createObject(*bus, "/");
        root->addObjectManager();
        root->finishRegistration();
        common::AsioBus driver(io, *bus);

        const struct
        {
            void (*body)();
            const char* name; // at most 15 characters
        } workers[] = {{ResetRequest_Task, "ResetRequest"},
                       {VNICPing_Task, "VNICPing_Task"},
                       {PowerCap_Task, "PowerCap_Task"},
                       {OAMHealth_Task, "OAMHealth_Task"},
                       {OAMInfos_Task, "OAMInfos_Task"}};
        for (const auto& w : workers)
        {
            std::thread worker(w.body);
            pthread_setname_np(worker.native_handle(), w.name);
            worker.detach();
        }
        const sdbus::Slot secureBoot = StartSecureBootStatusMatch(*bus);
        const sdbus::Slot hostStatus = StartHostStatusMonitor(*bus);
        HealthObjects objects(*bus);
        io.run();
    }
    catch (const sdbus::Error& e)
    {
        std::cerr << "wellnessd: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
