/*
 * Serves the endpoint on the system bus: methods that send MCTP messages, properties that show the
 * shared context, and a signal for received messages. DbusService::connect opens the connection,
 * and run then takes the service name, registers the object and stays in an sd-event loop until
 * SIGINT, SIGTERM or an error. Method handlers and getters run on that loop's thread. Other
 * threads do not touch the object directly; they queue a task with post and wake the loop through
 * an eventfd. When run ends, it writes to the context's exit eventfd, whether or not serving had
 * begun.
 */
#include "dbus_service.hpp"

#include "log.hpp"
#include "requester.hpp"
#include "sdevent_bus.hpp"
#include "sender.hpp"

#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <mutex>

namespace busdock
{

namespace
{

constexpr const char* objectPath = "/xyz/openbmc_project/mctp";
constexpr const char* interfaceName = "xyz.openbmc_project.MCTP.Endpoint";
constexpr const char* accessDenied = "org.freedesktop.DBus.Error.AccessDenied";
constexpr size_t maxMessageLength = 65535; // 16-bit length on the wire side

std::string formatUuid(const std::array<uint8_t, 16>& u)
{
    // 32 hex digits, 4 dashes and the terminating zero make 37. The bytes are printed in array
    // order, without swapping.
    char text[37];
    std::snprintf(text, sizeof(text),
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x"
                  "%02x%02x%02x",
                  u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9],
                  u[10], u[11], u[12], u[13], u[14], u[15]);
    return text;
}

// Lives on the context by reference, which must outlast it. The D-Bus object exists only from
// registerInterface until the loop in serve has ended, and queued tasks run only inside that loop,
// so a task can use object_ without a null check.
class Service final : public DbusService
{
  public:
    Service(EndpointContext& ctx, std::unique_ptr<sdbus::IConnection> conn) :
        ctx_(ctx), connection_(std::move(conn))
    {
        // A failure here is not reported until run, which then refuses to serve. Non-blocking mode
        // keeps runTasks from hanging when there is nothing to read.
        taskFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }

    ~Service() override
    {
        if (taskFd_ >= 0)
        {
            close(taskFd_);
        }
    }

    bool run() override;
    bool nameHasOwner() override;

    // May be called from any thread. The task is queued before the eventfd is written, so the
    // woken loop finds it. The eventfd keeps its count, so a task posted before the loop starts
    // runs once it does.
    void post(std::function<void()> task) override
    {
        {
            std::lock_guard guard(tasksLock_);
            tasks_.push_back(std::move(task));
        }
        const uint64_t one = 1;
        if (write(taskFd_, &one, sizeof(one)) < 0)
        {
            logLine("Failed to wake the D-Bus thread (error %d: %s)", errno,
                    std::strerror(errno));
        }
    }

    void emitReceived(ReceivedMessage&& message) override
    {
        // The message is moved into the task, which then owns the bytes until the signal has been
        // sent.
        post([this, m = std::move(message)] { EmitReceivedSignal(m); });
    }

    void emitDiscoveryChanged() override
    {
        // Only names are queued. The getters supply the values when the task runs, so after two
        // quick changes both signals can carry the newest state.
        post([this] {
            object_->emitPropertiesChangedSignal(
                interfaceName,
                {"SatMCEid", "BusOwnerAddress", "BusOwnerEid", "Discovered"});
        });
    }

  private:
    std::string serviceName() const
    {
        return "xyz.openbmc_project.MCTP.SMBus" + std::to_string(ctx_.bus);
    }
    bool serve(sd_event* loop);
    void registerInterface();
    void requireRoot() const;
    std::vector<uint8_t> mctpSendRecv(uint8_t address, uint8_t eid,
                                      uint16_t timeout,
                                      const std::vector<uint8_t>& payload);
    int32_t send(uint8_t address, uint8_t eid, uint8_t tag, bool tagOwner,
                 const std::vector<uint8_t>& payload);
    void EmitReceivedSignal(const ReceivedMessage& m);
    void runTasks();
    static int onTasks(sd_event_source*, int, uint32_t, void* self);

