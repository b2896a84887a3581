// telemetry-standin: the platform's telemetry report manager as far as the
// system uses it.  AddReport on /xyz/openbmc_project/Telemetry/Reports adds
// a report object at .../Reports/<name> that holds the arguments as
// received and can be deleted through xyz.openbmc_project.Object.Delete; a
// deleted or never added report is unknown to the bus.
//
// Tests steer it through xyz.openbmc_project.Telemetry.StandinControl on
// /xyz/openbmc_project/Telemetry:
//   RejectAddReports(u n)   the next n AddReports fail (0xffffffff: all)
//   DenyDeletes(b)          Deletes fail with AccessDenied
//   ReplyNonString(u n)     the next n AddReports reply an int32 and add
//                           no report
//   Calls() -> a(ss)        every AddReport, and every Delete of a report
//                           that exists, in order: (member, report)
//   Reset()                 no reports, no faults, no calls

#include <poll.h>
#include <sdbus-c++/sdbus-c++.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace
{

constexpr const char* busName = "xyz.openbmc_project.Telemetry";
constexpr const char* reportsPath = "/xyz/openbmc_project/Telemetry/Reports";
constexpr const char* managerInterface =
    "xyz.openbmc_project.Telemetry.ReportManager";
constexpr const char* reportInterface = "xyz.openbmc_project.Telemetry.Report";
constexpr const char* deleteInterface = "xyz.openbmc_project.Object.Delete";
constexpr const char* controlInterface =
    "xyz.openbmc_project.Telemetry.StandinControl";
// Means reject without end: addReport does not count this value down, so the rejection lasts until
// Reset or another RejectAddReports changes it. A smaller value such as 2 is used up call by call.
constexpr uint32_t rejectAll = std::numeric_limits<uint32_t>::max();

using Metric =
    sdbus::Struct<sdbus::ObjectPath, std::string, std::string, std::string>;

// The fields stand in the order of the AddReport signature ssbbta(osss), and addReport reads them
// from the message in that order. A change to one of the three needs the same change in the
// others.
struct ReportArgs
{
    std::string name;
    std::string reportingType;
    bool emitsReadingsUpdate = false;
    bool logToMetricReportsCollection = false;
    uint64_t interval = 0;
    std::vector<Metric> metrics;
};

class ReportManager
{
  public:
    explicit ReportManager(sdbus::IConnection& bus) :
        bus_(bus), manager_(sdbus::createObject(bus, reportsPath)),
        control_(sdbus::createObject(bus, "/xyz/openbmc_project/Telemetry"))
    {
        // Registered with the raw MethodCall so that addReport builds and sends its own reply. The
        // typed registration used below takes the reply type from the handler's return type, which
        // would leave no way to answer an int32 where the signature promises a string.
        manager_->registerMethod(
            managerInterface, "AddReport", "ssbbta(osss)", "s",
            [this](sdbus::MethodCall call) { addReport(std::move(call)); });
        manager_->finishRegistration();

        control_->registerMethod("RejectAddReports")
            .onInterface(controlInterface)
            .implementedAs([this](uint32_t n) { rejectAdds_ = n; });
        control_->registerMethod("DenyDeletes")
            .onInterface(controlInterface)
            .implementedAs([this](bool deny) { denyDeletes_ = deny; });
        control_->registerMethod("ReplyNonString")
            .onInterface(controlInterface)
            .implementedAs([this](uint32_t n) { nonStringReplies_ = n; });
        control_->registerMethod("Calls")
            .onInterface(controlInterface)
            .implementedAs([this] { return calls_; });
        control_->registerMethod("Reset")
            .onInterface(controlInterface)
            .implementedAs([this] { reset(); });
        control_->finishRegistration();
    }

    // Reports deleted during the last dispatch go away only now: an object
    // cannot be destroyed from inside its own method handler.
    void dropDeleted()
    {
        // Erasing an entry destroys its bus object. A path queued twice does no harm, as erasing a
        // missing key does nothing. This has to run before the next request is handled: until the
        // entry is gone, addReport refuses a new report of the same name with FileExists.
        for (const auto& path : deleted_)
        {
            reports_.erase(path);
        }
        deleted_.clear();
    }

  private:
    void addReport(sdbus::MethodCall call)
    {
        ReportArgs a;
        call >> a.name >> a.reportingType >> a.emitsReadingsUpdate >>
            a.logToMetricReportsCollection >> a.interval >> a.metrics;
        // Recorded before the fault checks, so refused calls are listed too. The entry holds the
        // bare name, while remove records the full object path.
        calls_.emplace_back("AddReport", a.name);
        const std::string path = std::string(reportsPath) + "/" + a.name;
        // Comes before the duplicate check, so a rejected call uses up one count whatever its
        // name. After RejectAddReports(2) the count goes 2, 1, 0 and the third call gets through.
        if (rejectAdds_ > 0)
        {
            if (rejectAdds_ != rejectAll)
            {
                --rejectAdds_;
            }
            throw sdbus::Error("org.freedesktop.DBus.Error.Failed",
                               "report manager busy");
        }
        if (reports_.count(path) != 0)
        {
            throw sdbus::Error("org.freedesktop.DBus.Error.FileExists",
                               "report " + a.name + " exists");
        }
        auto reply = call.createReply();
        // Reached only after the rejection and duplicate checks, so calls refused there leave this
        // count as it is.
        if (nonStringReplies_ > 0)
        {
            --nonStringReplies_;
            reply << int32_t{0};
            reply.send();
            return;
        }
        try
        {
            // An sdbus::Error while the object is built or registered reaches the caller as
            // InvalidArgs. The erase below makes sure that no empty entry stays behind to block
            // the path.
            reports_[path] = makeReport(path, std::move(a));
        }
        catch (const sdbus::Error&)
        {
            reports_.erase(path);
            throw sdbus::Error("org.freedesktop.DBus.Error.InvalidArgs",
                               "invalid report name");
        }
        // Sent only after registration, so the caller can use the path as soon as it has the
        // reply.
        reply << path;
        reply.send();
    }

    std::unique_ptr<sdbus::IObject> makeReport(const std::string& path,
                                               ReportArgs a)
    {
        auto report = sdbus::createObject(bus_, path);
        // The getters share this one copy of the arguments, which lives as long as the handlers
        // that hold it.
        auto args = std::make_shared<ReportArgs>(std::move(a));
        // The path is captured by value because the handler outlives the string that addReport
        // passed in.
        report->registerMethod("Delete")
            .onInterface(deleteInterface)
            .implementedAs([this, path] { remove(path); });
        report->registerProperty("Name")
            .onInterface(reportInterface)
            .withGetter([args] { return args->name; });
        report->registerProperty("ReportingType")
            .onInterface(reportInterface)
            .withGetter([args] { return args->reportingType; });
        report->registerProperty("EmitsReadingsUpdate")
            .onInterface(reportInterface)
            .withGetter([args] { return args->emitsReadingsUpdate; });
        report->registerProperty("LogToMetricReportsCollection")
            .onInterface(reportInterface)
            .withGetter([args] { return args->logToMetricReportsCollection; });
        report->registerProperty("Interval")
            .onInterface(reportInterface)
            .withGetter([args] { return args->interval; });
        report->registerProperty("ReadingParameters")
            .onInterface(reportInterface)
            .withGetter([args] { return args->metrics; });
        report->finishRegistration();
        return report;
    }

    void remove(const std::string& path)
    {
        // Recorded before the denial, so a denied Delete is listed as well.
        calls_.emplace_back("Delete", path);
        if (denyDeletes_)
        {
            throw sdbus::Error("org.freedesktop.DBus.Error.AccessDenied",
                               "deleting reports is not allowed");
        }
        deleted_.push_back(path);
    }

    void reset()
    {
        // Queued like a single Delete, so the objects go away when main next calls dropDeleted,
        // not inside this call.
        for (const auto& [path, report] : reports_)
        {
            deleted_.push_back(path);
        }
        calls_.clear();
        rejectAdds_ = 0;
        denyDeletes_ = false;
        nonStringReplies_ = 0;
    }

    sdbus::IConnection& bus_;
    std::unique_ptr<sdbus::IObject> manager_;
    std::unique_ptr<sdbus::IObject> control_;
    // Keyed by the full object path, the same string that deleted_ holds.
    std::map<std::string, std::unique_ptr<sdbus::IObject>> reports_;
    std::vector<std::string> deleted_;
    std::vector<sdbus::Struct<std::string, std::string>> calls_;
    uint32_t rejectAdds_ = 0;
    bool denyDeletes_ = false;
    uint32_t nonStringReplies_ = 0;
};

// Turns the bus's deadline, an absolute CLOCK_MONOTONIC time in microseconds, into the relative
// milliseconds poll takes. The maximum value means no deadline and gives -1, an endless wait; a
// deadline already past gives 0.
int pollTimeoutMs(const sdbus::IConnection::PollData& data)
{
    if (data.timeout_usec == std::numeric_limits<uint64_t>::max())
    {
        return -1;
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t nowUs = static_cast<uint64_t>(now.tv_sec) * 1000000 +
                           static_cast<uint64_t>(now.tv_nsec) / 1000;
    // Rounded up so that poll does not wake before the deadline and spin: 1500 us left gives (1500
    // + 999) / 1000 = 2 ms, where rounding down would give 1.
    return data.timeout_usec <= nowUs
               ? 0
               : static_cast<int>((data.timeout_usec - nowUs + 999) / 1000);
}

} // namespace

int main()
{
    try
    {
        auto bus = sdbus::createSystemBusConnection();
        auto root = sdbus::createObject(*bus, "/");
        root->addObjectManager();
        ReportManager manager(*bus);
        bus->requestName(busName);
        while (true)
        {
            // Drained until nothing is left before polling, because the bus may already have read
            // messages into its own queue, and poll on the socket would not report those.
            while (bus->processPendingRequest())
            {
                manager.dropDeleted();
            }
            manager.dropDeleted();
            // Asked for anew in each round, since the events and the deadline change with the
            // state of the bus.
            const auto data = bus->getEventLoopPollData();
            pollfd fd{data.fd, data.events, 0};
            if (::poll(&fd, 1, pollTimeoutMs(data)) < 0 && errno != EINTR)
            {
                return 1;
            }
        }
    }
    catch (const sdbus::Error& e)
    {
        std::fprintf(stderr, "telemetry-standin: %s\n", e.what());
        return 1;
    }
}
