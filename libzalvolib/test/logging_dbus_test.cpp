// Entries handed to the platform's logging and IPMI SEL services.  The
// services are stand-ins served from this test on the environment's bus.

#include "zalvolib.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <mutex>
#include <utility>

#include <gtest/gtest.h>

namespace
{

using Dictionary = std::vector<std::pair<std::string, std::string>>;

struct CreateCall
{
    std::string message;
    std::string severity;
    // Pairs in a vector keep the order and any repeated key, which a map would hide from the
    // comparison.
    Dictionary data; // in the order sent
};

struct SelAddCall
{
    std::string message;
    std::string sensorPath;
    std::vector<uint8_t> eventData;
    bool assert = false;
    uint16_t generatorId = 0;
};

// The platform's logging and IPMI SEL services, answering every call with
// success, or with an error when refuse is set.
class LoggingServices
{
  public:
    // Both objects are registered before the event loop starts, so no call is handled while one of
    // them is still missing.
    explicit LoggingServices(bool refuse) :
        refuse_(refuse), conn_(sdbus::createSystemBusConnection())
    {
        conn_->requestName("xyz.openbmc_project.Logging");
        conn_->requestName("xyz.openbmc_project.Logging.IPMI");
        logging_ = sdbus::createObject(*conn_, "/xyz/openbmc_project/logging");
        // The signature stands for two strings and a dictionary of strings. The empty one after it
        // means that the reply carries no value.
        logging_->registerMethod(
            "xyz.openbmc_project.Logging.Create", "Create", "ssa{ss}", "",
            [this](sdbus::MethodCall call) { onCreate(std::move(call)); });
        logging_->finishRegistration();
        sel_ = sdbus::createObject(*conn_, "/xyz/openbmc_project/Logging/IPMI");
        sel_->registerMethod(
            "xyz.openbmc_project.Logging.IPMI", "IpmiSelAdd", "ssaybq", "q",
            [this](sdbus::MethodCall call) { onSelAdd(std::move(call)); });
        sel_->finishRegistration();
        // The loop runs on its own thread. The library's blocking calls need that, since the test
        // thread cannot answer while it waits.
        conn_->enterEventLoopAsync();
    }
    ~LoggingServices()
    {
        // The handlers use the mutex and the lists, so the loop has to end before those members
        // are destroyed.
        conn_->leaveEventLoop();
    }

    // Returns a copy made under the lock, so a test can look at it while the loop thread may still
    // add calls.
    std::vector<CreateCall> creates()
    {
        std::lock_guard lock(mutex_);
        return creates_;
    }
    std::vector<SelAddCall> selAdds()
    {
        std::lock_guard lock(mutex_);
        return selAdds_;
    }

  private:
    void onCreate(sdbus::MethodCall call)
    {
        CreateCall c;
        call >> c.message >> c.severity;
        call.enterContainer("{ss}");
        // enterDictEntry gives false after the last pair, which ends the loop.
        while (call.enterDictEntry("ss"))
        {
            std::string key, value;
            call >> key >> value;
            c.data.emplace_back(key, value);
            call.exitDictEntry();
        }
        // Reaching the end of the dictionary leaves the message in an end state. It is cleared so
        // that the container can be closed.
        call.clearFlags();
        call.exitContainer();
        {
            // The call is stored before the reply is sent, so it is already in the list when the
            // caller's blocking call returns. That holds for refused calls too.
            std::lock_guard lock(mutex_);
            creates_.push_back(std::move(c));
        }
        reply(call, [](auto&) {});
    }

    void onSelAdd(sdbus::MethodCall call)
    {
        SelAddCall c;
        // The values must be read in the order of the signature "ssaybq".
        call >> c.message >> c.sensorPath >> c.eventData >> c.assert >>
            c.generatorId;
        {
            std::lock_guard lock(mutex_);
            selAdds_.push_back(std::move(c));
        }
        // The value must be exactly uint16_t to match the declared return type "q"; a plain int
        // would be sent as another type.
        reply(call, [](auto& r) { r << uint16_t{7}; });
    }

    // Answers either with the error or with a normal reply, into which fill puts the return
    // values. A refused call never runs fill.
    template <typename Fill>
    void reply(sdbus::MethodCall& call, Fill fill)
    {
        if (refuse_)
        {
            call.createErrorReply(
                    sdbus::Error("xyz.openbmc_project.Common.Error."
                                 "InternalFailure",
                                 "stand-in refuses"))
                .send();
            return;
        }
        auto r = call.createReply();
        fill(r);
        r.send();
    }

    bool refuse_;
    // Declared before the two objects, so it is destroyed after them; they are registered on this
    // connection.
    std::unique_ptr<sdbus::IConnection> conn_;
    std::unique_ptr<sdbus::IObject> logging_;
    std::unique_ptr<sdbus::IObject> sel_;
    std::mutex mutex_;
    std::vector<CreateCall> creates_;
    std::vector<SelAddCall> selAdds_;
};

const std::string createFailed =
    "failed to make a d-bus call add log fail. ERROR= ";
const std::string selFailed =
    "failed to make a d-bus call sel-logger add log fail. ERROR= ";

// Runs first: nothing serves the logging names yet.
TEST(LoggingServiceAbsent, CallsFailWithTheBusError)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(ZALVOLIB_AddNVLogEntryByLoggingDbus("m", "X", "", "", ""), 3);
    EXPECT_EQ(ZALVOLIB_AddLogEntryBySELDbus(), 3);
    const std::string err = testing::internal::GetCapturedStderr();
    // Each failed call prints one line, so the first newline separates the Create error from the
    // SEL error.
    const auto split = err.find('\n');
    ASSERT_NE(split, std::string::npos) << err;
    const std::string first = err.substr(0, split);
    const std::string second = err.substr(split + 1);
    EXPECT_TRUE(first.starts_with(createFailed)) << first;
    // This is the bus daemon's own answer when no one owns the requested name.
    EXPECT_NE(first.find("org.freedesktop.DBus.Error.ServiceUnknown"),
              std::string::npos)
        << first;
    EXPECT_TRUE(second.starts_with(selFailed)) << second;
}

