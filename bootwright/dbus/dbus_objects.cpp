/*
 * Publishes text and boolean properties and methods on D-Bus through sdbus-c++. DbusObjectServer
 * creates the interfaces and finds them again by path and name, while each interface keeps its
 * values in maps guarded by one mutex. Bus writes must pass a root check; the process's own writes
 * through storeText and storeFlag skip it, but both end in the same setters, which signal real
 * changes. Properties and methods are added first, then activate() exports them, and announce()
 * sends their signals.
 */
#include "dbus/dbus_objects.hpp"

#include "logging.hpp"
#include "zalvolib.hpp"

using phosphor::logging::level;

namespace
{
constexpr const char* accessDenied = "org.freedesktop.DBus.Error.AccessDenied";
} // namespace

// Gives each thread its own connection, opened on first use and closed when the thread ends, so
// the reference must not outlive the thread. If opening throws, the pointer stays empty and the
// next call tries again.
sdbus::IConnection& ThreadBus()
{
    thread_local std::unique_ptr<sdbus::IConnection> bus;
    if (!bus)
    {
        bus = sdbus::createSystemBusConnection();
    }
    return *bus;
}

DbusInterface::DbusInterface(sdbus::IConnection& bus, const std::string& path,
                             const std::string& name, const MethodHold& hold) :
    object_(sdbus::createObject(bus, path)),
    hold_(hold), path_(path), name_(name)
{
    // Tells clients that a change signal carries the new value; set and setBool send that signal.
    object_->setInterfaceFlags(name_).withPropertyUpdateBehavior(
        sdbus::Flags::EMITS_CHANGE_SIGNAL);
}

// Returns false when the library refuses the registration. The value is stored after that step, so
// a refused property leaves no entry behind and storeText also returns false for it. The callbacks
// capture this, so the interface must stay at its address.
bool DbusInterface::addProperty(const std::string& property,
                                const std::string& initial)
{
    try
    {
        object_->registerProperty(property)
            .onInterface(name_)
            .withGetter([this, property] {
                std::lock_guard hold(lock_);
                return values_[property];
            })
            .withSetter([this, property](const std::string& value) {
                // Throws for a sender that is not root, so the value stays untouched and the
                // caller gets the error as its reply.
                requireRootSender(property);
                set(property, value);
            });
    }
    catch (const sdbus::Error&)
    {
        return false;
    }
    order_.push_back(property);
    std::lock_guard hold(lock_);
    values_[property] = initial;
    return true;
}

// Works like addProperty but keeps the value in flags_, so storeText does not find a boolean
// property. The names of both kinds share order_ for announce().
bool DbusInterface::addBoolProperty(const std::string& property, bool initial)
{
    try
    {
        object_->registerProperty(property)
            .onInterface(name_)
            .withGetter([this, property] {
                std::lock_guard hold(lock_);
                return flags_[property];
            })
            .withSetter([this, property](const bool& value) {
                requireRootSender(property);
                setBool(property, value);
            });
    }
    catch (const sdbus::Error&)
    {
        return false;
    }
    order_.push_back(property);
    std::lock_guard hold(lock_);
    flags_[property] = initial;
    return true;
}

bool DbusInterface::addMethod(const std::string& method,
                              const std::string& input,
                              const std::string& output,
                              std::function<void(sdbus::MethodCall)> handler,
                              bool rootOnly)
{
    try
    {
        object_->registerMethod(name_, method, input, output,
                                [this, method, handler = std::move(handler),
                                 rootOnly](sdbus::MethodCall call) {
                                    // Checked before the hold is raised, so a refused caller does
                                    // not trigger it.
                                    if (rootOnly)
                                    {
                                        requireRootSender(method);
                                    }
                                    if (!hold_)
                                    {
                                        handler(std::move(call));
                                        return;
                                    }
                                    hold_(true);
                                    try
                                    {
                                        handler(std::move(call));
                                    }
                                    catch (...)
                                    {
                                        // The hold has to be released on a throw too, or it would
                                        // stay raised after the call. Rethrowing lets the library
                                        // answer with the error.
                                        hold_(false);
                                        throw;
                                    }
                                    hold_(false);
                                });
    }
    catch (const sdbus::Error&)
    {
        return false;
    }
    return true;
}

bool DbusInterface::activate()
{
    try
    {
        object_->finishRegistration();
        return true;
    }
    catch (const sdbus::Error& e)
    {
        Logger(level::ERR, __FILE__, __LINE__, true, false, true, "", "", "",
               "")
            << "Dbus interface " << name_ << " activation fail: " << e.what();
        return false;
    }
}

