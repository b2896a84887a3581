/*
 * Turns the product names held in the board's FRU data into the numeric ids that other power code
 * chooses by. IdentifyFruProducts drives it: it rescans until an OAM object shows up, reads a name
 * from each UBB and OAM object over D-Bus, and looks the names up in a fixed table. The results go
 * into ubbProductId and oamProductIds, with 0 for a name that is missing or unknown. It has to run
 * before the IO expanders are configured, and it can block for about twelve seconds when no OAM
 * appears.
 */
#include "power/fru_products.hpp"

#include "dbus/dbus_objects.hpp"
#include "logging.hpp"
#include "time.hpp"
#include "zalvolib.hpp"

#include <map>
#include <utility>
#include <vector>

using phosphor::logging::level;

#define CONSOLE_LINE(lvl)                                                      \
    Logger(level::lvl, __FILE__, __LINE__, true, false, true, "", "", "", "")

namespace
{

constexpr const char* fruService = "xyz.openbmc_project.FruDevice";
constexpr int passes = 4;

// Model texts with their blanks, tried in ascending byte order.
const std::map<std::string, ProductId> fruProductTable{
    {" QZ700X ", 1}, {" QZ700XHF ", 3}, {" QZ708X ", 2},
    {" QZ725 ", 5},  {" QZ725DLC ", 6}, {" QZ725X ", 4},
    {" QZ750 ", 7},  {" QZ755 ", 8},    {" QZ758 ", 9},
};

using SubTree =
    std::map<std::string, std::map<std::string, std::vector<std::string>>>;

// A FRU that was not found leaves its string empty, and an empty name later maps to id 0.
struct ProductNames
{
    std::string ubb;
    std::array<std::string, oamCount> oams;
};

} // namespace

// A D-Bus error is logged and goes no further, so the callers carry on with whatever objects
// already exist.
void RescanFruDevice()
{
    try
    {
        sdbus::createProxy(ThreadBus(), fruService,
                           "/xyz/openbmc_project/FruDevice")
            ->callMethod("ReScan")
            .onInterface("xyz.openbmc_project.FruDeviceManager");
    }
    catch (const sdbus::Error&)
    {
        CONSOLE_LINE(ERR) << "Error Rescan FruDevice";
    }
}

namespace
{

// Returns object path, then service, then interfaces. Depth 0 puts no limit on how far below the
// path the mapper searches. Errors are not caught here and reach IdentifyFruProducts.
SubTree fruSubTree()
{
    SubTree tree;
    sdbus::createProxy(ThreadBus(), "xyz.openbmc_project.ObjectMapper",
                       "/xyz/openbmc_project/object_mapper")
        ->callMethod("GetSubTree")
        .onInterface("xyz.openbmc_project.ObjectMapper")
        .withArguments(std::string("/xyz/openbmc_project/FruDevice"), 0,
                       std::vector<std::string>{fruService})
        .storeResultsTo(tree);
    return tree;
}

bool hasOamFru(const SubTree& tree)
{
    for (const auto& entry : tree)
    {
        if (entry.first.find("OAM") != std::string::npos)
        {
            return true;
        }
    }
    return false;
}

// After the last pass the tree is returned even without an OAM, so that the UBB name can still be
// read from it.
SubTree findFrus()
{
    SubTree tree;
    for (int pass = 1; pass <= passes; ++pass)
    {
        RescanFruDevice();
        // The objects are looked up only after this pause, which gives the rescan time to publish
        // them.
        common::time::sleepFor(std::chrono::seconds(3));
        tree = fruSubTree();
        if (hasOamFru(tree))
        {
            break;
        }
        if (pass == passes)
        {
            CONSOLE_LINE(INFO) << "No OAM FRU found after " << 5 << " retries.";
        }
    }
    return tree;
}

// Stores the product name of one FRU object; throws sdbus::Error or a
// conversion error for the path.
void readProductName(const std::string& path, ProductNames& names)
{
    std::map<std::string, sdbus::Variant> properties;
    sdbus::createProxy(ThreadBus(), fruService, path)
        ->callMethod("GetAll")
        .onInterface("org.freedesktop.DBus.Properties")
        .withArguments(std::string())
        .storeResultsTo(properties);
    // An object without the property, or with one that is not a string, is passed over silently
    // and its name stays empty.
    auto found = properties.find("PRODUCT_PRODUCT_NAME");
    if (found == properties.end() ||
        !found->second.containsValueOfType<std::string>())
    {
        return;
    }
    const auto name = found->second.get<std::string>();
    const auto oam = path.find("OAM_");
    if (oam == std::string::npos)
    {
        names.ubb = name;
        return;
    }
    // Skips the four characters of the marker and reads the digits after it: a path ending in
    // OAM_3 gives 3. Without a digit there std::stoi throws, which the caller catches for this
    // path.
    const int n = std::stoi(path.substr(oam + 4));
    // The number comes from outside the program, so it is checked before it is used as an index.
    if (n >= 0 && n < oamCount)
    {
        names.oams[static_cast<size_t>(n)] = name;
    }
}

ProductNames readProductNames(const SubTree& tree)
{
    ProductNames names;
    for (const auto& entry : tree)
    {
        const std::string& path = entry.first;
        if (path.find("UBB") == std::string::npos &&
            path.find("OAM") == std::string::npos)
        {
            continue;
        }
        // One try per object, so a FRU that fails costs its own name and not those still to come.
        try
        {
            readProductName(path, names);
        }
        catch (const std::exception& e)
        {
            CONSOLE_LINE(ERR) << "failed to make a d-bus get "
                                 "PRODUCT_PRODUCT_NAME property, ERROR= "
                              << e.what();
        }
    }
    return names;
}

} // namespace

ProductId FruProductFromName(const std::string& productName)
{
    for (const auto& [text, code] : fruProductTable)
    {
        // The blanks are part of the match: " QZ725 " is not found inside " QZ725X ", so a short
        // model never hides a longer one. A name that ends right after the model, with no blank,
        // gives 0.
        if (productName.find(text) != std::string::npos)
        {
            return code;
        }
    }
    return 0;
}

// Ids are replaced once the names have been collected. If the object lookup throws, the catch
// below leaves the earlier ids in place.
void IdentifyFruProducts()
{
    try
    {
        const ProductNames names = readProductNames(findFrus());
        ubbProductId = FruProductFromName(names.ubb);
        CONSOLE_LINE(INFO) << "FRU product name for UBB: " << names.ubb;
        for (size_t n = 0; n < names.oams.size(); ++n)
        {
            oamProductIds[n] = FruProductFromName(names.oams[n]);
            CONSOLE_LINE(INFO)
                << "FRU product name for OAM_" << n << ": " << names.oams[n];
        }
    }
    catch (const std::exception& e)
    {
        CONSOLE_LINE(ERR) << "Failed to get FRU product name, ERROR= "
                          << e.what();
    }
}
