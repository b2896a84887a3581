// busdock on the simulated board: serving bus 15 against the eROT model
// (0x64, EID 0x94) through the real /dev/i2c-15, the slave queue and the
// controller reset file.

#include <unistd.h>

#include <board_test.hpp>
#include <control_client.hpp>
#include <process.hpp>
#include <time.hpp>

#include <filesystem>

#include <gtest/gtest.h>

namespace
{

using testing_board::busctl;
using testing_board::Daemon;

const std::string service = "xyz.openbmc_project.MCTP.SMBus15";
const std::string object = "/xyz/openbmc_project/mctp";
const std::string iface = "xyz.openbmc_project.MCTP.Endpoint";
const std::string slaveDir = "/sys/bus/i2c/devices/15-1057";
// 7F 00 00 7A 31 00 00 32: health status poll.
const std::vector<std::string> healthPoll = {"8",  "127", "0", "0", "122",
                                             "49", "0",   "0", "50"};
const std::string healthReply = "ay 11 127 0 0 122 49 0 0 50 0 0 0";

std::string erot(const std::string& request)
{
    return ubbsim::control("erot " + request);
}

unsigned resets()
{
    return static_cast<unsigned>(std::stoul(erot("resets")));
}

std::string sendRecv(unsigned timeoutMs, std::vector<std::string> message)
{
    std::vector<std::string> args{
        "call", service,        object,
        iface,  "MctpSendRecv", "yyqay",
        "100",  "148",          std::to_string(timeoutMs)};
    args.insert(args.end(), message.begin(), message.end());
    auto r = busctl(args);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return r.output.substr(0, r.output.find_last_not_of('\n') + 1);
}

std::string property(const std::string& name)
{
    auto r = busctl({"get-property", service, object, iface, name});
    return r.output.substr(0, r.output.find_last_not_of('\n') + 1);
}

// "Board up, busdock serving bus 15 at 0x57."
class ServingEndpoint : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        erot("silent 0");
        erot("fault clear");
        erot("packet-payload 64");
        erot("delay 0");
        erot("gap 0");
        ASSERT_TRUE(daemon.waitForName(service)) << daemon.output();
    }

    Daemon daemon{{testing_board::buildPath("busdock/busdock"), "-b", "15"}};
};

TEST_F(ServingEndpoint, ReplyOfSeveralPacketsIsReassembled)
{
    erot("packet-payload 4"); // 11 bytes: three packets
    erot("gap 200");          // well inside the 3 s reassembly time-out
    EXPECT_EQ(sendRecv(6000, healthPoll), healthReply);
}

// The MCTP time-outs are real time: a daemon whose board timings run 1000
// times faster still waits the caller's milliseconds for a slow reply, and
// reassembles packets that arrive well inside the 3 s.
TEST(FastBoardTimings, SlowHealthyReplyIsStillAnswered)
{
    erot("silent 0");
    erot("fault clear");
    erot("packet-payload 4");
    erot("delay 400");
    erot("gap 150");
    {
        Daemon fast({testing_board::buildPath("busdock/busdock"), "-b", "15"},
                    {"UBB_TIME_SCALE=0.001"});
        ASSERT_TRUE(fast.waitForName(service)) << fast.output();
        EXPECT_EQ(sendRecv(6000, healthPoll), healthReply) << fast.output();
    }
    erot("packet-payload 64");
    erot("delay 0");
    erot("gap 0");
}

TEST_F(ServingEndpoint, FourKibReplyComesBackWhole)
{
    // Simulator opcode 0xE0: bytes 8-9 ask for 4096 bytes of pattern.
    const auto out = sendRecv(
        6000, {"10", "127", "0", "0", "122", "49", "0", "0", "224", "0", "16"});
    EXPECT_EQ(out.rfind("ay 4105 127 0 0 122 49 0 0 224 0 0 1 2 3", 0), 0U)
        << out.substr(0, 80);
}

struct SpoiltReply
{
    const char* setup; // erot request
    bool resetsController;
};

class SpoiltReplies :
    public ServingEndpoint,
    public ::testing::WithParamInterface<SpoiltReply>
{};

TEST_P(SpoiltReplies, GiveAnEmptyReplyAndAControllerReset)
{
    erot("packet-payload 4");
    erot(GetParam().setup);
    const unsigned before = resets();
    EXPECT_EQ(sendRecv(1500, healthPoll), "ay 0");
    EXPECT_EQ(resets(), before + 1);
    // The endpoint serves the next request normally.
    erot("silent 0");
    EXPECT_EQ(sendRecv(6000, healthPoll), healthReply);
}

INSTANTIATE_TEST_SUITE_P(
    Erot, SpoiltReplies,
    ::testing::Values(SpoiltReply{"silent 1", true},
                      SpoiltReply{"fault bad-pec", true},
                      SpoiltReply{"fault truncated", true},
                      SpoiltReply{"fault out-of-order", true},
                      SpoiltReply{"fault lost-middle", true},
                      SpoiltReply{"delay 2500", true}));

