// ScanFru: the FRU objects of the inventory into the job's records and the
// VR inventory properties; the UBB's rescans and the FruValid check.

#include "dbus/dbus_objects.hpp"
#include "dbus/dbus_service.hpp"
#include "dbus/error_reply.hpp"
#include "time.hpp"
#include "vr/vr_inventory.hpp"
#include "vr/vr_log.hpp"
#include "vr/vr_sdbus.hpp"
#include "vr/vr_service.hpp"

#include <array>
#include <bit>
#include <cstdlib>
#include <optional>

namespace
{

// Builds the job's FRU records for one board kind and publishes them as VR_Info properties.
// ScanFruUBBRailFlash drives the UBB case: scanWithRescans repeats ScanFru until it succeeds or
// the attempts run out, then haltOnInvalidFru checks the inventory's own verdict. ScanFru takes
// its paths from GetFruSubtree, reads each object through FruObject, and completes the record with
// LookupVrDesign and GetThermalInfo. The state shared between these steps is fruObjectPaths, which
// must be emptied before each scan, and fruInfos, which ScanFru empties itself.
constexpr const char* fruInterface = "xyz.openbmc_project.FruDevice";
constexpr uint32_t ubbAirflowAddress = 0x50;
constexpr int readAttempts = 3;

// OAM n's FRU bus is entry n.
constexpr std::array<uint32_t, 8> oamFruBuses{5, 6, 7, 8, 9, 10, 11, 0};

// The position in the table is the OAM number: bus 5 gives OAM 0 and bus 0 gives OAM 7. A bus
// outside the table, such as 12, gives nullopt, and ScanFru skips that object.
std::optional<uint8_t> oamOfBus(uint32_t bus)
{
    for (size_t n = 0; n < oamFruBuses.size(); ++n)
    {
        if (oamFruBuses[n] == bus)
        {
            return static_cast<uint8_t>(n);
        }
    }
    return std::nullopt;
}

// The FRU properties of one object, read on the scan's connection.
class FruObject
{
  public:
    // Neither the connection nor the path is owned. path is kept as a reference, so the string
    // must outlive this object; a temporary must not be passed.
    FruObject(sd_bus* bus, const std::string& path) : bus_(bus), path_(path) {}

    // Up to three attempts; onFailure sees each failed attempt's code.
    template <typename OnFailure>
    std::optional<uint32_t> number(const char* property, OnFailure onFailure)
    {
        for (int attempt = 1; attempt <= readAttempts; ++attempt)
        {
            BusError error;
            uint32_t value = 0;
            // The type 'u' must match the uint32_t that receives the value; a property of another
            // type counts as a failed attempt.
            const int r = sd_bus_get_property_trivial(
                bus_, fruService, path_.c_str(), fruInterface, property,
                error.get(), 'u', &value);
            if (r >= 0)
            {
                return value;
            }
            onFailure(attempt, r);
        }
        return std::nullopt;
    }

    // Up to three attempts; code is the last failure's.
    std::optional<std::string> text(const char* property, int& code)
    {
        for (int attempt = 1; attempt <= readAttempts; ++attempt)
        {
            BusError error;
            char* value = nullptr;
            code = sd_bus_get_property_string(bus_, fruService, path_.c_str(),
                                              fruInterface, property,
                                              error.get(), &value);
            if (code >= 0)
            {
                std::string out = value != nullptr ? value : "";
                // On success sd-bus hands over a malloc'ed string, so it is copied first and then
                // released with free.
                std::free(value);
                return out;
            }
        }
        return std::nullopt;
    }

  private:
    sd_bus* bus_;
    const std::string& path_;
};

bool scanFailed()
{
    VR_LINE(ERR) << "*** Failed Scan FRU ***";
    return false;
}

std::string boardInterface(const VRFruInfo& record, FruScanKind kind)
{
    return VRInfoInterfaceName(kind == FruScanKind::OAM, record.index);
}

} // namespace

