// wellnessd: the health daemon.  Starts the workers, follows the secure-boot
// status and the GPUs' host drivers, publishes the health objects, then
// serves them from one asio loop.

#include "asio_bus.hpp"
#include "console_log.hpp"
#include "health_monitors.hpp"
#include "health_objects.hpp"
#include "oam_info.hpp"
#include "pending_subsystems.hpp"
#include "secure_boot_follower.hpp"
#include "state.hpp"
#include "vnic.hpp"

#include <boost/asio/io_context.hpp>
#include <sdbus-c++/sdbus-c++.h>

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

        for (auto* task : {ResetRequest_Task, VNICPing_Task, PowerCap_Task,
                           OAMHealth_Task, OAMInfos_Task})
        {
            std::thread(task).detach();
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
