/*
 * Finds the product and its power-cap reference from one D-Bus string, the FRU product name. Both
 * lookups fetch that name through getFruProductName and match it against a fixed table, where the
 * first hit in table order wins. Only the product is kept, under cacheLock, so
 * identifyPowerCapProduct goes to the bus on each call. Bus failures are logged and end as an
 * empty name, which the callers turn into 1 or 0.
 */
#include "product.hpp"

#include "logging.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <map>
#include <mutex>
#include <vector>

namespace sensorwatchd
{

namespace
{

#define SW_LOG(level)                                                          \
    Logger(level, __FILE__, __LINE__, true, false, true, "", "", "", "")

// "QZ755 AC" before "QZ755": the first found anywhere in the name wins.
constexpr const char* products[] = {"QZ700", "QZ708",    "QZ725",
                                    "QZ750", "QZ755 AC", "QZ755"};

// Searched in ascending key order; one blank on each side of the model.
const std::map<std::string, unsigned> powerCapReferences = {
    {" QZ700X ", 85}, {" QZ700XHF ", 90}, {" QZ708X ", 85},
    {" QZ725 ", 95},  {" QZ725DLC ", 95}, {" QZ725X ", 95},
    {" QZ750 ", 95},  {" QZ755 ", 95},    {" QZ758 ", 95},
};

std::mutex cacheLock;
// Empty means not identified yet. Once set it is not changed again, and cacheLock guards each
// access.
std::string cachedProduct;

// One connection per thread, opened on first use, so threads do not share one. If opening throws,
// nothing is kept and that thread's next call tries again.
sdbus::IConnection& threadBus()
{
    thread_local std::unique_ptr<sdbus::IConnection> bus =
        sdbus::createSystemBusConnection();
    return *bus;
}

using Properties =
    std::map<std::string, sdbus::Variant>; // bool, string, u64 or u32 values

} // namespace

std::string productOfName(const std::string& name)
{
    for (const char* candidate : products)
    {
        if (name.find(candidate) != std::string::npos)
        {
            SW_LOG(6) << "Product identified from FRU data: " << candidate;
            return candidate;
        }
    }
    return "";
}

// "UBB QZ725 A" holds " QZ725 " and gives 95. The blanks keep that key from matching inside
// QZ725DLC or QZ725X; a model at the very start or end of the name lacks a blank and is not found.
unsigned powerCapOfName(const std::string& name)
{
    for (const auto& [key, value] : powerCapReferences)
    {
        if (name.find(key) != std::string::npos)
        {
            SW_LOG(6) << "Product identified from FRU data: " << key
                      << ", using ref value " << value;
            return value;
        }
    }
    return 0;
}

std::string getFruProductName()
{
    try
    {
        auto mapper =
            sdbus::createProxy(threadBus(), "xyz.openbmc_project.ObjectMapper",
                               "/xyz/openbmc_project/object_mapper");
        std::map<std::string, std::map<std::string, std::vector<std::string>>>
            tree;
        mapper->callMethod("GetSubTree")
            .onInterface("xyz.openbmc_project.ObjectMapper")
            .withArguments(
                std::string("/xyz/openbmc_project/FruDevice"), 0,
                std::vector<std::string>{"xyz.openbmc_project.FruDevice"})
            .storeResultsTo(tree);
        // One try covers the whole search, so a failing GetAll on one UBB object ends it with ""
        // instead of moving on to the next object.
        for (const auto& [path, services] : tree)
        {
            if (path.find("UBB") == std::string::npos)
            {
                continue;
            }
            auto fru = sdbus::createProxy(
                threadBus(), "xyz.openbmc_project.FruDevice", path);
            Properties properties;
            fru->callMethod("GetAll")
                .onInterface("org.freedesktop.DBus.Properties")
                .withArguments(std::string())
                .storeResultsTo(properties);
            auto it = properties.find("PRODUCT_PRODUCT_NAME");
            if (it != properties.end() &&
                it->second.containsValueOfType<std::string>())
            {
                return it->second.get<std::string>();
            }
        }
    }
    catch (const std::exception& e)
    {
        SW_LOG(3) << "Failed to get product name from FRU, ERROR= " << e.what();
    }
    return "";
}

int identifyProduct(std::string& product)
{
    try
    {
        {
            // The lock is dropped before the bus calls, so other callers do not queue behind a
            // slow service.
            std::lock_guard guard(cacheLock);
            if (!cachedProduct.empty())
            {
                product = cachedProduct;
                return 0;
            }
        }
        const std::string name = getFruProductName();
        if (name.empty())
        {
            return 1;
        }
        const std::string found = productOfName(name);
        if (!found.empty())
        {
            std::lock_guard guard(cacheLock);
            // Two first calls at once: the first to finish stays.
            if (cachedProduct.empty())
            {
                cachedProduct = found;
            }
            product = cachedProduct;
            return 0;
        }
        // Results 1 and 2 are not cached, so the next call asks the bus again.
        return 2;
    }
    catch (const std::exception& e)
    {
        SW_LOG(3) << "Failed to get product name from FRU, ERROR= " << e.what();
        return 255;
    }
}

unsigned identifyPowerCapProduct()
{
    try
    {
        const std::string name = getFruProductName();
        if (name.empty())
        {
            return 0;
        }
        return powerCapOfName(name);
    }
    catch (const std::exception& e)
    {
        SW_LOG(3) << "Failed to get power cap max, ERROR= " << e.what();
    }
    return 0;
}

} // namespace sensorwatchd
