// software-updater-standin: the software updater's update status as the
// retimer monitor follows it: /xyz/openbmc_project/software with
// RetimerUpdateOnGoing (b) of xyz.openbmc_project.Software.UpdateStatus,
// false at start, writable (root, by the bus policy); each change is
// announced by PropertiesChanged.

#include "standin_main.hpp"

namespace
{

constexpr const char* interface = "xyz.openbmc_project.Software.UpdateStatus";

class Updater
{
  public:
    explicit Updater(sdbus::IConnection& bus) :
        object_(sdbus::createObject(bus, "/xyz/openbmc_project/software"))
    {
        object_->registerProperty("RetimerUpdateOnGoing")
            .onInterface(interface)
            .withGetter([this] { return ongoing_; })
            .withSetter([this](const bool& value) {
                ongoing_ = value;
                object_->emitPropertiesChangedSignal(interface,
                                                     {"RetimerUpdateOnGoing"});
            });
        object_->finishRegistration();
    }

  private:
    std::unique_ptr<sdbus::IObject> object_;
    bool ongoing_ = false;
};

} // namespace

int main()
{
    return serveStandin<Updater>("software-updater-standin",
                                 "xyz.openbmc_project.Software.BMC.Updater");
}
