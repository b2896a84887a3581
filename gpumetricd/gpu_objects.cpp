/*
 * Puts the metric cells and HostDriverStatus of eight OAMs on the bus as properties of
 * hand-registered sd-bus objects. A Get runs from the vtable through a Binding to readMetric and
 * appendValue; a Set runs through readSetValue to acceptMetricWrite. HostDriverStatus changes
 * reported by other code are queued per OAM under a lock, then drained on the loop's thread into
 * kept_ and signalled. The constructor comes first, then registerOam for an OAM, and the queued
 * changes are drained after that.
 */
#include "gpu_objects.hpp"

#include "host_status.hpp"
#include "log.hpp"
#include "metric_access.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <variant>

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
// Indexed by OAM number without a range check, so callers must pass 0 to 7.
std::array<Publications, 8> publications;
// Null while no GpuObjects is alive; a change reported then just stays in its queue.
std::atomic<GpuObjects*> activeObjects{nullptr};
// Written before activeObjects is stored, so a thread that sees the pointer also sees this id.
std::thread::id loopThread;

// Readable by anyone, writable by root only: without the unprivileged flag
// the bus library refuses other senders before a setter runs.
constexpr uint64_t propertyFlags = SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE;

using Binding = GpuObjects::Binding;

// The results are string literals because the vtable keeps the pointers for as long as it is
// registered. An unlisted type falls back to "s", as it does in readSetValue.
const char* signatureOf(char type)
{
    switch (type)
    {
        case 'i':
            return "i";
        case 'u':
            return "u";
        case 'q':
            return "q";
        case 't':
            return "t";
        case 'd':
            return "d";
        default:
            return "s";
    }
}

// The alternative held by the variant picks the D-Bus type here, not the table's type letter. The
// two must agree, since sd-bus rejects a value that does not fit the property's signature.
int appendValue(sd_bus_message* reply, const MetricValue& value)
{
    struct Append
    {
        sd_bus_message* m;
        int operator()(int32_t v) const
        {
            return sd_bus_message_append_basic(m, 'i', &v);
        }
        int operator()(uint32_t v) const
        {
            return sd_bus_message_append_basic(m, 'u', &v);
        }
        int operator()(uint16_t v) const
        {
            return sd_bus_message_append_basic(m, 'q', &v);
        }
        int operator()(uint64_t v) const
        {
            return sd_bus_message_append_basic(m, 't', &v);
        }
        int operator()(double v) const
        {
            return sd_bus_message_append_basic(m, 'd', &v);
        }
        int operator()(const std::string& v) const
        {
            // For 's' sd-bus takes the character pointer itself, not its address; an embedded zero
            // byte would end the text.
            return sd_bus_message_append_basic(m, 's', v.c_str());
        }
    };
    return std::visit(Append{reply}, value);
}

// T must be the C type that sd-bus writes for the type letter. After a failed read value holds
// zero, so the caller has to test the result before using it.
template <class T>
int readAs(sd_bus_message* m, char type, MetricValue& value)
{
    T v{};
    const int rc = sd_bus_message_read_basic(m, type, &v);
    value = v;
    return rc;
}

// A value of the property's type from a Set; a failed read fails the Set
// and changes nothing.
int readSetValue(char type, sd_bus_message* m, MetricValue& value)
{
    switch (type)
    {
        case 'i':
            return readAs<int32_t>(m, 'i', value);
        case 'u':
            return readAs<uint32_t>(m, 'u', value);
        case 'q':
            return readAs<uint16_t>(m, 'q', value);
        case 't':
            return readAs<uint64_t>(m, 't', value);
        case 'd':
            return readAs<double>(m, 'd', value);
        default:
        {
            // The pointer read here belongs to the message, so the text is copied into a string
            // that can outlive it.
            const char* text = nullptr;
            const int rc = sd_bus_message_read_basic(m, 's', &text);
            value = std::string(text != nullptr ? text : "");
            return rc;
        }
    }
}

// sd-bus copies the text, so it survives the exception, and the call returns a negative errno for
// the callback to hand back.
int failed(sd_bus_error* error, const std::exception& e)
{
    return sd_bus_error_set(error, SD_BUS_ERROR_FAILED, e.what());
}

