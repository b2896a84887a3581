#pragma once

// wellnessd's D-Bus face: the 29 objects on xyz.openbmc_project.wellnessd,
// registered in their fixed order, each interface announced with one
// PropertiesChanged per property once complete.  No write emits a signal.
// The objects live on a plain sd-bus connection, whose vtables keep the
// properties in the order given: a GetAll lists them, and runs their
// getters, in that order.

#include <systemd/sd-bus.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace wellnessd
{

class HealthObjects
{
  public:
    explicit HealthObjects(sd_bus* bus);
    ~HealthObjects();
    HealthObjects(const HealthObjects&) = delete;
    HealthObjects& operator=(const HealthObjects&) = delete;

    struct Property
    {
        std::string name;
        const char* signature;
        // Appends the value to a reply.
        std::function<int(sd_bus_message*)> get;
        // Reads a written value and acts on it.
        std::function<int(sd_bus_message*, sd_bus_error*)> set;
    };
    struct Interface
    {
        std::string path;
        std::string name;
        std::vector<Property> properties;
        std::vector<sd_bus_vtable> vtable; // built once the properties are
        sd_bus_slot* slot = nullptr;
    };

  private:
    Interface& add(const std::string& path, const std::string& interface);
    void complete(Interface& interface);
    void addOamObjects();
    void addPowerCapObjects();
    void addCertificateObject();

    sd_bus* bus_;
    std::vector<std::unique_ptr<Interface>> interfaces_;
};

} // namespace wellnessd
