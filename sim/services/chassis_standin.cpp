// chassis-standin: the platform's chassis state manager as far as the
// system uses it: CurrentPowerState and RequestedPowerTransition of
// /xyz/openbmc_project/state/chassis0, writable strings.  A requested
// transition moves the current state at once.  Every write is printed.

#include "standin_main.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <cstdio>
#include <string>

namespace
{

// Serves one D-Bus object whose two string properties are held in memory. serveStandin builds the
// Chassis and then runs the event loop, from which the registered getters and setters are called.
// A write to RequestedPowerTransition goes through request, which hands the resulting state to
// setCurrent, the same path a direct write to CurrentPowerState takes.
constexpr const char* busName = "xyz.openbmc_project.State.Chassis";
constexpr const char* objectPath = "/xyz/openbmc_project/state/chassis0";
constexpr const char* interface = "xyz.openbmc_project.State.Chassis";
constexpr const char* statePrefix =
    "xyz.openbmc_project.State.Chassis.PowerState.";
constexpr const char* transitionPrefix =
    "xyz.openbmc_project.State.Chassis.Transition.";

class Chassis
{
  public:
    explicit Chassis(sdbus::IConnection& bus) :
        object_(sdbus::createObject(bus, objectPath))
    {
        // The callbacks hold this, and finishRegistration has to come after the last
        // registerProperty because it is what puts them on the bus.
        object_->registerProperty("CurrentPowerState")
            .onInterface(interface)
            .withGetter([this] { return current_; })
            .withSetter([this](const std::string& v) { setCurrent(v); });
        object_->registerProperty("RequestedPowerTransition")
            .onInterface(interface)
            .withGetter([this] { return requested_; })
            .withSetter([this](const std::string& v) { request(v); });
        object_->finishRegistration();
    }

  private:
    void setCurrent(const std::string& value)
    {
        std::printf("CurrentPowerState %s\n", value.c_str());
        std::fflush(stdout);
        // A repeated value is printed but not announced, so watchers get a signal only when the
        // state really changes.
        if (value != current_)
        {
            current_ = value;
            object_->emitPropertiesChangedSignal(interface,
                                                 {"CurrentPowerState"});
        }
    }

    void request(const std::string& value)
    {
        std::printf("RequestedPowerTransition %s\n", value.c_str());
        std::fflush(stdout);
        // Unlike the current state, this is announced even when unchanged. Text without the
        // transition prefix is kept too, but leaves the current state alone.
        requested_ = value;
        object_->emitPropertiesChangedSignal(interface,
                                             {"RequestedPowerTransition"});
        const std::string prefix = transitionPrefix;
        if (value.rfind(prefix, 0) == 0)
        {
            const std::string target = value.substr(prefix.size());
            // Only a target of exactly "Off" gives Off. Any other one gives On, so
            // Transition.Reboot ends at PowerState.On.
            setCurrent(statePrefix + (target == "Off" ? std::string("Off")
                                                      : std::string("On")));
        }
    }

    std::unique_ptr<sdbus::IObject> object_;
    std::string current_ = std::string(statePrefix) + "Off";
    std::string requested_ = std::string(transitionPrefix) + "Off";
};

} // namespace

int main()
{
    return serveStandin<Chassis>("chassis-standin", busName);
}