// sd-bus adds the member's vtable offset to the object's userdata, so userdata already points at
// this property's Binding.
int getMetric(sd_bus*, const char*, const char*, const char*,
              sd_bus_message* reply, void* userdata, sd_bus_error* error)
{
    const auto* b = static_cast<const Binding*>(userdata);
    try
    {
        return appendValue(reply, readMetric(propertyTable[b->index], b->oam));
    }
    catch (const std::exception& e)
    {
        return failed(error, e);
    }
}

// The value is read in full before acceptMetricWrite is called, so a message of the wrong type
// ends here with sd-bus's own error code.
int setMetric(sd_bus*, const char*, const char*, const char*,
              sd_bus_message* value, void* userdata, sd_bus_error* error)
{
    const auto* b = static_cast<const Binding*>(userdata);
    const PropertyInfo& p = propertyTable[b->index];
    MetricValue v;
    if (const int rc = readSetValue(p.type, value, v); rc < 0)
    {
        return rc;
    }
    try
    {
        acceptMetricWrite(p, b->oam, v);
        return 0;
    }
    catch (const std::exception& e)
    {
        return failed(error, e);
    }
}

// One vtable for all eight objects, in the table's order: a member's
// offset picks its binding in the object's array.
const std::vector<sd_bus_vtable>& gpuVtable(
    sd_bus_property_get_t getHostDriverStatus,
    sd_bus_property_set_t setHostDriverStatus)
{
    // Built on the first call; later calls ignore their arguments. It must be static and stay
    // unchanged because sd-bus keeps pointing into it after registration.
    static const std::vector<sd_bus_vtable> table = [&] {
        std::vector<sd_bus_vtable> t;
        t.push_back(SD_BUS_VTABLE_START(0));
        for (int i = 0; i < metricPropertyCount; ++i)
        {
            const PropertyInfo& p = propertyTable[i];
            // Member 3, for example, has offset 3 * sizeof(Binding), which leads to bindings[3]
            // and so to propertyTable[3].
            t.push_back(SD_BUS_WRITABLE_PROPERTY(
                p.name, signatureOf(p.type), getMetric, setMetric,
                static_cast<size_t>(i) * sizeof(Binding), propertyFlags));
        }
        // This member sits one past the last metric, which is why registerOam makes
        // metricPropertyCount + 1 bindings.
        t.push_back(SD_BUS_WRITABLE_PROPERTY(
            "HostDriverStatus", "b", getHostDriverStatus, setHostDriverStatus,
            static_cast<size_t>(metricPropertyCount) * sizeof(Binding),
            propertyFlags));
        t.push_back(SD_BUS_VTABLE_END);
        return t;
    }();
    return table;
}

// sd-bus reports failure as a negative errno; the sign is turned, so -ENOMEM becomes the error
// code ENOMEM.
void throwOnError(int rc, const std::string& what)
{
    if (rc < 0)
    {
        throw std::system_error(-rc, std::generic_category(), what);
    }
}

} // namespace

// Queues the value before looking for the objects, so a change that comes too early is kept for
// startPublishing.
void setHostDriverStatus(int oam, const std::string& /*interface*/,
                         const std::string& /*property*/, bool value)
{
    {
        // The inner block ends the lock before publish is called: publish may drain on this same
        // thread, and drain takes the same non-recursive mutex.
        std::lock_guard guard(publications[oam].lock);
        publications[oam].values.push_back(value);
    }
    if (GpuObjects* objects = activeObjects.load())
    {
        objects->publish(oam);
    }
}

// Must run on the thread that will run io, because publish compares against the id taken here. The
// object manager has to exist before registerOam, whose InterfacesAdded is sent on its behalf.
GpuObjects::GpuObjects(sd_bus* bus, boost::asio::io_context& io,
                       std::function<void()> kick) :
    bus_(sd_bus_ref(bus)),
    io_(io), kick_(std::move(kick))
{
    throwOnError(sd_bus_add_object_manager(bus_, &root_, "/"),
                 "object manager at /");
    loopThread = std::this_thread::get_id();
    activeObjects.store(this);
}

// The pointer is cleared first, so later changes are queued but not published. The slots go before
// the members are destroyed, since sd-bus points into bindings_ until then.
GpuObjects::~GpuObjects()
{
    activeObjects.store(nullptr);
    release();
    sd_bus_unref(bus_);
}

int GpuObjects::getHostDriverStatus(sd_bus*, const char*, const char*,
                                    const char*, sd_bus_message* reply,
                                    void* userdata, sd_bus_error*)
{
    const auto* b = static_cast<const Binding*>(userdata);
    // sd-bus reads a full int for 'b', so the bool is widened before its address is passed.
    const int value = b->objects->kept_[b->oam] ? 1 : 0;
    return sd_bus_message_append_basic(reply, 'b', &value);
}