// Reads every listed object but keeps only boards of the given kind. Properties are written as
// each board is read, so a scan that fails later has already published the earlier boards. Records
// from a failed scan stay in fruInfos until the next one clears them.
bool VRService::ScanFru(FruScanKind kind)
{
    VR_LINE(INFO) << "*** Scan FRU Device***";
    fruInfos.clear();
    fruInfos.reserve(9);
    if (!GetFruSubtree())
    {
        return scanFailed();
    }
    DefaultSystemBus bus(3);
    if (bus.get() == nullptr)
    {
        VR_LINE(ERR) << "sd_bus_default_system failed(err:" << bus.result()
                     << ")";
        return scanFailed();
    }
    for (const std::string& path : fruObjectPaths)
    {
        VRFruInfo record;
        VR_LINE(INFO) << "Get info from obj path: " << path;
        FruObject fru(bus.get(), path);
        auto address = fru.number("ADDRESS", [](int, int code) {
            VR_LINE(ERR) << "Get ADDRESS failed(err:" << code << ")";
        });
        // Address and bus are read before the board kind is known, so an unreadable one on any FRU
        // object fails the whole scan, even for a board that would have been skipped.
        if (!address)
        {
            return scanFailed();
        }
        auto busNumber = fru.number("BUS", [](int attempt, int code) {
            if (attempt == readAttempts)
            {
                VR_LINE(ERR) << "Get BUS failed(err:" << code << ")";
            }
        });
        if (!busNumber)
        {
            return scanFailed();
        }
        record.address = *address;
        record.bus = *busNumber;
        // Only the boards of this kind are scanned further: another
        // board's FRU need not carry a VR design.
        if (kind == FruScanKind::OAM)
        {
            auto oam = oamOfBus(record.bus);
            if (!oam)
            {
                continue;
            }
            record.index = *oam;
        }
        else
        {
            if (record.bus != ubbFruBus)
            {
                continue;
            }
            record.index = static_cast<uint8_t>(ubbFruBus);
        }
        int code = 0;
        auto design = fru.text("MULTIRECORD_VR_HW_DESIGN", code);
        if (!design)
        {
            VR_LINE(ERR) << "Multirecord property missing";
            // A missing design does not take the scanFailed() path that leads to a retry. The next
            // statement dereferences design, so the code relies on this call not returning.
            BootFailure();
        }
        record.vrModel = *design;
        auto version = fru.text("PRODUCT_VERSION", code);
        if (!version)
        {
            VR_LINE(ERR) << "Get PRODUCT_VERSION failed(err:" << code << ")";
            return scanFailed();
        }
        record.version = *version;
        auto productName = fru.text("PRODUCT_PRODUCT_NAME", code);
        if (!productName)
        {
            VR_LINE(ERR) << "Get PRODUCT_PRODUCT_NAME failed(err:" << code
                         << ")";
            return scanFailed();
        }
        // Must follow the assignments of vrModel and version, which it reads, and come before the
        // thermal read below, which may replace the label it sets.
        LookupVrDesign(record, kind);
        // In a UBB scan only the FRU at address 0x50 is asked for its air flow direction; one at
        // another address is asked for the thermal model.
        const char* thermalProperty =
            record.bus == ubbFruBus && record.address == ubbAirflowAddress
                ? "MULTIRECORD_AIR_FLOW_DIR"
                : "MULTIRECORD_THERMAL_MODEL";
        if (auto thermal = fru.text(thermalProperty, code))
        {
            // The board's own code wins over the label from the design table, even when the code
            // is unknown and the result is empty. The table's label survives only when the
            // property cannot be read, which is a warning and not a failure.
            record.thermalInfo = GetThermalInfo(*productName, *thermal, kind);
        }
        else
        {
            VR_LINE(WARNING)
                << "Did not find " << thermalProperty << " entry in the FRU";
        }
        fruInfos.push_back(record);
        // A UBB record's index holds its bus number, so the log shows 0 in its place.
        const int shownIndex = kind == FruScanKind::OAM ? record.index : 0;
        VR_LINE(INFO) << "* Get "
                      << (kind == FruScanKind::OAM ? "OAM " : "UBB ")
                      << shownIndex << " FRU, Model(" << record.vrModel
                      << "), Version(" << record.version << "), Rev("
                      << record.vrRev << "), Bus(" << record.bus << "), Addr("
                      << record.address << ")";
        const std::string interface = boardInterface(record, kind);
        SetVrInfoProperty(interface, "HW_DESIGN", std::to_string(record.vrRev));
        SetVrInfoProperty(interface, "PART_NUMBER", record.vrModel);
        SetVrInfoProperty(interface, "THERMAL_INFO", record.thermalInfo);
    }
    if (kind == FruScanKind::OAM)
    {
        // One set bit per OAM present: a mask of 0x0F expects four records. Fewer records than
        // that fail the scan so that the caller can try again; more are accepted.
        const unsigned present =
            static_cast<unsigned>(std::popcount(ReadOamPresence()));
        if (present > fruInfos.size())
        {
            VR_LINE(ERR) << "There should be " << present
                         << " OAM devices in FRU, but there are only "
                         << fruInfos.size();
            VR_LINE(ERR) << "*** Failed Scan OAM FRU ***";
            return false;
        }
        VR_LINE(INFO) << "Found all " << present << " OAM FRUs";
    }
    else if (fruInfos.empty())
    {
        VR_LINE(ERR) << "There should be 1 UBB device in FRU, but there are "
                        "only "
                     << fruInfos.size();
        VR_LINE(ERR) << "*** Failed Scan UBB FRU ***";
        return false;
    }
    VR_LINE(INFO) << "*** End Scan FRU ***";
    return true;
}

