// The MCTP client calls against the endpoint stand-in on the private bus.

#include "board_test.hpp"
#include "platform/utils.hpp"

#include <fstream>

#include <gtest/gtest.h>

namespace
{

const std::string endpointName = "xyz.openbmc_project.MCTP.SMBus15";

// Returns what run() wrote to stdout. GoogleTest allows one stdout capture at a time, so calls to
// this must not be nested.
std::string captured(const std::function<void()>& run)
{
    ::testing::internal::CaptureStdout();
    run();
    return ::testing::internal::GetCapturedStdout();
}

// "Endpoint service up, answering one scripted request."
class EndpointUp : public ::testing::Test
{
  protected:
    static std::string script()
    {
        const std::string path = "/tmp/bootwright-mctp-script.json";
        // The unnamed stream is destroyed at the end of this statement, so the script is flushed
        // and closed before its path is handed on.
        std::ofstream(path)
            << R"([{"request": "7f 00 00 7a", "reply": "7f 00 00 7a 00"}])";
        return path;
    }

    // script() runs while this member is being initialised, so the file exists before the daemon
    // starts. GoogleTest builds a new fixture, and so a new daemon, for each test.
    testing_board::Daemon standin{
        {testing_board::buildPath("sim/services/mctp-standin"), "--script",
         script()}};

    void SetUp() override
    {
        ASSERT_TRUE(standin.waitForName(endpointName)) << standin.output();
    }
};

TEST_F(EndpointUp, ReplyIsAppendedAfterWhatTheVectorHeld)
{
    MctpEndpointClient client;
    std::vector<uint8_t> response{0xAA, 0xBB};
    std::string out = captured([&] {
        // The request has a trailing 0x01 beyond the four scripted bytes, yet the scripted reply
        // is still expected, added after AA BB.
        client.MctpSendRecv(0x52, 0x09, 500, {0x7F, 0x00, 0x00, 0x7A, 0x01},
                            response);
    });
    EXPECT_EQ(response,
              (std::vector<uint8_t>{0xAA, 0xBB, 0x7F, 0x00, 0x00, 0x7A, 0x00}));
    EXPECT_EQ(out, "");
}

TEST_F(EndpointUp, EmptyReplyLeavesTheVector)
{
    MctpEndpointClient client;
    std::vector<uint8_t> response{0xAA};
    std::string out = captured([&] {
        // 05 01 does not begin like the scripted request, so no reply bytes are expected and
        // nothing may be printed.
        client.MctpSendRecv(0x52, 0x09, 500, {0x05, 0x01}, response);
    });
    EXPECT_EQ(response, (std::vector<uint8_t>{0xAA}));
    EXPECT_EQ(out, "");
}

TEST_F(EndpointUp, SendsReturnTheReplyInteger)
{
    MctpEndpointClient client;
    EXPECT_EQ(client.MctpSendAddress(0x52, 0x09, 1, true, {0x7F, 0x00}), 0);
    EXPECT_EQ(client.MctpSendAddress(0x52, 0x09, 1, false, {}), 0);
    EXPECT_EQ(client.MctpSendBusOwner(2, true, {0x7F}), 0);
}

TEST(EndpointAbsent, EveryCallFailsAtTheSend)
{
    ASSERT_FALSE(testing_board::nameHasOwner(endpointName));
    MctpEndpointClient client;
    std::vector<uint8_t> response{0x01, 0x02};
    // Both results start at 0, the value a successful send returns, so the checks below fail
    // unless the calls overwrite them.
    int sent = 0;
    int owner = 0;
    std::string out = captured([&] {
        sent = client.MctpSendAddress(0x52, 0x09, 1, true, {0x7F});
        owner = client.MctpSendBusOwner(1, true, {0x7F});
        client.MctpSendRecv(0x52, 0x09, 100, {0x7F}, response);
    });
    // No owner of the name: the bus answers ServiceUnknown.
    EXPECT_EQ(sent, -EHOSTUNREACH);
    EXPECT_EQ(owner, -EHOSTUNREACH);
    EXPECT_EQ(response, (std::vector<uint8_t>{0x01, 0x02}));
    const std::string line =
        "] sd_bus_call error code: -" + std::to_string(EHOSTUNREACH) + "\n";
    // One line per failed call: two sends and one MctpSendRecv, which has no result to check here,
    // make 3.
    size_t count = 0;
    for (size_t at = out.find(line); at != std::string::npos;
         at = out.find(line, at + 1))
    {
        ++count;
    }
    EXPECT_EQ(count, 3U) << out;
}

} // namespace
