// The accelerator model from the baseboard's FRU product name, and the
// maximum clocks of metric 8, whose pstate depends on it.

#include "viruzavo64.h"

#include "conversions.hpp"
#include "handlers.hpp"
#include "host_status.hpp"
#include "log.hpp"
#include "metric_table.hpp"
#include "power_state.hpp"

#include <systemd/sd-bus.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace gpumetricd
{

namespace
{

// Zero means no model is known yet. Only a nonzero id ends the lookup, so a failed call or an
// unmatched name is tried again at the next request.
int cachedModelId = 0;
bool pstateWarningShown = false;

constexpr const char* productNameProperty = "PRODUCT_PRODUCT_NAME";

// A failed call or reply as text: the D-Bus error, else the errno text.
std::string describe(const sd_bus_error& error, int r)
{
    // The D-Bus error is set only when the call itself failed. A reply that fails to parse leaves
    // it unset, and the text then comes from r, for example -ENOTCONN through strerror(ENOTCONN).
    if (sd_bus_error_is_set(&error) != 0)
    {
        return std::string(error.name) + ": " +
               (error.message != nullptr ? error.message : "");
    }
    return std::strerror(r < 0 ? -r : r);
}

// Releases a message and an error at the end of a scope.
struct Reply
{
    sd_bus_message* message = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // Both release functions accept an unset value, so this also holds when the call failed or was
    // never made. A Reply serves one call, because a second would overwrite the message pointer.
    ~Reply()
    {
        sd_bus_message_unref(message);
        sd_bus_error_free(&error);
    }
};

// The object paths of the FRU subtree, in reply order; r < 0 when the call
// or its reply fails.
int fruPaths(sd_bus* bus, Reply& reply, std::vector<std::string>& paths)
{
    // The "sias" arguments are the root path, the depth (0 for no limit), and an interface array
    // given as its count of 1 and then its one element.
    int r = sd_bus_call_method(bus, "xyz.openbmc_project.ObjectMapper",
                               "/xyz/openbmc_project/object_mapper",
                               "xyz.openbmc_project.ObjectMapper", "GetSubTree",
                               &reply.error, &reply.message, "sias",
                               "/xyz/openbmc_project/FruDevice", 0, 1,
                               "xyz.openbmc_project.FruDevice");
    if (r < 0)
    {
        return r;
    }
    sd_bus_message* m = reply.message;
    // Entering a container gives a positive value on success, 0 at the end of the array and a
    // negative errno on failure, which is what drives the loop.
    r = sd_bus_message_enter_container(m, 'a', "{sa{sas}}");
    while (r > 0)
    {
        r = sd_bus_message_enter_container(m, 'e', "sa{sas}");
        if (r <= 0)
        {
            break;
        }
        const char* path = nullptr;
        // The string belongs to the message, so it is copied into paths while the reply is still
        // held.
        r = sd_bus_message_read_basic(m, 's', &path);
        if (r < 0)
        {
            return r;
        }
        paths.emplace_back(path);
        // The service map is not needed but must be consumed, since a container cannot be exited
        // before its end.
        r = sd_bus_message_skip(m, "a{sas}");
        if (r < 0)
        {
            return r;
        }
        r = sd_bus_message_exit_container(m);
    }
    return r < 0 ? r : 0;
}

// PRODUCT_PRODUCT_NAME of one FRU object when it holds a string; r < 0
// when GetAll or its reply fails.
int productName(sd_bus* bus, const std::string& path, Reply& reply,
                std::optional<std::string>& name)
{
    int r = sd_bus_call_method(bus, "xyz.openbmc_project.FruDevice",
                               path.c_str(), "org.freedesktop.DBus.Properties",
                               "GetAll", &reply.error, &reply.message, "s", "");
    if (r < 0)
    {
        return r;
    }
    sd_bus_message* m = reply.message;
    r = sd_bus_message_enter_container(m, 'a', "{sv}");
    while (r > 0)
    {
        r = sd_bus_message_enter_container(m, 'e', "sv");
        if (r <= 0)
        {
            break;
        }
        const char* key = nullptr;
        r = sd_bus_message_read_basic(m, 's', &key);
        if (r < 0)
        {
            return r;
        }
        const char* contents = nullptr;
        // For a variant, contents receives the signature of the value inside. Checking it first
        // makes a product name of another type count as absent instead of failing the read.
        r = sd_bus_message_peek_type(m, nullptr, &contents);
        if (r < 0)
        {
            return r;
        }
        if (std::strcmp(key, productNameProperty) == 0 && contents != nullptr &&
            std::strcmp(contents, "s") == 0)
        {
            const char* value = nullptr;
            r = sd_bus_message_read(m, "v", "s", &value);
            if (r < 0)
            {
                return r;
            }
            // The loop runs on to the end of the map, so a reply that breaks after this entry
            // still returns an error.
            name = value;
        }
        else
        {
            r = sd_bus_message_skip(m, "v");
            if (r < 0)
            {
                return r;
            }
        }
        r = sd_bus_message_exit_container(m);
    }
    return r < 0 ? r : 0;
}

} // namespace

// Takes the first product name found on a path containing "UBB", in reply order, and returns 0
// when there is none or a call fails.
int getModelFromFru()
{
    if (cachedModelId != 0)
    {
        return cachedModelId;
    }
    sd_bus* bus = threadBus();
    Reply tree;
    std::vector<std::string> paths;
    // Without a bus, tree.error stays unset and the log shows the errno text.
    const int r = bus == nullptr ? -ENOTCONN : fruPaths(bus, tree, paths);
    if (r < 0)
    {
        GM_LOG(3) << "Failed to get FRU product name, ERROR= "
                  << describe(tree.error, r);
        return 0;
    }
    std::string name;
    for (const std::string& path : paths)
    {
        if (path.find("UBB") == std::string::npos)
        {
            continue;
        }
        Reply all;
        std::optional<std::string> found;
        const int g = productName(bus, path, all, found);
        // A failed GetAll ends the whole lookup, while an object that merely lacks the property
        // passes the turn to the next path.
        if (g < 0)
        {
            GM_LOG(3) << "failed to make a d-bus get PRODUCT_PRODUCT_NAME "
                         "property, ERROR= "
                      << describe(all.error, g);
            return 0;
        }
        if (found)
        {
            name = *found;
            break;
        }
    }
    cachedModelId = modelFromProductName(name);
    return cachedModelId;
}

void refreshMaxMemClkFclk(int oam)
{
    if (!presentWithHostDriver(oam))
    {
        writeNotAvailable(8, oam);
        return;
    }
    // Asked once per model, as the firmware always has: with no model
    // known each question repeats the lookup.
    uint8_t pstate = 2;
    // Models 7, 8 and 9 are the QZ750, QZ755 and QZ758 keys of modelFromProductName; they are
    // asked for pstate 0 instead of 2.
    if (getModelFromFru() == 7 || getModelFromFru() == 8 ||
        getModelFromFru() == 9)
    {
        if (!pstateWarningShown)
        {
            GM_LOG(4) << "Reverting to current pstate instead of max for "
                         "QZ75x. See QUNDA-1767";
            pstateWarningShown = true;
        }
        pstate = 0;
    }
    uint16_t memory = 0;
    uint16_t fabric = 0;
    // Zero is success. Both cells are written only then, so a failed read never leaves one new
    // clock beside an old one.
    if (get_mclk_fclk_pstates(static_cast<uint8_t>(oam), pstate, &memory,
                              &fabric) == 0)
    {
        metricCacheI32[9][oam] = memory;
        metricCacheI32[10][oam] = fabric;
        return;
    }
    // The host status decides only whether the failure is logged; the cells become not available
    // either way.
    if (checkHostStatus(oam) == 1)
    {
        GM_LOG(3) << "Failed to get OAM" << oam << " mem clk and fclk pstates";
    }
    writeNotAvailable(8, oam);
}

} // namespace gpumetricd