TEST(LoggingService, CreateReceivesTheRedfishFields)
{
    LoggingServices services(false);
    sd_bus* bus = DBusHandler::getBus();
    ASSERT_NE(bus, nullptr);
    EXPECT_EQ(ZALVOLIB_AddNVLogEntryByLoggingDbus("SMC boot ready.", "SMCBoot",
                                                  "", "", ""),
              0);
    EXPECT_EQ(ZALVOLIB_AddNVLogEntryByLoggingDbus("m2", "ResourceEvent.1.2.1.X",
                                                  "a,b", "/o", "/f"),
              0);
    // The same pointer after two calls shows that the connection is reused and not opened for each
    // entry.
    EXPECT_EQ(DBusHandler::getBus(), bus) << "connection is made once";
    const auto calls = services.creates();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].message, "SMC boot ready.");
    // The caller passes no level; the severity sent is this one for both entries.
    EXPECT_EQ(calls[0].severity,
              "xyz.openbmc_project.Logging.Entry.Level.Error");
    // The comparison covers the order of the pairs as well. Empty arguments are sent as empty
    // values, and the id without a dot gets its prefix.
    EXPECT_EQ(calls[0].data,
              (Dictionary{{"REDFISH_NV_MESSAGE_ID", "OpenBMC.0.2.0.SMCBoot"},
                          {"REDFISH_MESSAGE_ARGS", ""},
                          {"REDFISH_ORIGIN_CONDITION", ""},
                          {"REDFISH_FILEPATH", ""}}));
    EXPECT_EQ(calls[1].data,
              (Dictionary{{"REDFISH_NV_MESSAGE_ID", "ResourceEvent.1.2.1.X"},
                          {"REDFISH_MESSAGE_ARGS", "a,b"},
                          {"REDFISH_ORIGIN_CONDITION", "/o"},
                          {"REDFISH_FILEPATH", "/f"}}));
}

// The services are running here, so an empty list shows that the refusal happened before anything
// was sent.
TEST(LoggingService, RefusalSendsNothing)
{
    LoggingServices services(false);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ZALVOLIB_AddNVLogEntryByLoggingDbus("", "X", "", "", ""), 1);
    EXPECT_EQ(ZALVOLIB_AddNVLogEntryByLoggingDbus("m", "", "", "", ""), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Add NVLog fail. Too few parameters.\n"
              "Add NVLog fail. Too few parameters.\n");
    EXPECT_TRUE(services.creates().empty());
}

TEST(LoggingService, TextThatIsNotUtf8CannotBeSent)
{
    LoggingServices services(false);
    testing::internal::CaptureStderr();
    // D-Bus strings must be valid UTF-8, and the byte 0xFF never occurs in it. The call fails with
    // 3 before the service sees anything.
    EXPECT_EQ(
        ZALVOLIB_AddNVLogEntryByLoggingDbus("bad \xFF text", "X", "", "", ""),
        3);
    EXPECT_TRUE(
        testing::internal::GetCapturedStderr().starts_with(createFailed));
    EXPECT_TRUE(services.creates().empty());
}

TEST(SelService, IpmiSelAddReceivesTheFixedEntry)
{
    LoggingServices services(false);
    // The function takes no arguments, so every value checked below is set inside the library.
    EXPECT_EQ(ZALVOLIB_AddLogEntryBySELDbus(), 0);
    const auto calls = services.selAdds();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].message, "[phsophor-sel-logger] Add SEL Entry");
    EXPECT_EQ(calls[0].sensorPath, "/xyz/openbmc_project/test");
    EXPECT_EQ(calls[0].eventData, (std::vector<uint8_t>{0x00, 0x01, 0x00}));
    EXPECT_TRUE(calls[0].assert);
    EXPECT_EQ(calls[0].generatorId, 0x0021);
}

// The blocking call turns the service's error answer into a failed call:
// result 3 with the service's error after the fixed text.
TEST(ErrorAnswer, IsAFailedCall)
{
    LoggingServices services(true);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ZALVOLIB_AddNVLogEntryByLoggingDbus("m", "X", "", "", ""), 3);
    EXPECT_EQ(ZALVOLIB_AddLogEntryBySELDbus(), 3);
    const std::string err = testing::internal::GetCapturedStderr();
    // The text after each prefix gives the failed sd-bus function, then the error name and the
    // message that reply() sent.
    EXPECT_EQ(err, createFailed +
                       "sd_bus_call: xyz.openbmc_project.Common.Error."
                       "InternalFailure: stand-in refuses\n" +
                       selFailed +
                       "sd_bus_call: xyz.openbmc_project.Common.Error."
                       "InternalFailure: stand-in refuses\n");
    // The service recorded the call although it refused it. A count of one also shows that the
    // library did not try again.
    EXPECT_EQ(services.creates().size(), 1u);
}

} // namespace
