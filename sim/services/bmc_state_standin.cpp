// bmc-state-standin: the BMC state manager as far as the system uses it:
// /xyz/openbmc_project/state/bmc0 with RequestedBMCTransition (s) of
// xyz.openbmc_project.State.BMC, writable.  It reboots nothing: every write
// is printed (with its number) and counted.

#include "standin_main.hpp"

#include <cstdio>
#include <string>

namespace
{

class BmcState
{
  public:
    explicit BmcState(sdbus::IConnection& bus) :
        object_(sdbus::createObject(bus, "/xyz/openbmc_project/state/bmc0"))
    {
        object_->registerProperty("RequestedBMCTransition")
            .onInterface("xyz.openbmc_project.State.BMC")
            .withGetter([this] { return transition_; })
            .withSetter([this](const std::string& value) {
                transition_ = value;
                std::printf("RequestedBMCTransition write %u: %s\n", ++writes_,
                            value.c_str());
                std::fflush(stdout);
            });
        object_->finishRegistration();
    }

  private:
    std::unique_ptr<sdbus::IObject> object_;
    std::string transition_ = "xyz.openbmc_project.State.BMC.Transition.None";
    unsigned writes_ = 0;
};

} // namespace

int main()
{
    return serveStandin<BmcState>("bmc-state-standin",
                                  "xyz.openbmc_project.State.BMC");
}
