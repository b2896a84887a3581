#include "vr/vr_status_service.hpp"

#include "asio_bus.hpp"
#include "logging.hpp"
#include "reading_store.hpp"
#include "vr/dac_dump.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <array>
#include <memory>

namespace sensorwatchd
{

std::atomic<bool> DbusInterfaceCreated{false};

namespace
{

#define VRMON_LOG(level)                                                       \
    Logger(level, __FILE__, __LINE__, true, false, true, "", "", "", "")

constexpr const char* serviceName = "xyz.openbmc_project.VRMon";
constexpr const char* statusInterface = "xyz.openbmc_project.VRMon.Status";
constexpr const char* valueInterface = "xyz.openbmc_project.Sensor.Value";
constexpr const char* controlInterface = "xyz.openbmc_project.VRMon.Interface";
constexpr const char* statusPathPrefix = "/xyz/openbmc_project/sensors/status/";

const std::array<const char*, vrStatusRails> railSuffixes = {
    "_IBC_STATUS",           "_IBC_2_STATUS",
    "_VDD18_VR_STATUS",      "_VDDCR_SOC_C_VR_STATUS",
    "_11_E32_VR_STATUS",     "_11_HBM_B_VR_STATUS",
    "_11_HBM_D_VR_STATUS",   "_GPUIO_A_VR_STATUS",
    "_GPUIO_C_VR_STATUS",    "_04_HBM_B_VR_STATUS",
    "_04_HBM_D_VR_STATUS",   "_VDDCR_VDD0_VR_STATUS",
    "_VDDCR_VDD1_VR_STATUS", "_VDDCR_SOC_A_VR_STATUS",
    "_085_USR_VR_STATUS",    "_VDDCR_VDD2_VR_STATUS",
    "_VDDCR_VDD3_VR_STATUS", "_085_HBM_VR_STATUS",
};

const std::array<const char*, 7> flagNames = {
    "OverTempFault", "OverTempWarning", "OverVinFault",     "UnderVinFault",
    "OverVoutFault", "UnderVoutFault",  "OverCurrentFault",
};

std::array<std::array<int32_t, oamCount>, vrStatusRails> lastOamVrStatus = [] {
    std::array<std::array<int32_t, oamCount>, vrStatusRails> cells{};
    for (auto& row : cells)
    {
        row.fill(-1);
    }
    return cells;
}();

// One rail's status object: read-only properties, a change announced.
class RailStatus
{
  public:
    RailStatus(sdbus::IConnection& bus, const std::string& path) :
        object_(sdbus::createObject(bus, path))
    {
        object_->registerProperty("STATUS")
            .onInterface(statusInterface)
            .withGetter([this] { return status_; });
        for (size_t i = 0; i < flagNames.size(); ++i)
        {
            object_->registerProperty(flagNames[i])
                .onInterface(statusInterface)
                .withGetter([this, i] { return flags_[i]; });
        }
        object_->registerProperty("Value")
            .onInterface(valueInterface)
            .withGetter([this] { return value_; });
        object_->finishRegistration();
        object_->emitInterfacesAddedSignal();
    }

    bool setStatus(const std::string& status)
    {
        if (status != status_)
        {
            status_ = status;
            object_->emitPropertiesChangedSignal(statusInterface, {"STATUS"});
        }
        return true;
    }

    bool setFlag(const std::string& name, bool value)
    {
        for (size_t i = 0; i < flagNames.size(); ++i)
        {
            if (name == flagNames[i])
            {
                if (flags_[i] != value)
                {
                    flags_[i] = value;
                    object_->emitPropertiesChangedSignal(statusInterface,
                                                         {name});
                }
                return true;
            }
        }
        return false;
    }

    void setValue(double value)
    {
        if (value != value_)
        {
            value_ = value;
            object_->emitPropertiesChangedSignal(valueInterface, {"Value"});
        }
    }

