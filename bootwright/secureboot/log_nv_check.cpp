// The first access to the persistent log partition, timed, and the boot's
// outcome recorded only once that partition holds it.

#include "secureboot/log_nv_check.hpp"

#include "imagestore/image_store.hpp"
#include "power/power_log.hpp"
#include "time.hpp"

#include <chrono>
#include <thread>

void CheckLogNvAccess(std::string outcome)
{
    const auto t0 = common::time::steadyNow();
    if (CheckPartitionAccess(logNvPath))
    {
        Logger(phosphor::logging::level::INFO, __FILE__, __LINE__, false, true,
               true, "BootSuccess", "Secure", "", "")
            << outcome;
    }
    else
    {
        Logger(phosphor::logging::level::WARNING, __FILE__, __LINE__, false,
               true, true, "BootFailure", "Secure", "", "")
            << "Boot failure - NvCheckFail.";
    }
    const std::chrono::duration<double> took = common::time::steadyNow() - t0;
    POWER_CONSOLE(INFO) << "log_nv first-access took " << took.count()
                        << " seconds.";
}

void StartLogNvCheck(SecureBootService& /*service*/, const std::string& outcome)
{
    std::thread(CheckLogNvAccess, outcome).detach();
}
