// trustprobe's TCP test server on loopback: a client drives commands 0-13
// one frame per connection; malformed frames get a failure reply or a
// closed connection and never end the server.

#include "erot_board.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <thread>

namespace
{

using namespace erot_test;

using Bytes = std::vector<uint8_t>;

// A port of this process's own, so parallel runs do not meet.
uint16_t testPort()
{
    // Lies between 20000 and 39999: process 45123 gets 25123. The value is the same at every call,
    // so fixture and clients agree on it without sharing a variable.
    return static_cast<uint16_t>(20000 + getpid() % 20000);
}

// Returns a connected socket that the caller must close, or -1 if the connection fails.
int connectTo(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends the bytes (in pieces of at most `piece`), then reads the reply
// until the server closes: the 4-byte result, or nothing.
std::optional<int32_t> exchange(const Bytes& bytes, size_t piece = 1 << 16)
{
    const int fd = connectTo(testPort());
    if (fd < 0)
        return std::nullopt;
    for (size_t at = 0; at < bytes.size(); at += piece)
    {
        const size_t n = std::min(piece, bytes.size() - at);
        // MSG_NOSIGNAL turns a connection closed early into a failed check; a SIGPIPE would end
        // the whole test program.
        EXPECT_EQ(send(fd, bytes.data() + at, n, MSG_NOSIGNAL),
                  static_cast<ssize_t>(n));
        // Without the pause TCP could join the pieces into one segment.
        if (piece < bytes.size())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    shutdown(fd, SHUT_WR); // all sent: a short frame stays short
    Bytes reply;
    uint8_t buf[16];
    ssize_t n = 0;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        reply.insert(reply.end(), buf, buf + n);
    close(fd);
    // A failed connection also gives nullopt, so a test that expects no reply needs a second
    // exchange to show that the server is still there.
    if (reply.size() != 4)
        return std::nullopt;
    // The result is little-endian, unlike the frame length: ea ff ff ff is -22. The top byte is
    // widened as unsigned so that shifting it by 24 cannot overflow an int.
    return static_cast<int32_t>(reply[0] | reply[1] << 8 | reply[2] << 16 |
                                static_cast<uint32_t>(reply[3]) << 24);
}

// A frame: 2-byte big-endian length, then the command and its arguments.
Bytes frame(const Bytes& body)
{
    // A body of 582 bytes, 0x246, gets 02 46 in front. Bodies above 65535 bytes do not fit the two
    // length bytes.
    Bytes f{static_cast<uint8_t>(body.size() >> 8),
            static_cast<uint8_t>(body.size())};
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

// The stated header length is separate from the real one so that a case can make them disagree;
// the outer frame length stays true.
Bytes verifyFrame(uint8_t flag, const Bytes& header, size_t statedLength)
{
    Bytes body{1, flag, static_cast<uint8_t>(statedLength >> 8),
               static_cast<uint8_t>(statedLength)};
    body.insert(body.end(), header.begin(), header.end());
    return frame(body);
}

// "The test server listening on loopback."
class TestServer : public ErotBoard
{
  protected:
    void SetUp() override
    {
        ErotBoard::SetUp();
        server =
            std::make_unique<testing_board::Daemon>(std::vector<std::string>{
                trustprobePath(), "-s", "-p", std::to_string(testPort())});
        // A program start: a loaded machine may take seconds.
        ASSERT_TRUE(testing_board::eventually([] { return listening(); },
                                              std::chrono::seconds(120)))
            << server->output();
    }

    void TearDown() override
    {
        // The result is ignored because some tests have stopped the server already; exchange then
        // cannot connect and returns nullopt.
        exchange(frame({13}));
        server->waitExit();
    }

    // The socket table names the address it is bound to.
    static std::string boundAddress()
    {
        // Looks the port up in the kernel's table and not by connecting, because the server would
        // log such a connection as a client gone before its length.
        std::ifstream tcp("/proc/net/tcp");
        std::string line;
        char port[8];
        std::snprintf(port, sizeof port, ":%04X", testPort());
        while (std::getline(tcp, line))
        {
            std::istringstream in(line);
            std::string slot, local, remote, state;
            in >> slot >> local >> remote >> state;
            // State 0A is LISTEN. The local column is eight hex digits of address, a colon and the
            // port: for port 25123 it ends in :6223. The size test guards substr(8).
            if (state == "0A" && local.size() > 8 && local.substr(8) == port)
                return local.substr(0, 8);
        }
        return "";
    }

    static bool listening()
    {
        return !boundAddress().empty();
    }

    std::unique_ptr<testing_board::Daemon> server;
};

struct FrameCase
{
    const char* label;
    Bytes bytes;
    std::optional<int32_t> reply; // nullopt: the connection is closed
    std::vector<std::string> setup = {};
};

std::ostream& operator<<(std::ostream& os, const FrameCase& c)
{
    return os << c.label;
}

class ServerFrame :
    public TestServer,
    public ::testing::WithParamInterface<FrameCase>
{};

TEST_P(ServerFrame, GetsItsReplyAndTheServerGoesOn)
{
    for (const auto& s : GetParam().setup)
        erot(s);
    EXPECT_EQ(exchange(GetParam().bytes), GetParam().reply);
    // Command 9 needs no arguments and answers 0, so this second exchange shows that the frame
    // before it left the server running.
    EXPECT_EQ(exchange(frame({9})), 0) << "the server no longer serves";
}

const Bytes goodHeader = imageHeader(Bytes(64, 1));

// Complete frames that are too short for their command are answered with -EINVAL. Frames that
// never complete get no reply: length_beyond_the_bytes_sent announces 0x1000, 4096 bytes, and
// sends one. The replies 0x80 and 0x44 are the statuses forced by the setup of their rows.
INSTANTIATE_TEST_SUITE_P(
    Commands, ServerFrame,
    ::testing::Values(
        FrameCase{"active_flash", frame({0, 1}), 0},
        FrameCase{"active_flash_refused_side", frame({0, 2}), -EINVAL},
        FrameCase{"active_flash_not_pending",
                  frame({0, 1}),
                  -1,
                  {"reply 0x01 0 0 1 0"}},
        FrameCase{"image_verify", verifyFrame(1, goodHeader, 578), 0},
        FrameCase{"image_verify_rejected",
                  verifyFrame(0, goodHeader, 578),
                  0x80,
                  {"reply 0x02 0x80"}},
        FrameCase{"bpr", frame({2}), 0},
        FrameCase{"component_info", frame({3}), 0},
        FrameCase{"trace_log", frame({4}), 0},
        FrameCase{"debug_trace_log", frame({5}), 0},
        FrameCase{"debug_trace_log_error_status",
                  frame({5}),
                  0x44,
                  {"reply 0x31 0x44"}},
        FrameCase{"boot_success", frame({6}), 0},
        FrameCase{"system_reset_removed", frame({7}), -1},
        FrameCase{"watchdog_reset", frame({8}), 0},
        FrameCase{"persist_get", frame({9}), 0},
        FrameCase{"persist_set", frame({10}), 0},
        FrameCase{"certificate_chain_absent", frame({11}), 5},
        FrameCase{"no_reply_command", frame({12}), std::nullopt},
        FrameCase{"unknown_command", frame({20}), std::nullopt},
        // Frames too short for their command are not processed.
        FrameCase{"empty_frame", frame({}), -EINVAL},
        FrameCase{"active_flash_without_side", frame({0}), -EINVAL},
        FrameCase{"verify_without_length", frame({1, 0, 2}), -EINVAL},
        FrameCase{"verify_header_longer_than_frame",
                  verifyFrame(0, goodHeader, 600), -EINVAL},
        FrameCase{"verify_header_without_digest",
                  verifyFrame(0, Bytes(481, 0), 481), -EINVAL},
        FrameCase{"length_beyond_the_bytes_sent", Bytes{0x10, 0x00, 9},
                  std::nullopt},
        FrameCase{"only_half_a_length", Bytes{0x00}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.label); });

// A command 1 frame states the header length big-endian.
TEST_F(TestServer, ImageVerifySendsTheWholeHeader)
{
    // The two length bytes are written by hand below, so the header size is pinned first: 0x242 is
    // 578. Read in the wrong order they would be 0x4202, 16898.
    ASSERT_EQ(goodHeader.size(), 0x242u);
    Bytes body{1, 0, 0x02, 0x42};
    body.insert(body.end(), goodHeader.begin(), goodHeader.end());
    EXPECT_EQ(exchange(frame(body)), 0);
    EXPECT_NE(server->output().find("ahdr_size : 578"), std::string::npos);
}

TEST_F(TestServer, CommandsReachTheErot)
{
    EXPECT_EQ(exchange(frame({6})), 0);
    EXPECT_EQ(erotState("boot_successes"), "1");
    EXPECT_EQ(erotState("arb_commits"), "1"); // 0: apply anti-rollback
    EXPECT_EQ(exchange(frame({7})), -1);
    EXPECT_EQ(requestsOf(0x11), 0u);
    EXPECT_EQ(exchange(frame({8})), 0);
    EXPECT_EQ(erotState("reset_reason"), "6");
    // Read before command 10, since the new values are random and can only be tested for having
    // changed.
    const std::string before = erotState("persist");
    EXPECT_EQ(exchange(frame({10})), 0);
    EXPECT_NE(erotState("persist"), before);
    EXPECT_EQ(exchange(frame({0, 1})), 0);
    EXPECT_EQ(erotState("configured"), "1");
    EXPECT_EQ(erotState("update_on_reboot"), "1");
}

TEST_F(TestServer, FrameInSeveralSegmentsIsOneFrame)
{
    Bytes body{1, 0, 0x02, 0x42};
    body.insert(body.end(), goodHeader.begin(), goodHeader.end());
    // The 584 bytes go out as five pieces of 100 and one of 84. The single 0x02 request below
    // shows that they were put together before being handled.
    EXPECT_EQ(exchange(frame(body), 100), 0);
    EXPECT_EQ(requestsOf(0x02), 1u);
}

TEST_F(TestServer, StopEndsTheServer)
{
    EXPECT_EQ(exchange(frame({13})), 0);
    // Waiting first matters: until the process is gone its socket may still accept the connection
    // tried next.
    EXPECT_EQ(server->waitExit(), 0);
    EXPECT_EQ(connectTo(testPort()), -1);
    EXPECT_NE(server->output().find("destroy_context"), std::string::npos);
    EXPECT_NE(server->output().find("Listening on port"), std::string::npos);
}

TEST_F(TestServer, ListensOnLoopbackOnly)
{
    EXPECT_EQ(boundAddress(), "0100007F");
}

// A client that closes before its length is not a socket error; the server
// serves the next client.
TEST_F(TestServer, ClientGoneBeforeItsLengthIsEndOfInput)
{
    EXPECT_EQ(exchange({}), std::nullopt);
    EXPECT_EQ(exchange({0x00}), std::nullopt);
    EXPECT_EQ(exchange(frame({9})), 0);
    exchange(frame({13}));
    server->waitExit();
    const std::string out = server->output();
    const std::string eoi =
        "ERROR reading from socket: end of input before the frame length";
    const size_t first = out.find(eoi);
    ASSERT_NE(first, std::string::npos) << out;
    // Starting one past the first match demands a second message: one for no bytes, one for half a
    // length.
    EXPECT_NE(out.find(eoi, first + 1), std::string::npos) << out;
    // This is the text of EAGAIN: a closed peer must not be reported through errno.
    EXPECT_EQ(out.find("Resource temporarily unavailable"), std::string::npos)
        << out;
}

TEST_F(TestServer, UnknownCommandIsReported)
{
    exchange(frame({20}));
    exchange(frame({13}));
    server->waitExit();
    EXPECT_NE(server->output().find("unsupported Erot API"), std::string::npos);
}

} // namespace
