// software-updater-standin: the software updater's update status as the
// retimer monitor and the SMC flash copy use it: /xyz/openbmc_project/software
// with RetimerUpdateOnGoing (b) and SMCUpdateOnGoing (b) of
// xyz.openbmc_project.Software.UpdateStatus, false at start, writable
// (root, by the bus policy); each change is announced by
// PropertiesChanged.  Every value written to SMCUpdateOnGoing is kept, in
// order, in SMCUpdateOnGoingSets (ab) of the stand-in's own
// xyz.openbmc_project.Standin.UpdateStatusRecord, for tests.

#include "standin_main.hpp"

namespace
{

constexpr const char* interface = "xyz.openbmc_project.Software.UpdateStatus";
constexpr const char* recordInterface =
    "xyz.openbmc_project.Standin.UpdateStatusRecord";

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
        object_->registerProperty("SMCUpdateOnGoing")
            .onInterface(interface)
            .withGetter([this] { return smcOngoing_; })
            .withSetter([this](const bool& value) {
                smcOngoing_ = value;
                smcSets_.push_back(value);
                object_->emitPropertiesChangedSignal(interface,
                                                     {"SMCUpdateOnGoing"});
            });
        object_->registerProperty("SMCUpdateOnGoingSets")
            .onInterface(recordInterface)
            .withGetter([this] { return smcSets_; });
        object_->finishRegistration();
    }

  private:
    std::unique_ptr<sdbus::IObject> object_;
    bool ongoing_ = false;
    bool smcOngoing_ = false;
    std::vector<bool> smcSets_;
};

} // namespace

int main()
{
    return serveStandin<Updater>("software-updater-standin",
                                 "xyz.openbmc_project.Software.BMC.Updater");
}