TEST_F(ServingEndpoint, TimeoutZeroIsRefusedWithoutSending)
{
    const auto before = erot("stats");
    EXPECT_EQ(sendRecv(0, healthPoll), "ay 0");
    EXPECT_EQ(erot("stats"), before);
    EXPECT_NE(daemon.output().find("Timeout cannot be 0"), std::string::npos);
}

TEST_F(ServingEndpoint, BusOwnerAssignsTheEndpointId)
{
    EXPECT_EQ(property("Discovered"), "b false");
    erot("set-eid 0x1d");
    ASSERT_TRUE(testing_board::eventually(
        [] { return !erot("last-response").empty(); }));
    EXPECT_EQ(erot("last-response"), "00 00 01 00 00 1d 00");
    EXPECT_EQ(property("SatMCEid"), "y 29");
    EXPECT_EQ(property("BusOwnerAddress"), "y 100");
    EXPECT_EQ(property("BusOwnerEid"), "y 148");
    EXPECT_EQ(property("Discovered"), "b true");
    // On bus 15 the discovery state file is never used.
    EXPECT_FALSE(std::filesystem::exists("/var/lib/mctp_discovery_state"));
}

TEST_F(ServingEndpoint, UnmatchedMessageIsBroadcast)
{
    Daemon monitor({"stdbuf", "-oL", "dbus-monitor", "--system",
                    "type='signal',member='MctpReceivedSignal'"});
    common::time::sleepFor(std::chrono::milliseconds(300));
    erot("send 0 1 3 0x7f 0xaa 0xbb"); // a vendor request: not answered
    ASSERT_TRUE(testing_board::eventually([&] {
        return monitor.output().find("7f aa bb") != std::string::npos;
    })) << monitor.output();
    const auto out = monitor.output();
    // bus, source address, source EID, tag, tag owner, message
    for (const char* field :
         {"byte 15", "byte 100", "byte 148", "byte 3", "boolean true"})
    {
        EXPECT_NE(out.find(field), std::string::npos) << field;
    }
}

TEST_F(ServingEndpoint, SigtermRemovesTheSlaveDeviceAndExitsZero)
{
    ASSERT_TRUE(std::filesystem::exists(slaveDir));
    kill(daemon.pid(), SIGTERM);
    EXPECT_EQ(daemon.waitExit(), 0);
    EXPECT_FALSE(std::filesystem::exists(slaveDir));
    EXPECT_NE(daemon.output().find("MCTP SMBus endpoint service has exited"),
              std::string::npos);
}

TEST_F(ServingEndpoint, SecondInstanceFailsAndLeavesTheFirstServing)
{
    Daemon second({testing_board::buildPath("busdock/busdock"), "-b", "15"});
    EXPECT_NE(second.waitExit(), 0);
    EXPECT_NE(second.output().find("Failed to create I2C device"),
              std::string::npos)
        << second.output();
    EXPECT_TRUE(std::filesystem::exists(slaveDir));
    EXPECT_EQ(sendRecv(6000, healthPoll), healthReply);
}

// Killed before its clean-up (as a crash or SIGKILL ends it), busdock
// leaves its slave device registered; the restart its unit makes takes the
// device over and serves.
TEST_F(ServingEndpoint, RestartAfterSigkillServes)
{
    kill(daemon.pid(), SIGKILL);
    EXPECT_EQ(daemon.waitExit(), 128 + SIGKILL);
    ASSERT_TRUE(std::filesystem::exists(slaveDir));
    ASSERT_TRUE(testing_board::eventually(
        [] { return !testing_board::nameHasOwner(service); }));
    Daemon restarted({testing_board::buildPath("busdock/busdock"), "-b", "15"});
    ASSERT_TRUE(restarted.waitForName(service)) << restarted.output();
    EXPECT_NE(restarted.output().find("was left registered; taking it over"),
              std::string::npos)
        << restarted.output();
    EXPECT_EQ(sendRecv(6000, healthPoll), healthReply);
    kill(restarted.pid(), SIGTERM);
    EXPECT_EQ(restarted.waitExit(), 0);
    EXPECT_FALSE(std::filesystem::exists(slaveDir));
}

TEST_F(ServingEndpoint, NonRootCallersAreRefused)
{
    const auto before = erot("stats");
    std::vector<std::string> argv{
        "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
        "busctl",  "--timeout=5",   "call",          service,
        object,    iface,           "MctpSendRecv",  "yyqay",
        "100",     "148",           "6000"};
    argv.insert(argv.end(), healthPoll.begin(), healthPoll.end());
    const auto r = common::process::run(argv);
    EXPECT_NE(r.exitCode, 0) << r.output;
    EXPECT_EQ(erot("stats"), before);
}

} // namespace
