#include "gpu_objects.hpp"

#include "host_status.hpp"
#include "log.hpp"
#include "metric_access.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

namespace gpumetricd
{

namespace
{

// HostDriverStatus changes waiting for the loop, in the order of their
// transitions, per OAM.  The monitors start before the objects exist.
struct Publications
{
    std::mutex lock;
    std::deque<bool> values;
};
std::array<Publications, 8> publications;
std::atomic<GpuObjects*> activeObjects{nullptr};
std::thread::id loopThread;

// Metric properties: readable by anyone, writable by root only (the bus
// library refuses other senders before a setter runs).
sdbus::Flags propertyFlags()
{
    sdbus::Flags flags;
    flags.set(sdbus::Flags::EMITS_CHANGE_SIGNAL);
    flags.set(sdbus::Flags::PRIVILEGED);
    return flags;
}

template <class T>
T readAs(sdbus::PropertySetCall& call)
{
    T value{};
    call >> value;
    return value;
}

// A value of the property's type from a Set; a failed read throws and
// changes nothing.
MetricValue readSetValue(char type, sdbus::PropertySetCall& call)
{
    switch (type)
    {
        case 'i':
            return readAs<int32_t>(call);
        case 'u':
            return readAs<uint32_t>(call);
        case 'q':
            return readAs<uint16_t>(call);
        case 't':
            return readAs<uint64_t>(call);
        case 'd':
            return readAs<double>(call);
        default:
            return readAs<std::string>(call);
    }
}

} // namespace

void setHostDriverStatus(int oam, const std::string& /*interface*/,
                         const std::string& /*property*/, bool value)
{
    {
        std::lock_guard guard(publications[oam].lock);
        publications[oam].values.push_back(value);
    }
    if (GpuObjects* objects = activeObjects.load())
    {
        objects->publish(oam);
    }
}

GpuObjects::GpuObjects(sdbus::IConnection& bus, boost::asio::io_context& io,
                       std::function<void()> kick) :
    bus_(bus),
    io_(io), kick_(std::move(kick))
{
    root_ = sdbus::createObject(bus_, "/");
    root_->addObjectManager();
    root_->finishRegistration();
    loopThread = std::this_thread::get_id();
    activeObjects.store(this);
}

GpuObjects::~GpuObjects()
{
    activeObjects.store(nullptr);
    release();
}

void GpuObjects::registerMetricProperty(sdbus::IObject& object, int oam,
                                        int index)
{
    const PropertyInfo& p = propertyTable[index];
    object.registerProperty(
        gpuInterface, p.name, std::string(1, p.type),
        [&p, oam](sdbus::PropertyGetReply& reply) {
            std::visit([&reply](const auto& v) { reply << v; },
                       readMetric(p, oam));
        },
        [&p, oam](sdbus::PropertySetCall& call) {
            acceptMetricWrite(p, oam, readSetValue(p.type, call));
        },
        propertyFlags());
}

void GpuObjects::registerHostDriverStatus(sdbus::IObject& object, int oam)
{
    object.registerProperty(
        gpuInterface, "HostDriverStatus", "b",
        [this, oam](sdbus::PropertyGetReply& reply) { reply << kept_[oam]; },
        [this, oam](sdbus::PropertySetCall& call) {
            bool value = false;
            call >> value;
            if (value != kept_[oam])
            {
                kept_[oam] = value;
                objects_[oam]->emitPropertiesChangedSignal(
                    gpuInterface, {"HostDriverStatus"});
            }
        },
        propertyFlags());
}

void GpuObjects::registerOam(int oam)
{
    auto object = sdbus::createObject(bus_, std::string(gpuPathPrefix) +
                                                std::to_string(oam));
    for (int i = 0; i < metricPropertyCount; ++i)
    {
        registerMetricProperty(*object, oam, i);
    }
    GM_LOG(6) << "Start to register HostDriverStatus for OAM" << oam;
    registerHostDriverStatus(*object, oam);
    GM_LOG(6) << "End to register HostDriverStatus for OAM" << oam;
    object->finishRegistration();
    objects_[oam] = std::move(object);
    objects_[oam]->emitInterfacesAddedSignal({gpuInterface});
    for (const PropertyInfo& p : propertyTable)
    {
        objects_[oam]->emitPropertiesChangedSignal(gpuInterface, {p.name});
    }
    objects_[oam]->emitPropertiesChangedSignal(gpuInterface,
                                               {"HostDriverStatus"});
    ready_[oam] = true;
}

void GpuObjects::startPublishing()
{
    for (int oam = 0; oam < 8; ++oam)
    {
        boost::asio::post(io_, [this, oam] { drain(oam); });
    }
}

void GpuObjects::publish(int oam)
{
    if (std::this_thread::get_id() == loopThread && ready_[oam])
    {
        drain(oam);
        return;
    }
    boost::asio::post(io_, [this, oam] { drain(oam); });
}

void GpuObjects::drain(int oam)
{
    while (true)
    {
        bool value = false;
        {
            std::lock_guard guard(publications[oam].lock);
            if (publications[oam].values.empty())
            {
                break;
            }
            value = publications[oam].values.front();
            publications[oam].values.pop_front();
        }
        apply(oam, value);
    }
}

void GpuObjects::apply(int oam, bool value)
{
    if (value == kept_[oam] || !objects_[oam])
    {
        return;
    }
    kept_[oam] = value;
    try
    {
        objects_[oam]->emitPropertiesChangedSignal(gpuInterface,
                                                   {"HostDriverStatus"});
        kick_();
    }
    catch (const std::exception&)
    {
        GM_LOG(3) << "Set Dbus property - HostDriverStatus is unreachable in "
                     "Dbus interface "
                  << gpuInterface;
    }
}

void GpuObjects::release()
{
    for (int oam = 7; oam >= 0; --oam)
    {
        objects_[oam].reset();
    }
    root_.reset();
}

} // namespace gpumetricd