int GpuObjects::setHostDriverStatus(sd_bus*, const char*, const char*,
                                    const char*, sd_bus_message* message,
                                    void* userdata, sd_bus_error* error)
{
    const auto* b = static_cast<const Binding*>(userdata);
    int value = 0;
    if (const int rc = sd_bus_message_read_basic(message, 'b', &value); rc < 0)
    {
        return rc;
    }
    GpuObjects& self = *b->objects;
    // Setting the value it already has sends no signal. kept_ is changed before the signal because
    // sd-bus calls the getter to fill it in.
    if ((value != 0) != self.kept_[b->oam])
    {
        self.kept_[b->oam] = value != 0;
        // No exception may cross sd-bus's C code.
        try
        {
            self.emitHostDriverStatus(b->oam);
        }
        catch (const std::exception& e)
        {
            return failed(error, e);
        }
    }
    return 0;
}

void GpuObjects::emitHostDriverStatus(int oam)
{
    const std::string path = gpuPathPrefix + std::to_string(oam);
    throwOnError(sd_bus_emit_properties_changed(bus_, path.c_str(),
                                                gpuInterface,
                                                "HostDriverStatus", nullptr),
                 "PropertiesChanged of HostDriverStatus on " + path);
}

// Call once per OAM: sd-bus holds the address of the bindings' data, and a second round of
// push_back could move it.
void GpuObjects::registerOam(int oam)
{
    const std::string path = gpuPathPrefix + std::to_string(oam);
    auto& bindings = bindings_[oam];
    for (int i = 0; i <= metricPropertyCount; ++i)
    {
        bindings.push_back(Binding{this, oam, i});
    }
    GM_LOG(6) << "Start to register HostDriverStatus for OAM" << oam;
    const auto& vtable = gpuVtable(getHostDriverStatus, setHostDriverStatus);
    throwOnError(sd_bus_add_object_vtable(bus_, &objects_[oam], path.c_str(),
                                          gpuInterface, vtable.data(),
                                          bindings.data()),
                 "registration of " + path);
    GM_LOG(6) << "End to register HostDriverStatus for OAM" << oam;
    // The announcement carries the property values, so the getters run here and the vtable must
    // already be in place.
    throwOnError(
        sd_bus_emit_interfaces_added(bus_, path.c_str(), gpuInterface, nullptr),
        "InterfacesAdded of " + path);
    for (const PropertyInfo& p : propertyTable)
    {
        throwOnError(
            sd_bus_emit_properties_changed(bus_, path.c_str(), gpuInterface,
                                           p.name, nullptr),
            std::string("PropertiesChanged of ") + p.name + " on " + path);
    }
    emitHostDriverStatus(oam);
    // Set last, so a change published while the getters above run is posted instead of being
    // signalled in the middle of the announcement.
    ready_[oam] = true;
}

void GpuObjects::startPublishing()
{
    for (int oam = 0; oam < 8; ++oam)
    {
        // Posted even for an empty queue, where drain ends at once.
        boost::asio::post(io_, [this, oam] { drain(oam); });
    }
}

void GpuObjects::publish(int oam)
{
    // The thread test comes first, so other threads do not touch ready_, which has no lock.
    if (std::this_thread::get_id() == loopThread && ready_[oam])
    {
        drain(oam);
        return;
    }
    boost::asio::post(io_, [this, oam] { drain(oam); });
}

// Takes one value per lock and applies it unlocked, so sending a signal does not hold up threads
// that queue changes, and a change queued from within apply cannot deadlock.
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
    // Repeats are skipped: from false, a queue of true, true, false gives two signals. A value for
    // an OAM without a registered object is discarded, so registration must come before the drain.
    if (value == kept_[oam] || !objects_[oam])
    {
        return;
    }
    // Updated before the signal, whose value comes from getHostDriverStatus. If sending fails, the
    // new value stays readable.
    kept_[oam] = value;
    try
    {
        emitHostDriverStatus(oam);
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
        // The unref returns null, so a second release, such as the destructor's after an explicit
        // one, does nothing, and apply discards values from then on.
        objects_[oam] = sd_bus_slot_unref(objects_[oam]);
    }
    root_ = sd_bus_slot_unref(root_);
}

} // namespace gpumetricd
