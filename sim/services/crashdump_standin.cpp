// crashdump-standin: the crash-dump service as the retimer monitor reads
// it: /com/zalvo/crashdump/Boot with xyz.openbmc_project.Boot.AllBootSuccess
//   BootHealthy (b)    true until written otherwise
//   LastUnhealthy (x)  whole seconds of CLOCK_MONOTONIC, 0 at start
//   MarkUnhealthy()    sets LastUnhealthy to now
//   FailReads(s, u)    fails the next N reads of the named property
// Both properties are writable (the bus policy keeps that to root); each
// change is announced.

#include "standin_main.hpp"

#include <ctime>
#include <map>
#include <string>

namespace
{

constexpr const char* interface = "xyz.openbmc_project.Boot.AllBootSuccess";

int64_t monotonicSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

class CrashDump
{
  public:
    explicit CrashDump(sdbus::IConnection& bus) :
        object_(sdbus::createObject(bus, "/com/zalvo/crashdump/Boot"))
    {
        object_->registerProperty("BootHealthy")
            .onInterface(interface)
            .withGetter([this] {
                failIfAsked("BootHealthy");
                return healthy_;
            })
            .withSetter([this](const bool& value) {
                healthy_ = value;
                object_->emitPropertiesChangedSignal(interface,
                                                     {"BootHealthy"});
            });
        object_->registerProperty("LastUnhealthy")
            .onInterface(interface)
            .withGetter([this] {
                failIfAsked("LastUnhealthy");
                return lastUnhealthy_;
            })
            .withSetter([this](const int64_t& value) { setLast(value); });
        object_->registerMethod("MarkUnhealthy")
            .onInterface(interface)
            .implementedAs([this] { setLast(monotonicSeconds()); });
        object_->registerMethod("FailReads")
            .onInterface(interface)
            .withInputParamNames("property", "count")
            .implementedAs(
                [this](const std::string& property, const uint32_t& count) {
                    failures_[property] = count;
                });
        object_->finishRegistration();
    }

  private:
    void failIfAsked(const std::string& property)
    {
        auto it = failures_.find(property);
        if (it != failures_.end() && it->second > 0)
        {
            --it->second;
            throw sdbus::Error("xyz.openbmc_project.Common.Error.Unavailable",
                               "read failure asked for by a test");
        }
    }
    void setLast(int64_t value)
    {
        lastUnhealthy_ = value;
        object_->emitPropertiesChangedSignal(interface, {"LastUnhealthy"});
    }

    std::unique_ptr<sdbus::IObject> object_;
    bool healthy_ = true;
    int64_t lastUnhealthy_ = 0;
    std::map<std::string, uint32_t> failures_;
};

} // namespace

int main()
{
    return serveStandin<CrashDump>("crashdump-standin", "com.zalvo.crashdump");
}