    EndpointContext& ctx_;
    std::unique_ptr<sdbus::IConnection> connection_;
    // Null outside of serve; reset on the loop's thread after the loop has ended.
    std::unique_ptr<sdbus::IObject> object_;
    int taskFd_ = -1;
    // Guards tasks_ alone, and is not held while a task runs.
    std::mutex tasksLock_;
    std::deque<std::function<void()>> tasks_;
};

// Privileged members: only root may call them, whatever the bus policy.
void Service::requireRoot() const
{
    const auto* message = object_->getCurrentlyProcessedMessage();
    // Starts as the highest uid, not 0, so that a missing message or a failed credentials query
    // ends in a refusal.
    uid_t uid = static_cast<uid_t>(-1);
    try
    {
        if (message != nullptr)
        {
            uid = message->getCredsUid();
        }
    }
    catch (const sdbus::Error&)
    {}
    if (uid != 0)
    {
        logLine("Refused a privileged call from uid %d", static_cast<int>(uid));
        // sdbus-c++ turns the exception into an error reply, so the rest of the handler does not
        // run and the caller sees AccessDenied.
        throw sdbus::Error(accessDenied, "Only root may use this member");
    }
}

std::vector<uint8_t> Service::mctpSendRecv(uint8_t address, uint8_t eid,
                                           uint16_t timeout,
                                           const std::vector<uint8_t>& payload)
{
    requireRoot();
    // A payload of 65535 bytes still passes, 65536 does not. The caller gets an empty array for
    // it, not a D-Bus error.
    if (payload.size() > maxMessageLength)
    {
        logLine("Message of %zu bytes is too long", payload.size());
        return {};
    }
    // Runs on the loop's thread: while it waits for the response, no other method call and no
    // queued task is served.
    return SendRecv(ctx_, address, eid, timeout, payload);
}

// Does not check the caller itself, so each handler has to call requireRoot before it. Gives 0 on
// success, -EINVAL for an overlong payload and -1 when the send fails.
int32_t Service::send(uint8_t address, uint8_t eid, uint8_t tag, bool tagOwner,
                      const std::vector<uint8_t>& payload)
{
    if (payload.size() > maxMessageLength)
    {
        logLine("Message of %zu bytes is too long", payload.size());
        return -EINVAL;
    }
    // The tag is cut to its three bits, so 9 goes out as 1.
    if (SendMctpMessage(ctx_, address, ctx_.ownAddress, eid, ctx_.ownEid,
                        tagOwner ? 1 : 0, tag & 0x07, payload) != 0)
    {
        logLine("Failed to send the MCTP message");
        return -1;
    }
    return 0;
}

void Service::registerInterface()
{
    object_ = sdbus::createObject(*connection_, objectPath);
    auto& o = *object_;
    // Sends to the bus owner that the last Set Endpoint ID request recorded; before the first one,
    // the address and id still hold their "none" values and the call gives -EINVAL.
    o.registerMethod("MctpSendBusOwner")
        .onInterface(interfaceName)
        .implementedAs([this](uint8_t tag, bool tagOwner,
                              const std::vector<uint8_t>& payload) {
            requireRoot();
            // Copied once, so the values checked are the values used even if the control responder
            // stores new ones meanwhile.
            const uint8_t address = ctx_.busOwnerAddress;
            const uint8_t eid = ctx_.busOwnerEid;
            if (address == noAddress)
            {
                logLine("Invalid MCTP bus owner address 0x%02x", address);
                return -EINVAL;
            }
            if (eid == nullEid)
            {
                logLine("Invalid MCTP bus owner EID 0x%02x", eid);
                return -EINVAL;
            }
            return send(address, eid, tag, tagOwner, payload);
        })
        .markAsPrivileged();
    // The caller names the destination itself, so this works before a bus owner is known.
    o.registerMethod("MctpSendAddress")
        .onInterface(interfaceName)
        .implementedAs([this](uint8_t address, uint8_t eid, uint8_t tag,
                              bool tagOwner,
                              const std::vector<uint8_t>& payload) {
            requireRoot();
            return send(address, eid, tag, tagOwner, payload);
        })
        .markAsPrivileged();
    o.registerMethod("MctpSendRecv")
        .onInterface(interfaceName)
        .implementedAs([this](uint8_t address, uint8_t eid, uint16_t timeout,
                              const std::vector<uint8_t>& payload) {
            return mctpSendRecv(address, eid, timeout, payload);
        })
        .markAsPrivileged();
    // The getters read the context at each request; nothing is cached, so a change in the context
    // needs no update here.
    o.registerProperty("I2CBus").onInterface(interfaceName).withGetter([this] {
        return static_cast<int32_t>(ctx_.bus);
    });
    o.registerProperty("SatMCAddress")
        .onInterface(interfaceName)
        .withGetter([this] { return ctx_.ownAddress.load(); });
    o.registerProperty("SatMCEid")
        .onInterface(interfaceName)
        .withGetter([this] { return ctx_.ownEid.load(); });
    o.registerProperty("SatMCUUID")
        .onInterface(interfaceName)
        .withGetter([this] { return formatUuid(ctx_.uuid); });
    o.registerProperty("BusOwnerAddress")
        .onInterface(interfaceName)
        .withGetter([this] { return ctx_.busOwnerAddress.load(); });
    o.registerProperty("BusOwnerEid")
        .onInterface(interfaceName)
        .withGetter([this] { return ctx_.busOwnerEid.load(); });
    // Derived from the own id: true from the first accepted Set Endpoint ID request on.
    o.registerProperty("Discovered")
        .onInterface(interfaceName)
        .withGetter([this] { return ctx_.ownEid.load() != nullEid; });
    o.registerProperty("Verbose")
        .onInterface(interfaceName)
        .withGetter([] { return verbosity.load(); })
        .withSetter([this](const uint8_t& level) {
            requireRoot();
            // Only levels from 1 to the maximum are logged. The store below caps a higher level to
            // the maximum, and 0 turns the extra output off without a line.
            if (level > 0 && level <= maxVerbosity)
            {
                logLine("Set verbose level to %d", level);
            }
            verbosity = std::min(level, maxVerbosity);
        })
        .withUpdateBehavior(sdbus::Flags::EMITS_NO_SIGNAL)
        .markAsPrivileged();
    // Publishes what was registered above, so the methods, properties and setter have to be
    // declared before it.
    o.finishRegistration();
    o.addObjectManager();
}

// Runs as a queued task. A failed signal is logged and the message is dropped; letting the
// exception out would send it through sd-event's C callback.
void Service::EmitReceivedSignal(const ReceivedMessage& m)
{
    try
    {
        object_->emitSignal("MctpReceivedSignal")
            .onInterface(interfaceName)
            .withArguments(m.bus, m.srcAddress, m.srcEid, m.tag, m.tagOwner,
                           m.message);
    }
    catch (const sdbus::Error& e)
    {
        logLine("Failed to send the DBus signal (error %s: %s)",
                e.getName().c_str(), e.getMessage().c_str());
    }
}

void Service::runTasks()
{
    uint64_t count = 0;
    // The read sets the counter back to 0, so several posts can share one wake-up. It has to come
    // before the swap: a task posted after the swap then writes the eventfd anew and wakes the
    // loop again, while in the reverse order its wake-up could be lost.
    if (read(taskFd_, &count, sizeof(count)) < 0 && errno != EAGAIN)
    {
        logLine("Failed to read task eventfd (error %d: %s)", errno,
                std::strerror(errno));
    }
    std::deque<std::function<void()>> tasks;
    {
        std::lock_guard guard(tasksLock_);
        // Taking the whole queue at once lets the tasks run without the lock, so a task may itself
        // call post. Tasks run in the order they were posted.
        tasks.swap(tasks_);
    }
    for (auto& task : tasks)
    {
        task();
    }
}

int Service::onTasks(sd_event_source*, int, uint32_t, void* self)
{
    static_cast<Service*>(self)->runTasks();
    // A negative result would make sd-event disable the source, and later tasks would no longer
    // run.
    return 0;
}

// Sets up name, object, bus attachment, task source and signals in that order, then runs the loop.
// False means the set-up failed; once the loop has been entered the result is true, even if it
// ended with an error.
bool Service::serve(sd_event* loop)
{
    const std::string name = serviceName();
    try
    {
        connection_->requestName(name);
    }
    catch (const sdbus::Error& e)
    {
        logLine("Failed to request DBus service name %s (error %s: %s)",
                name.c_str(), e.getName().c_str(), e.getMessage().c_str());
        return false;
    }
    try
    {
        registerInterface();
    }
    catch (const sdbus::Error& e)
    {
        logLine("Failed to add DBus object vtable (error %s: %s)",
                e.getName().c_str(), e.getMessage().c_str());
        return false;
    }
    SdEventBus attached(loop, *connection_);
    if (attached.error() < 0)
    {
        logLine("Failed to attach sd bus to event loop (error %d: %s)",
                -attached.error(), std::strerror(-attached.error()));
        return false;
    }
    sd_event_source* tasks = nullptr;
    // The source carries a raw pointer to this service, so it must be gone before the service is.
    int r = sd_event_add_io(loop, &tasks, taskFd_, EPOLLIN, onTasks, this);
    if (r < 0)
    {
        logLine("Failed to monitor D-Bus thread tasks (error %d: %s)", -r,
                std::strerror(-r));
        return false;
    }
    // Releases the task source on each way out of serve, the early returns for the signals
    // included.
    struct SourceGuard
    {
        sd_event_source* s;
        ~SourceGuard()
        {
            sd_event_source_disable_unref(s);
        }
    } tasksGuard{tasks};
    // A NULL handler ends the loop when the signal comes.
    if ((r = sd_event_add_signal(loop, nullptr, SIGINT, nullptr, nullptr)) < 0)
    {
        logLine("Failed to monitor SIGINT in event loop (error %d: %s)", -r,
                std::strerror(-r));
        return false;
    }
    // sd-event takes signals through a signalfd, so SIGINT and SIGTERM must already be blocked in
    // this thread; otherwise adding them fails with -EBUSY. With no source pointer asked for, the
    // loop owns both sources.
    if ((r = sd_event_add_signal(loop, nullptr, SIGTERM, nullptr, nullptr)) < 0)
    {
        logLine("Failed to monitor SIGTERM in event loop (error %d: %s)", -r,
                std::strerror(-r));
        return false;
    }
    logLine("D-Bus thread initialized successfully, service name: %s",
            name.c_str());
    // Blocks until one of the signals or an error ends the loop; a negative result is an error,
    // anything else an exit code.
    r = sd_event_loop(loop);
    if (r < 0)
    {
        logLine("Error from DBus event loop exit (error %d: %s)", -r,
                std::strerror(-r));
    }
    // The object goes before the connection's loop does.
    object_.reset();
    return true;
}

// Asks the bus daemon whether some connection holds this endpoint's service name. Once serve has
// taken the name, the answer would be true for this very instance, so it tells of another one only
// before run.
bool Service::nameHasOwner()
{
    bool owned = false;
    try
    {
        auto bus = sdbus::createProxy(*connection_, "org.freedesktop.DBus",
                                      "/org/freedesktop/DBus");
        bus->callMethod("NameHasOwner")
            .onInterface("org.freedesktop.DBus")
            .withArguments(serviceName())
            .storeResultsTo(owned);
    }
    catch (const sdbus::Error& e)
    {
        // Unknown: taken as served, so that no serving instance loses its
        // device.
        logLine("Failed to ask for the owner of %s (error %s: %s)",
                serviceName().c_str(), e.getName().c_str(),
                e.getMessage().c_str());
        return true;
    }
    return owned;
}

// Must be called on the thread that is to serve D-Bus, because sd_event_default gives the calling
// thread's own loop. Blocks until serving ends.
bool Service::run()
{
    sd_event* loop = nullptr;
    bool served = false;
    int r = sd_event_default(&loop);
    if (r < 0)
    {
        logLine("Failed to new DBus event loop (error %d: %s)", -r,
                std::strerror(-r));
    }
    else if (taskFd_ < 0)
    {
        logLine("Failed to create D-Bus thread eventfd");
    }
    else
    {
        served = serve(loop);
    }
    logLine("D-Bus thread exiting");
    const uint64_t one = 1;
    // Reached on failure as well as after a normal end, so that a thread waiting on this eventfd
    // learns of either.
    if (write(ctx_.exitEventFd, &one, sizeof(one)) != sizeof(one))
    {
        logLine("Failed to write exit eventfd (error %d: %s))", errno,
                std::strerror(errno));
    }
    // The loop is still null if it could not be created, which sd_event_unref accepts.
    sd_event_unref(loop);
    return served;
}

} // namespace

// Gives null when the system bus cannot be reached. The name is not requested yet, so the caller
// can ask nameHasOwner before it calls run.
std::unique_ptr<DbusService> DbusService::connect(EndpointContext& ctx)
{
    try
    {
        return std::make_unique<Service>(ctx,
                                         sdbus::createSystemBusConnection());
    }
    catch (const sdbus::Error& e)
    {
        logLine("Failed to connect to DBus system bus (error %s: %s)",
                e.getName().c_str(), e.getMessage().c_str());
        return nullptr;
    }
}

} // namespace busdock