// Signals every property in the order of registration, changed or not, so followers that were
// listening early receive the full state.
void DbusInterface::announce()
{
    object_->emitInterfacesAddedSignal({name_});
    for (const auto& property : order_)
    {
        object_->emitPropertiesChangedSignal(name_, {property});
    }
}

bool DbusInterface::storeText(const std::string& property,
                              const std::string& value)
{
    {
        std::lock_guard hold(lock_);
        // set() would create a missing entry through operator[], so unknown names are turned away
        // here. The inner scope frees the mutex before set() locks it again; std::mutex is not
        // recursive.
        if (values_.find(property) == values_.end())
        {
            return false;
        }
    }
    set(property, value);
    return true;
}

bool DbusInterface::storeFlag(const std::string& property, bool value)
{
    {
        std::lock_guard hold(lock_);
        if (flags_.find(property) == flags_.end())
        {
            return false;
        }
    }
    setBool(property, value);
    return true;
}

// Returns a copy made under the lock, or nullopt for an unknown name; boolean properties are not
// found here.
std::optional<std::string> DbusInterface::text(
    const std::string& property) const
{
    std::lock_guard hold(lock_);
    const auto found = values_.find(property);
    if (found == values_.end())
    {
        return std::nullopt;
    }
    return found->second;
}

namespace
{

// Stores the value under the lock; true when it changed.  The change signal
// is sent after the lock is released: the library reads the value back
// through the getter, which takes the lock too.
template <typename T>
bool replace(std::mutex& lock, T& stored, const T& value)
{
    std::lock_guard hold(lock);
    // An equal value reports no change, so writing the same value twice sends one signal at most.
    if (stored == value)
    {
        return false;
    }
    stored = value;
    return true;
}

} // namespace

void DbusInterface::set(const std::string& property, const std::string& value)
{
    std::string* stored = nullptr;
    {
        std::lock_guard hold(lock_);
        // The address is used after the lock is released, so entries must not move or be erased
        // while other threads use the map.
        stored = &values_[property];
    }
    if (replace(lock_, *stored, value))
    {
        object_->emitPropertiesChangedSignal(name_, {property});
    }
}

void DbusInterface::setBool(const std::string& property, bool value)
{
    bool* stored = nullptr;
    {
        std::lock_guard hold(lock_);
        stored = &flags_[property];
    }
    if (replace(lock_, *stored, value))
    {
        object_->emitPropertiesChangedSignal(name_, {property});
    }
}

// These values decide what is programmed into the devices, and the
// methods that take this check change the eROT: only the system's own
// daemons, which run as root, may use them.
void DbusInterface::requireRootSender(const std::string& property) const
{
    const sdbus::Message* call = object_->getCurrentlyProcessedMessage();
    // Stays -1 when no message is being processed or the credentials cannot be read, so both cases
    // are refused below.
    uid_t uid = static_cast<uid_t>(-1);
    // The bus knows no sender that has disconnected (ENXIO, from its
    // NameHasNoOwner).
    bool callerLeft = false;
    try
    {
        if (call != nullptr)
        {
            uid = call->getCredsEuid();
        }
    }
    catch (const sdbus::Error& e)
    {
        callerLeft = e.getName() == "System.Error.ENXIO";
    }
    if (uid != 0)
    {
        {
            // The inner block ends the logger's life before the throw.
            Logger log(level::ERR, __FILE__, __LINE__, true, false, true, "",
                       "", "", "");
            log << "Refused " << name_ << "." << property;
            if (callerLeft)
            {
                log << ": the caller has left the bus";
            }
            else
            {
                // The cast through int prints an unknown uid as -1 instead of 4294967295.
                log << " from uid " << static_cast<long>(static_cast<int>(uid));
            }
        }
        throw sdbus::Error(accessDenied, "Only root may use " + property);
    }
}

DbusObjectServer::DbusObjectServer(sdbus::IConnection& bus, MethodHold hold) :
    bus_(bus), hold_(std::move(hold)), root_(sdbus::createObject(bus, "/"))
{
    // An object manager at "/" lets clients list the objects below it with one GetManagedObjects
    // call.
    root_->addObjectManager();
}

// The server owns the interface and hands out a reference. The same path and name can be added
// twice, and find() then returns the first.
DbusInterface& DbusObjectServer::addInterface(const std::string& path,
                                              const std::string& name)
{
    return interfaces_.emplace_back(bus_, path, name, hold_);
}

DbusInterface* DbusObjectServer::find(const std::string& path,
                                      const std::string& name)
{
    for (DbusInterface& interface : interfaces_)
    {
        if (interface.path() == path && interface.name() == name)
        {
            return &interface;
        }
    }
    return nullptr;
}