  private:
    std::unique_ptr<sdbus::IObject> object_;
    std::string status_ = "Fault";
    std::array<bool, flagNames.size()> flags_{};
    double value_ = 0.0;
};

boost::asio::io_context ioCtx;
std::map<std::string, std::unique_ptr<RailStatus>> VRinterface;
std::unique_ptr<common::AsioBus> vrMonDriver;
std::atomic<bool> serviceEnded{false};

bool serving()
{
    return DbusInterfaceCreated.load(std::memory_order_acquire) &&
           !serviceEnded.load();
}

template <class Apply>
void post(Apply apply)
{
    if (!serving())
    {
        return;
    }
    boost::asio::post(ioCtx, [apply = std::move(apply)] {
        apply();
        vrMonDriver->kick();
    });
}

RailStatus* find(const std::string& object)
{
    auto it = VRinterface.find(object);
    return it == VRinterface.end() ? nullptr : it->second.get();
}

// The DAC dump pauses VR fault monitoring for seconds: root only.
bool senderIsRootOf(sdbus::IObject& object)
{
    try
    {
        if (const sdbus::Message* call = object.getCurrentlyProcessedMessage())
        {
            return call->getCredsEuid() == 0;
        }
    }
    catch (const sdbus::Error&)
    {}
    return false;
}

} // namespace

std::map<std::string, int32_t*> getOamVrStatusNames(int oam)
{
    std::map<std::string, int32_t*> names;
    if (oam < 0 || oam >= static_cast<int>(oamCount))
    {
        return names;
    }
    for (unsigned r = 0; r < vrStatusRails; ++r)
    {
        names["OAM_" + std::to_string(oam) + railSuffixes[r]] =
            &lastOamVrStatus[r][static_cast<unsigned>(oam)];
    }
    return names;
}

void postVrValue(const std::string& object, int32_t value)
{
    post([object, value] {
        if (RailStatus* rail = find(object))
        {
            rail->setValue(value);
            return;
        }
        VRMON_LOG(3) << "VRValinterface " << object << " set property Value"
                     << " to " << static_cast<double>(value) << " failed";
    });
}

void postVrStatus(const std::string& object, const std::string& status)
{
    post([object, status] {
        if (RailStatus* rail = find(object))
        {
            rail->setStatus(status);
            return;
        }
        VRMON_LOG(3) << "VRinterface " << object << " set property STATUS"
                     << " to " << status << " failed";
    });
}

void postVrFlag(const std::string& object, const std::string& property,
                int32_t value)
{
    post([object, property, value] {
        RailStatus* rail = find(object);
        if (rail == nullptr || !rail->setFlag(property, value != 0))
        {
            VRMON_LOG(3) << "VRinterface " << object << " set property "
                         << property << " to " << (value != 0 ? 1 : 0)
                         << " failed";
        }
    });
}

bool CreateOamVrStatusDbusInterface()
{
    try
    {
        auto bus = sdbus::createSystemBusConnection();
        bus->requestName(serviceName);
        auto root = sdbus::createObject(*bus, "/");
        root->addObjectManager();
        root->finishRegistration();
        for (unsigned n = 0; n < oamCount; ++n)
        {
            for (const auto& entry : getOamVrStatusNames(static_cast<int>(n)))
            {
                VRinterface[entry.first] = std::make_unique<RailStatus>(
                    *bus, statusPathPrefix + entry.first);
            }
        }
        auto control =
            sdbus::createObject(*bus, "/xyz/openbmc_project/VRMon_Ctrl");
        sdbus::IObject& controlRef = *control;
        control->registerMethod("DumpAllDACReg")
            .onInterface(controlInterface)
            .implementedAs([&controlRef]() -> bool {
                if (!senderIsRootOf(controlRef))
                {
                    throw sdbus::Error(
                        "org.freedesktop.DBus.Error.AccessDenied",
                        "Only root may dump the DAC registers");
                }
                return dumpAllDacRegisters();
            });
        control->finishRegistration();
        control->emitInterfacesAddedSignal();

        vrMonDriver = std::make_unique<common::AsioBus>(ioCtx, *bus);
        DbusInterfaceCreated.store(true, std::memory_order_release);
        VRMON_LOG(6) << "CreateOamVrStatusDbusInterface,DbusInterfaceCreated:"
                     << 1;
        auto guard = boost::asio::make_work_guard(ioCtx);
        ioCtx.run();
        VRMON_LOG(3) << "After ioCtx.run()";
    }
    catch (const std::exception& e)
    {
        VRMON_LOG(3) << "CreateOamVrStatusDbusInterface failed: " << e.what();
    }
    catch (...)
    {
        VRMON_LOG(3) << "CreateOamVrStatusDbusInterface failed: Unknown "
                        "exception";
    }
    serviceEnded = true;
    return false;
}

} // namespace sensorwatchd
