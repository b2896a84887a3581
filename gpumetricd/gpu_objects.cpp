#include "gpu_objects.hpp"

#include "host_status.hpp"
#include "log.hpp"
#include "metric_table.hpp"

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

// Runs the property's handler and answers its cell, marking it consumed.
void answerMetric(const PropertyInfo& p, int oam,
                  sdbus::PropertyGetReply& reply)
{
    metricTable[p.metric].handler(oam);
    const bool keep = isSharedCell(p);
    switch (p.type)
    {
        case 'i':
        {
            const int32_t v = metricCacheI32[p.row][oam];
            metricCacheI32[p.row][oam] = i32Consumed;
            reply << v;
            break;
        }
        case 'u':
        {
            auto& cell = metricCacheU32[p.row][oam];
            const uint32_t v = cell.load(std::memory_order_relaxed);
            if (!keep)
            {
                cell.store(u32Consumed, std::memory_order_relaxed);
            }
            reply << v;
            break;
        }
        case 'q':
        {
            auto& cells =
                p.row == 0 ? metricCacheU16.vendorId : metricCacheU16.deviceId;
            const uint16_t v = cells[oam];
            cells[oam] = u16Consumed;
            reply << v;
            break;
        }
        case 't':
        {
            const uint64_t v = metricCacheU64[oam];
            metricCacheU64[oam] = u64Consumed;
            reply << v;
            break;
        }
        case 'd':
        {
            const double v = metricCacheF64[oam];
            metricCacheF64[oam] = f64Consumed;
            reply << v;
            break;
        }
        case 's':
        {
            const std::string v = metricCacheStr[oam];
            metricCacheStr[oam] = strConsumed;
            reply << v;
            break;
        }
    }
}

// Reads the value of the property's type (a failed read throws and changes
// nothing), raises the metric's request flag and, for the cells the
// monitors compare with, stores the value.  The kept value stays.
void acceptSet(const PropertyInfo& p, int oam, sdbus::PropertySetCall& call)
{
    uint32_t shared = 0;
    switch (p.type)
    {
        case 'i':
        {
            int32_t v = 0;
            call >> v;
            break;
        }
        case 'u':
            call >> shared;
            break;
        case 'q':
        {
            uint16_t v = 0;
            call >> v;
            break;
        }
        case 't':
        {
            uint64_t v = 0;
            call >> v;
            break;
        }
        case 'd':
        {
            double v = 0;
            call >> v;
            break;
        }
        case 's':
        {
            std::string v;
            call >> v;
            break;
        }
    }
    metricTable[p.metric].setFlag[oam] = 1;
    if (isSharedCell(p))
    {
        metricCacheU32[p.row][oam].store(shared, std::memory_order_relaxed);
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
            answerMetric(p, oam, reply);
        },
        [&p, oam](sdbus::PropertySetCall& call) { acceptSet(p, oam, call); },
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
