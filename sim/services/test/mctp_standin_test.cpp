// The busdock stand-in answers from its script, over the private bus.

#include "board_test.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace
{

constexpr const char* service = "xyz.openbmc_project.MCTP.SMBus15";

// Each test gets a daemon of its own with a fresh two-entry script. SetUp waits for the bus name,
// so the first call cannot come before the service is there.
class ScriptedEndpoint : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // A writable array, because mkdtemp replaces the X characters in place.
        char dir[] = "/tmp/mctp-standin.XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(dir));
        script_ = std::string(dir) + "/script.json";
        // The temporary stream closes at the end of this statement, so the script is complete on
        // disk before the daemon starts.
        std::ofstream(script_)
            << R"([{"request": "7f 00 00 7a", "reply": "7f 00 00 7a 00"},
                  {"request": "01", "reply": "02 03"}])";
        daemon_ =
            std::make_unique<testing_board::Daemon>(std::vector<std::string>{
                testing_board::buildPath("sim/services/mctp-standin"),
                "--script", script_});
        ASSERT_TRUE(daemon_->waitForName(service)) << daemon_->output();
    }

    static testing_board::BusctlResult call(
        const std::vector<std::string>& args)
    {
        std::vector<std::string> argv{"call", service,
                                      "/xyz/openbmc_project/mctp",
                                      "xyz.openbmc_project.MCTP.Endpoint"};
        argv.insert(argv.end(), args.begin(), args.end());
        return testing_board::busctl(argv);
    }

    std::string script_;
    std::unique_ptr<testing_board::Daemon> daemon_;
};

TEST_F(ScriptedEndpoint, RepliesByRequestPrefix)
{
    // The first case sends 09 after the scripted 7f 00 00 7a and still gets that entry's reply,
    // with 7f printed as 127 and 7a as 122. The third is shorter than the scripted request, so it
    // matches nothing and the reply is empty, as for an empty payload.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"7f", "00", "00", "7a", "09"}, "ay 5 127 0 0 122 0\n"},
        {{"01"}, "ay 2 2 3\n"},
        {{"7f", "00"}, "ay 0\n"},
        {{}, "ay 0\n"},
    };
    for (const auto& [payload, reply] : cases)
    {
        // The last fixed argument is the element count that busctl expects before the bytes of an
        // array.
        std::vector<std::string> args{"MctpSendRecv",
                                      "yyqay",
                                      "8",
                                      "1",
                                      "100",
                                      std::to_string(payload.size())};
        for (const auto& byte : payload)
        {
            args.push_back(std::to_string(std::stoul(byte, nullptr, 16)));
        }
        auto r = call(args);
        EXPECT_EQ(0, r.exitCode) << r.output;
        EXPECT_EQ(reply, r.output);
    }
}

TEST_F(ScriptedEndpoint, SendMethodsReplyZero)
{
    auto a =
        call({"MctpSendAddress", "yyybay", "8", "1", "2", "true", "1", "5"});
    EXPECT_EQ("i 0\n", a.output);
    // The final 0 is the element count of an empty payload.
    auto b = call({"MctpSendBusOwner", "ybay", "8", "true", "0"});
    EXPECT_EQ("i 0\n", b.output);
    // Shows that the arguments arrived in order: true is logged as 1 and the payload byte 5 as
    // [05].
    EXPECT_NE(std::string::npos,
              daemon_->output().find("MctpSendAddress 8 1 2 1 [05]"));
}

} // namespace