// Stops the boot only on a clear verdict: FruValid was read, is a boolean and is false. A failed
// call or a value of another type is logged and the method returns, so the update goes on.
void VRService::haltOnInvalidFru()
{
    sdbus::Variant value;
    try
    {
        auto proxy =
            sdbus::createProxy(ThreadBus(), fruService, fruManagerPath);
        auto call =
            proxy->createMethodCall("org.freedesktop.DBus.Properties", "Get");
        call << std::string(fruManagerInterface) << std::string("FruValid");
        auto reply = proxy->callMethod(call);
        reply >> value;
    }
    catch (const sdbus::Error& e)
    {
        // Tells an error sent back as a reply from a call that could not be made; both end without
        // a verdict.
        if (IsErrorReply(e))
        {
            VR_LINE(ERR) << "method call error";
        }
        else
        {
            VR_LINE(ERR) << "failed to make a d-bus call, ERROR= " << e.what();
        }
        return;
    }
    bool valid = true;
    try
    {
        valid = value.get<bool>();
    }
    catch (const sdbus::Error& e)
    {
        // A flag of another type: no verdict.
        VR_LINE(ERR) << "failed to make a d-bus call, ERROR= " << e.what();
        return;
    }
    if (!valid)
    {
        VR_LINE(CRIT) << "FRU validation failure";
        // The status is written before BootFailure() so that it is already on the bus when the
        // boot is stopped.
        SetDbusProperty(vrImageInterface, "VRStatus", "Failed");
        BootFailure();
    }
}

// Scans up to six times: five in the loop, each failure followed by a rescan and a one-second
// wait, and a last one whose result is returned as it is. The result of a rescan is ignored, so a
// scan follows even when the inventory refused the request.
bool VRService::scanWithRescans(FruScanKind kind)
{
    // The UBB's scan rescans only the UBB's bus.
    const auto rescan = [this, kind] {
        return kind == FruScanKind::UBB ? RescanFruBus() : RescanFru();
    };
    rescan();
    for (int attempt = 1; attempt <= 5; ++attempt)
    {
        // GetFruSubtree only appends, so without this a retry would scan the paths of the failed
        // attempt a second time and record boards twice.
        fruObjectPaths.clear();
        if (ScanFru(kind))
        {
            VR_LINE(INFO) << "Sucessfully scan FRU device.";
            return true;
        }
        rescan();
        common::time::sleepFor(std::chrono::seconds(1));
    }
    fruObjectPaths.clear();
    return ScanFru(kind);
}

bool UBBVRService::ScanFruUBBRailFlash()
{
    VR_LINE(INFO) << "*** Scan FRU UBB VR Update process ***";
    const bool scanned = scanWithRescans(FruScanKind::UBB);
    // Runs whether or not the scan succeeded, so a FRU reported as invalid stops the boot even
    // when its records could be read.
    haltOnInvalidFru();
    if (!scanned)
    {
        VR_LINE(ERR) << "*** Failed FRU scanning ***";
    }
    return scanned;
}
