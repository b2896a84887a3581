#pragma once

// wellnessd's D-Bus face: the 29 objects on xyz.openbmc_project.wellnessd,
// registered in their fixed order, each interface announced with one
// PropertiesChanged per property once complete.  No write emits a signal.

#include <memory>
#include <string>
#include <vector>

namespace sdbus
{
class IConnection;
class IObject;
} // namespace sdbus

namespace wellnessd
{

class HealthObjects
{
  public:
    explicit HealthObjects(sdbus::IConnection& bus);
    ~HealthObjects();
    HealthObjects(const HealthObjects&) = delete;
    HealthObjects& operator=(const HealthObjects&) = delete;

    struct Interface
    {
        std::unique_ptr<sdbus::IObject> object;
        std::string name;
        std::vector<std::string> properties;
    };

  private:
    Interface& add(const std::string& path, const std::string& interface);
    void complete(Interface& interface);
    void addOamObjects();
    void addPowerCapObjects();
    void addCertificateObject();

    sdbus::IConnection& bus_;
    std::vector<std::unique_ptr<Interface>> interfaces_;
};

} // namespace wellnessd
