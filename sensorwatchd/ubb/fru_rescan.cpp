/*
 * Asks identifyPowerCapProduct for a number and, while the answer is 0, triggers a D-Bus ReScan,
 * waits a second and asks again. Whatever the outcome, one entry of consolidatedTempTable ends up
 * with a fixed limit, which is why UBB_Task calls this before its first polling round.
 */
#include "logging.hpp"
#include "product.hpp"
#include "read_tables.hpp"
#include "time.hpp"
#include "ubb_task.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <iostream>

namespace sensorwatchd
{

namespace
{

constexpr unsigned warmestDieMember = 15;

// The ReScan method, waited for; false only when the call cannot be made.
// The service's own answer is not looked at.
bool requestRescan()
{
    try
    {
        // Made once per thread and reused by later retries; if creating it throws, the next call
        // tries again.
        thread_local std::unique_ptr<sdbus::IConnection> bus =
            sdbus::createSystemBusConnection();
        auto proxy = sdbus::createProxy(*bus, "xyz.openbmc_project.FruDevice",
                                        "/xyz/openbmc_project/FruDevice");
        try
        {
            auto call = proxy->createMethodCall(
                "xyz.openbmc_project.FruDeviceManager", "ReScan");
            proxy->callMethod(call);
        }
        catch (const sdbus::Error& e)
        {
            std::cerr << "Call failed: " << e.getMessage() << std::endl;
        }
        // A ReScan that fails on the bus still counts as made; the caller waits and looks again
        // either way.
        return true;
    }
    catch (const std::exception&)
    {
        return false;
    }
}

} // namespace

void rescanFruDevice()
{
    unsigned reference = identifyPowerCapProduct();
    for (unsigned attempt = 0; reference == 0 && attempt < 5; ++attempt)
    {
        Logger(4, __FILE__, __LINE__, true, false, true, "", "", "", "")
            << "Product is not identified from FRU. Performing ReScan. Retry "
               "count: "
            << attempt;
        if (!requestRescan())
        {
            Logger(4, __FILE__, __LINE__, true, false, true, "", "", "", "")
                << "Error Rescan FruDevice";
        }
        common::time::sleepFor(std::chrono::seconds(1));
        reference = identifyPowerCapProduct();
    }
    // The product number doubles as the limit; 85 takes its place when five rescans brought none.
    consolidatedTempTable[warmestDieMember].fixedLimit =
        reference != 0 ? static_cast<int32_t>(reference) : 85;
}

} // namespace sensorwatchd
