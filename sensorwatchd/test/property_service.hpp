/*
 * Runs a small D-Bus service on a connection and a thread of its own, so that a test can play the
 * part of another process. The thread holds lock_ while it dispatches incoming calls and lets go
 * of it while it waits; set and announce take the same lock from the test's thread, since the
 * table and the connection are shared. Storing a value and signalling it are separate steps: a
 * test that wants both a correct Get and a PropertiesChanged calls set first, then announce.
 */
#pragma once

// A stand-in service on the test's bus that answers Properties.Get from a
// table of (path, property) -> value writer, or with an error when absent,
// and sends PropertiesChanged on request.

#include <systemd/sd-bus.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace sensorwatchd
{

// A service of our own on the bus that answers Properties.Get from a table
// of (path, property) -> value writer, or with an error when absent.
class PropertyService
{
  public:
    using Writer = std::function<int(sd_bus_message*)>;

    explicit PropertyService(const std::string& name)
    {
        sd_bus_open_system(&bus_);
        sd_bus_request_name(bus_, name.c_str(), 0);
        sd_bus_add_fallback(bus_, nullptr, "/", &PropertyService::handle, this);
        thread_ = std::thread([this] {
            while (!stop_)
            {
                {
                    std::lock_guard guard(lock_);
                    while (sd_bus_process(bus_, nullptr) > 0)
                    {}
                }
                // The wait ends after 20000 microseconds at the latest, so the destructor's join
                // takes about 20 ms once stop_ is set.
                sd_bus_wait(bus_, 20000);
            }
        });
    }
    ~PropertyService()
    {
        stop_ = true;
        thread_.join();
        sd_bus_flush_close_unref(bus_);
    }

    void set(const std::string& path, const std::string& property,
             Writer writer)
    {
        std::lock_guard guard(lock_);
        // An object path holds no space, so the joined key cannot be ambiguous. A second set for
        // the same key replaces the writer.
        values_[path + " " + property] = std::move(writer);
    }
    static Writer text(std::string v)
    {
        return [v](sd_bus_message* m) {
            return sd_bus_message_append(m, "v", "s", v.c_str());
        };
    }
    static Writer boolean(bool v)
    {
        return [v](sd_bus_message* m) {
            return sd_bus_message_append(m, "v", "b", v ? 1 : 0);
        };
    }
    static Writer integer(int v)
    {
        return [v](sd_bus_message* m) {
            return sd_bus_message_append(m, "v", "i", v);
        };
    }

    // PropertiesChanged of one property from this service.
    void announce(const std::string& path, const std::string& interface,
                  const std::string& property, Writer writer)
    {
        std::lock_guard guard(lock_);
        sd_bus_message* m = nullptr;
        sd_bus_message_new_signal(bus_, &m, path.c_str(),
                                  "org.freedesktop.DBus.Properties",
                                  "PropertiesChanged");
        sd_bus_message_append(m, "s", interface.c_str());
        sd_bus_message_open_container(m, 'a', "{sv}");
        sd_bus_message_open_container(m, 'e', "sv");
        sd_bus_message_append(m, "s", property.c_str());
        writer(m);
        sd_bus_message_close_container(m);
        sd_bus_message_close_container(m);
        // The signal's third field lists invalidated properties; the count 0 makes it an empty
        // array.
        sd_bus_message_append(m, "as", 0);
        sd_bus_send(bus_, m, nullptr);
        sd_bus_message_unref(m);
        sd_bus_flush(bus_);
    }

  private:
    static int handle(sd_bus_message* m, void* context, sd_bus_error* error)
    {
        auto* self = static_cast<PropertyService*>(context);
        if (!sd_bus_message_is_method_call(m, "org.freedesktop.DBus.Properties",
                                           "Get"))
        {
            return 0;
        }
        const char* interface = nullptr;
        const char* property = nullptr;
        sd_bus_message_read(m, "ss", &interface, &property);
        // No lock is taken here: the thread already holds lock_ around sd_bus_process, and a
        // std::mutex cannot be taken twice by one thread. The writer called below must therefore
        // not call set or announce.
        auto it = self->values_.find(std::string(sd_bus_message_get_path(m)) +
                                     " " + property);
        if (it == self->values_.end())
        {
            return sd_bus_error_set(
                error, "org.freedesktop.DBus.Error.UnknownProperty",
                "no such property");
        }
        sd_bus_message* reply = nullptr;
        sd_bus_message_new_method_return(m, &reply);
        it->second(reply);
        const int rc = sd_bus_send(nullptr, reply, nullptr);
        sd_bus_message_unref(reply);
        // A positive result tells sd-bus that the call is answered; 0, as above, passes it on to
        // other handlers.
        return rc < 0 ? rc : 1;
    }

    sd_bus* bus_ = nullptr;
    std::mutex lock_;
    std::map<std::string, Writer> values_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace sensorwatchd
