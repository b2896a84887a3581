// The VR service's calls to the FRU inventory and the object mapper, its
// OAM presence read and its VR_Info writes.

#include "dbus/dbus_objects.hpp"
#include "dbus/dbus_service.hpp"
#include "platform/utils.hpp"
#include "power/power_log.hpp"
#include "power/rails.hpp"
#include "vr/vr_inventory.hpp"
#include "vr/vr_log.hpp"
#include "vr/vr_sdbus.hpp"
#include "vr/vr_service.hpp"

namespace
{

// Carries the D-Bus and I2C traffic that the FRU scan rests on. The two rescan methods share one
// helper that asks the inventory service to read its devices again, and GetFruSubtree then asks
// the object mapper which objects carry the FruDevice interface and appends their paths to
// fruObjectPaths. ReadOamPresence gives the scan a bit mask to check its OAM count against, and
// SetVrInfoProperty publishes what was found. Rescans and the subtree query each open their own
// bus connection. The timeout below is in microseconds, so a rescan may take up to 25 seconds.
constexpr uint64_t rescanTimeoutUs = 25'000'000;

// ReScan or ReScanBus of the FRU inventory; the reply is not read.
bool rescan(const char* member, bool ubbBusOnly)
{
    VR_LINE(INFO) << "*** Rescan Fru device ***";
    DefaultSystemBus bus;
    if (bus.get() == nullptr)
    {
        VR_LINE(ERR) << "sd_bus_default_system failed(err:" << bus.result()
                     << ")";
        return false;
    }
    BusMessage call;
    int r = sd_bus_message_new_method_call(bus.get(), call.out(), fruService,
                                           fruManagerPath, fruManagerInterface,
                                           member);
    if (r < 0)
    {
        VR_LINE(ERR) << "sd_bus_message_new_method_call failed(err:" << r
                     << ")";
        return false;
    }
    // The argument must match the member called: ReScanBus gets the bus number as one byte,
    // signature "y", while ReScan is sent without arguments.
    if (ubbBusOnly)
    {
        r = sd_bus_message_append(call.get(), "y", ubbFruBus);
        if (r < 0)
        {
            VR_LINE(ERR) << "sd_bus_message_append failed(err:" << r << ")";
            return false;
        }
    }
    BusError error;
    BusMessage reply;
    // Success means only that the service answered without an error. What it found has to be
    // fetched afterwards with GetFruSubtree.
    if (sd_bus_call(bus.get(), call.get(), rescanTimeoutUs, error.get(),
                    reply.out()) < 0)
    {
        VR_LINE(ERR) << "Error Rescan FruDevice";
        return false;
    }
    return true;
}

// Fails the subtree query with its two lines.
bool subtreeFailed(const char* call, int code)
{
    VR_LINE(ERR) << call << " failed(err:" << code << ")";
    VR_LINE(ERR) << "*** Failed Get FRU subtree ***";
    return false;
}

} // namespace

// Returns a mask with a set bit for each OAM present. When the read fails the result is 0, the
// same as for no OAM at all, and only the error line tells them apart.
uint8_t VRService::ReadOamPresence()
{
    int status = i2cOk;
    uint8_t value = 0xFF;
    if (!WriteReadWithRetry(&status, 3, ubbFpgaBus, ubbFpgaAddress, 0x63, 0,
                            nullptr, 1, &value, true,
                            "Power Sequence: Read OAM PRSNT signal to detect "
                            "OAM"))
    {
        VR_LINE(ERR) << "Fail to read OAM PRSNT signal to detect OAM";
        return 0;
    }
    VR_LINE(INFO) << "Read OAM PRSNT signal (active low) to detect OAM. "
                     "Value: 0x"
                  << hex2(value);
    // The signal is active low, so the bits are inverted: a raw 0xF0 becomes 0x0F, four OAMs
    // present. The cast drops the upper bits that ~ sets after promotion to int.
    return static_cast<uint8_t>(~value);
}

bool VRService::RescanFruBus()
{
    return rescan("ReScanBus", true);
}

bool VRService::RescanFru()
{
    return rescan("ReScan", false);
}

void VRService::SetVrInfoProperty(const std::string& interface,
                                  const std::string& property,
                                  const std::string& value)
{
    SetDbusPropertyAt(vrInfoPath, interface, property, value);
}

// Appends to fruObjectPaths and never clears it, so the caller must empty the list before each
// call or old paths are scanned again. A failure midway leaves the paths read so far in the list.
bool VRService::GetFruSubtree()
{
    VR_LINE(INFO) << "*** Get FRU subtree ***";
    DefaultSystemBus bus(3);
    if (bus.get() == nullptr)
    {
        return subtreeFailed("sd_bus_default_system", bus.result());
    }
    BusError error;
    BusMessage reply;
    int r = 0;
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        // The arguments after the "sias" signature are the root path "/", depth 0 for no limit,
        // and an array of one interface name. The reply is an array of path entries, each with a
        // nested map of services and interfaces.
        r = sd_bus_call_method(bus.get(), "xyz.openbmc_project.ObjectMapper",
                               "/xyz/openbmc_project/object_mapper",
                               "xyz.openbmc_project.ObjectMapper", "GetSubTree",
                               error.fresh(), reply.out(), "sias", "/", 0, 1,
                               "xyz.openbmc_project.FruDevice");
        if (r >= 0)
        {
            break;
        }
    }
    if (r < 0)
    {
        return subtreeFailed("sd_bus_call_method", r);
    }
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        r = sd_bus_message_enter_container(reply.get(), 'a', "{sa{sas}}");
        if (r >= 0)
        {
            break;
        }
    }
    if (r < 0)
    {
        return subtreeFailed("sd_bus_message_enter", r);
    }
    // One budget of three failures for every path read and skip.
    int budget = 3;
    // Entering an entry gives 0 at the end of the array, which ends the loop.
    while (sd_bus_message_enter_container(reply.get(), 'e', "sa{sas}") > 0)
    {
        const char* path = nullptr;
        while ((r = sd_bus_message_read_basic(reply.get(), 's', &path)) < 0)
        {
            // Counted over the whole reply: two failed reads on one path and one failed skip on a
            // later path use up the budget and end the query.
            if (--budget == 0)
            {
                return subtreeFailed("sd_bus_message_read_basic", r);
            }
        }
        VR_LINE(INFO) << "Object Path: " << path;
        // path points into the reply message and dies with it, so the list needs its own copy.
        fruObjectPaths.emplace_back(path);
        // The service map is not used, but it must be consumed before the entry can be exited.
        while ((r = sd_bus_message_skip(reply.get(), "a{sas}")) < 0)
        {
            if (--budget == 0)
            {
                return subtreeFailed("sd_bus_message_skip", r);
            }
        }
        r = sd_bus_message_exit_container(reply.get());
        if (r < 0)
        {
            return subtreeFailed("sd_bus_message_exit_container", r);
        }
    }
    r = sd_bus_message_exit_container(reply.get());
    if (r < 0)
    {
        return subtreeFailed("sd_bus_message_exit_container", r);
    }
    VR_LINE(INFO) << "*** End Get FRU subtree ***";
    return true;
}
