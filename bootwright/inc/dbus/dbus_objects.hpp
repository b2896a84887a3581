#pragma once

// The D-Bus thread's objects: interfaces of writable string properties,
// each on its own vtable so that every interface is registered and
// announced on its own, in the order the service builds them.  Only the
// D-Bus sources include this (sdbus-c++ is heavy).

#include <sdbus-c++/sdbus-c++.h>

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// The calling thread's own system-bus connection for blocking calls to
// other services and to the own one from threads other than the D-Bus thread.
sdbus::IConnection& ThreadBus();

// The work of a method that can take seconds (an eROT exchange): it runs on
// the service's method worker, one such work at a time in the order called,
// and returns what fills the reply, which the D-Bus thread sends.
using SlowMethodWork =
    std::function<std::function<void(sdbus::MethodReply&)>()>;

// From a method handler on the D-Bus thread: answers the call once work has
// run on the method worker, so the thread goes on serving meanwhile.  An
// sdbus::Error that work throws is the call's error reply.
void ReplyFromWorker(sdbus::MethodCall call, SlowMethodWork work);

// Told, on the D-Bus thread, when a method handler of the service starts
// (true) and when it has ended (false): a method may hold the thread for as
// long as its device takes to answer.
using MethodHold = std::function<void(bool running)>;

// One interface of string properties.  Values live here, written on the
// D-Bus thread and readable from every thread; a Set is taken only from a
// root sender.
class DbusInterface
{
  public:
    DbusInterface(sdbus::IConnection& bus, const std::string& path,
                  const std::string& name, const MethodHold& hold);

    // Registers a writable string property that emits change signals; false
    // when the library refuses it.
    bool addProperty(const std::string& property, const std::string& initial);
    // The same for a boolean property.
    bool addBoolProperty(const std::string& property, bool initial);
    // Registers a method; the handler reads its arguments from the call and
    // sends the reply.  With rootOnly a call from any other sender is
    // answered with the bus's access-denied error before the handler runs.
    bool addMethod(const std::string& method, const std::string& input,
                   const std::string& output,
                   std::function<void(sdbus::MethodCall)> handler,
                   bool rootOnly);
    // A value written by one of the service's own threads, applied on the
    // D-Bus thread as a Set from the bus would be (a change signal when it
    // differs); false when the interface has no such property of the type.
    bool storeText(const std::string& property, const std::string& value);
    bool storeFlag(const std::string& property, bool value);
    // The value a Get of the string property would answer, read from any
    // thread; none when the interface has no such property.
    std::optional<std::string> text(const std::string& property) const;
    // Makes the interface visible on the bus (also without properties).
    bool activate();
    // InterfacesAdded, then one PropertiesChanged per property in order.
    void announce();

    const std::string& name() const
    {
        return name_;
    }
    const std::string& path() const
    {
        return path_;
    }

  private:
    void set(const std::string& property, const std::string& value);
    void setBool(const std::string& property, bool value);
    void requireRootSender(const std::string& property) const;

    std::unique_ptr<sdbus::IObject> object_;
    const MethodHold& hold_;
    std::string path_;
    std::string name_;
    std::vector<std::string> order_;
    mutable std::mutex lock_; // guards the values, never held over a signal
    std::map<std::string, std::string> values_;
    std::map<std::string, bool> flags_;
};

// The service's object server: the object manager at "/" and every
// interface, alive as long as the event loop runs.
class DbusObjectServer
{
  public:
    // hold, when set, is told of every method handler of its interfaces.
    explicit DbusObjectServer(sdbus::IConnection& bus, MethodHold hold = {});

    DbusInterface& addInterface(const std::string& path,
                                const std::string& name);
    // The interface of that name on path; null when there is none.
    DbusInterface* find(const std::string& path, const std::string& name);

  private:
    sdbus::IConnection& bus_;
    MethodHold hold_;
    std::unique_ptr<sdbus::IObject> root_;
    std::list<DbusInterface> interfaces_; // stable addresses
};
