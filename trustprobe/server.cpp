/*
 * Listens on an IPv4 address and serves one client at a time, with one command for each
 * connection. A frame is a two-byte big-endian length and then that many bytes, the first of which
 * picks the command while the rest are its arguments. serveOne reads the frame, processFrame
 * carries it out against the eROT and prints as it goes, and sendReply returns a four-byte value
 * unless the command is one without a reply. The context holds both sockets and the stop flag,
 * which the loop tests after each connection.
 */
#include "server.hpp"

#include "erotlib.hpp"
#include "owned.hpp"
#include "printout.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace trustprobe
{
namespace
{

// Negative, so a client cannot mistake it for an eROT status, which arrives as 1 to 255.
constexpr int32_t badFrame = -EINVAL; // a frame too short for its command
constexpr size_t ahdrDigestAt = 434;
constexpr size_t ahdrDigestEnd = 482;

using erot::Owned;

// Marks the value as one to send. Commands that stay silent return {false, 0} instead.
FrameResult reply(int32_t v)
{
    return {true, v};
}

// Result, else the eROT's status, else 0.
int32_t outcome(int r, uint8_t status)
{
    if (r != 0)
        std::printf("MCTP Error %d\n", r);
    else if (status != 0)
        std::printf("Status Error 0x%02x \n", status);
    // The transport result wins. With r = 0 and status 5 the client gets 5, so unlike in the
    // command-line tests the status itself reaches the caller.
    return r != 0 ? r : status;
}

FrameResult activeFlash(std::span<const uint8_t> f)
{
    if (f.size() < 2)
        return reply(badFrame);
    std::printf("Executing: erot_active_flash_test \n");
    std::printf("ErotSelectActiveFlash:\n");
    uint8_t status = 0;
    int r = ErotSelectActiveFlash(f[1], 1, &status);
    if (r != 0 || status != 0)
    {
        if (r != 0)
            std::printf("ErotSelectActiveFlash MCTP Error %d \n", r);
        else
            std::printf("ErotSelectActiveFlash eROT Error 0x%02x \n", status);
        return reply(r != 0 ? r : status);
    }
    std::printf("ErotActiveFlashConfigRead:\n");
    int inUse = 0, configured = 0;
    uint8_t update = 0;
    r = ErotActiveFlashConfigRead(&inUse, &configured, &update, &status);
    if (r != 0 || status != 0)
    {
        if (r != 0)
            std::printf("ErotActiveFlashConfigRead MCTP Error %d \n", r);
        else
            std::printf("ErotActiveFlashConfigRead eROT Error %02x \n", status);
        return reply(r != 0 ? r : status);
    }
    printActiveConfig(inUse, configured, update);
    // The select call passed 1 as its second argument, so the update flag must read back as
    // non-zero: update 1 replies 0 and update 0 replies -1. The side is printed but not compared.
    return reply(update ? 0 : -1);
}

// The frame holds the command at byte 0, the update-flow switch at byte 1, a big-endian header
// length at bytes 2 and 3, and the header from byte 4 on.
FrameResult imageVerify(std::span<const uint8_t> f)
{
    if (f.size() < 4)
        return reply(badFrame);
    const size_t length = f[2] << 8 | f[3];
    // The first test keeps the digest inside the header, so 0x01 0xE2, which is 482, is the
    // smallest length taken. The second keeps the header inside the frame; its subtraction cannot
    // wrap because at least 4 bytes are known to be there. Bytes after the header are ignored.
    if (length < ahdrDigestEnd || f.size() - 4 < length)
        return reply(badFrame);
    const uint8_t* header = f.data() + 4;
    std::printf("ahdr_size : %ld\n", static_cast<long>(length));
    std::printf("Executing: imageverify test \n");
    uint8_t status = 0;
    const int r = ErotImageVerify(
        f[1] ? FLAG_UPDATE_FLOW : 0,
        static_cast<uint16_t>(header[10] | header[11] << 8),
        header + ahdrDigestAt, static_cast<uint16_t>(length), header, &status);
    return reply(outcome(r, status));
}

FrameResult bpr()
{
    std::printf("Executing: BPR test \n");
    uint32_t count = 0;
    BPREntry* raw = nullptr;
    uint8_t status = 0;
    const int r = ErotBPRRead(&count, &raw, &status);
    Owned<BPREntry> entries(raw);
    if (r == 0 && status == 0)
        printBpr(entries.get(), count);
    return reply(outcome(r, status));
}

FrameResult componentInfo()
{
    std::printf("Executing: Get Component Info test \n");
    uint32_t count = 0;
    ComponentInfoEntry* raw = nullptr;
    uint8_t status = 0;
    const int r = ErotGetComponentInfoV2(&count, &raw, &status);
    Owned<ComponentInfoEntry> entries(raw);
    if (r == 0 && status == 0)
        printComponents(entries.get(), count, 2, ComponentStyle::compact);
    return reply(outcome(r, status));
}

FrameResult traceLog(uint8_t opcode, const char* line, bool severity)
{
    std::printf("%s\n", line);
    uint32_t count = 0;
    TraceLogEntry* raw = nullptr;
    uint8_t overflow = 0, status = 0;
    const int r = ErotReadTraceLog(opcode, &count, &raw, &overflow, &status);
    Owned<TraceLogEntry> entries(raw);
    if (r == 0 && status == 0)
        printTraceLog(entries.get(), count, overflow, severity);
    return reply(outcome(r, status));
}

// Serves commands whose only argument is the status pointer. Those that need a fixed value as well
// get a small wrapper with this signature.
FrameResult simple(const char* line, int (*call)(uint8_t*))
{
    std::printf("%s\n", line);
    uint8_t status = 0;
    const int r = call(&status);
    return reply(outcome(r, status));
}

FrameResult persistGet()
{
    std::printf("Executing: SMC Persist Get test \n");
    SMCPersistRecord record{};
    uint16_t length = 0;
    uint8_t status = 0;
    const int r = ErotSMCPersistGet(&record, sizeof record, &length, &status);
    if (r == 0 && status == 0)
        printPersist(record.bytes, sizeof record.bytes);
    return reply(outcome(r, status));
}

FrameResult persistSet()
{
    std::printf("Executing: SMC Persist Set test \n");
    SMCPersistRecord record{};
    const ssize_t got = getrandom(record.bytes, sizeof record.bytes, 0);
    if (got != static_cast<ssize_t>(sizeof record.bytes))
    {
        const unsigned n = got < 0 ? 0 : static_cast<unsigned>(got);
        std::printf("getrandom failed %u\n", n);
        return reply(static_cast<int32_t>(n));
    }
    std::printf("Setting to random values:\n");
    printPersist(record.bytes, sizeof record.bytes);
    uint8_t status = 0;
    const int r = ErotSMCPersistSet(&record, sizeof record, &status);
    if (r == 0 && status == 0)
        std::printf("Done\n");
    return reply(outcome(r, status));
}

FrameResult certificateChain()
{
    std::printf("Executing: Get Certificate Chain test \n");
    CertificateChain* raw = nullptr;
    uint8_t status = 0;
    const int r = ErotGetCertificateChain(&raw, &status);
    Owned<CertificateChain> chain(raw);
    if (r == 0 && status == 0)
        printChain(*chain);
    return reply(outcome(r, status));
}

int bootSuccessApplyArb(uint8_t* status)
{
    return ErotSignalBootSuccess(0, status);
}

// Type 1 is the one that the wdtreset test sends.
int watchdogReset(uint8_t* status)
{
    return ErotSystemReset(1, status);
}

// Kept apart because errno means something only after a failed read; after an early close it would
// hold an older value.
enum class ReadEnd
{
    complete,
    endOfInput, // the peer closed first
    error,      // errno tells why
};

// Reads exactly n bytes.
ReadEnd readAll(int fd, uint8_t* buf, size_t n)
{
    size_t got = 0;
    while (got < n)
    {
        const ssize_t r = read(fd, buf + got, n - got);
        // A signal that arrives before any data is no failure, so the read is simply repeated from
        // the same place.
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return ReadEnd::error;
        if (r == 0)
            return ReadEnd::endOfInput;
        got += static_cast<size_t>(r);
    }
    return ReadEnd::complete;
}

void sendReply(int fd, int32_t value)
{
    // The bytes are cut out by shifts, lowest first, so the order does not depend on the host: -1
    // is sent as FF FF FF FF and 5 as 05 00 00 00.
    const auto v = static_cast<uint32_t>(value);
    const uint8_t bytes[4] = {
        static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
        static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
    size_t sent = 0;
    while (sent < sizeof bytes)
    {
        // Without MSG_NOSIGNAL, a client that has already gone would raise SIGPIPE, which by
        // default ends the whole server.
        const ssize_t n =
            send(fd, bytes + sent, sizeof bytes - sent, MSG_NOSIGNAL);
        if (n < 0)
        {
            std::perror("ERROR writing to socket");
            if (errno == EINTR)
                continue;
            return;
        }
        sent += static_cast<size_t>(n);
    }
}

void closeClient(ServerContext& c)
{
    if (c.clientSocket >= 0)
    {
        close(c.clientSocket);
        // The -1 makes a second call do nothing, so runServer can call this again after the loop
        // without closing a descriptor that has since been reused.
        c.clientSocket = -1;
    }
}

// One connection, one frame.  Only a failed accept ends the loop: a
// client that closes early or resets its connection ends its own frame,
// so no single client can stop the server.
bool serveOne(ServerContext& c)
{
    c.clientSocket = accept4(c.listenSocket, nullptr, nullptr, SOCK_CLOEXEC);
    if (c.clientSocket < 0)
    {
        std::perror("ERROR on accept");
        return false;
    }
    uint8_t lengthBytes[2];
    switch (readAll(c.clientSocket, lengthBytes, sizeof lengthBytes))
    {
        case ReadEnd::complete:
            break;
        case ReadEnd::endOfInput:
            std::printf("ERROR reading from socket: end of input before the "
                        "frame length\n");
            std::fflush(stdout);
            closeClient(c);
            return true;
        case ReadEnd::error:
            std::perror("ERROR reading from socket");
            closeClient(c);
            return true;
    }
    // Two bytes limit a frame to 65535 bytes, which also bounds the allocation. A length of 0
    // reads nothing more and gives an empty frame, which processFrame answers with badFrame.
    const size_t n = lengthBytes[0] << 8 | lengthBytes[1];
    std::vector<uint8_t> frame(n);
    if (readAll(c.clientSocket, frame.data(), n) != ReadEnd::complete)
    {
        closeClient(c);
        return true;
    }
    const FrameResult result = processFrame(c, frame);
    // For a silent command the client sees the connection close without a single byte.
    if (result.reply)
        sendReply(c.clientSocket, result.value);
    closeClient(c);
    return true;
}

} // namespace

FrameResult processFrame(ServerContext& context, std::span<const uint8_t> f)
{
    // Must come first, since the switch reads f[0].
    if (f.empty())
        return reply(badFrame);
    switch (f[0])
    {
        case 0:
            return activeFlash(f);
        case 1:
            return imageVerify(f);
        case 2:
            return bpr();
        case 3:
            return componentInfo();
        case 4:
            return traceLog(erot_opcode::traceLog,
                            "Executing: Get Trace Log test ", false);
        case 5:
            return traceLog(erot_opcode::debugTraceLog,
                            "Executing: Get Debug Trace Log test ", true);
        case 6:
            return simple("Executing: signal boot success test ",
                          bootSuccessApplyArb);
        // The number stays taken and gives a plain failure, so the commands after it keep their
        // numbers.
        case 7:
            std::printf("Executing: sysreset test \n");
            std::printf("ERROR: sysreset has been removed.\n");
            return reply(-1);
        case 8:
            return simple("Executing: wdt test ", watchdogReset);
        case 9:
            return persistGet();
        case 10:
            return persistSet();
        case 11:
            return certificateChain();
        case 12:
            return {false, 0};
        case 13:
            // Only sets the flag. serveOne still sends the 0 and closes the client before the loop
            // looks at it, so the sender gets its answer.
            context.stop.store(1, std::memory_order_seq_cst);
            return reply(0);
        default:
            std::printf("unsupported Erot API");
            std::fflush(stdout);
            return {false, 0};
    }
}

int runServer(ServerContext* context, const std::string& address, uint16_t port)
{
    if (context == nullptr)
    {
        std::printf("Invalid context..\n");
        return -1;
    }
    ServerContext& c = *context;
    // Clears a stop left from an earlier run, so the same context can be used again.
    c.stop.store(0, std::memory_order_seq_cst);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // Takes a dotted IPv4 address only, not a host name. As it comes before the socket is opened,
    // a bad address leaves nothing to close.
    if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1)
    {
        std::printf("Bad listening address %s\n", address.c_str());
        return -1;
    }
    c.listenSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c.listenSocket < 0)
    {
        std::perror("ERROR opening socket");
        return -1;
    }
    c.port = port;
    const int one = 1;
    // Lets a restarted server bind at once while connections of the previous run are still in
    // TIME_WAIT.
    setsockopt(c.listenSocket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(c.listenSocket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) <
        0)
    {
        std::perror("ERROR on binding");
        close(c.listenSocket);
        c.listenSocket = -1;
        return -1;
    }
    if (listen(c.listenSocket, 3) < 0)
    {
        std::perror("ERROR on listen");
        close(c.listenSocket);
        c.listenSocket = -1;
        return -1;
    }
    std::printf("Listening on port %d...\n", port);
    // A client is served before the flag is tested, so the stop command ends the loop right after
    // its own connection. A failed accept ends it too.
    while (serveOne(c) && c.stop.load(std::memory_order_seq_cst) == 0)
    {}
    close(c.listenSocket);
    c.listenSocket = -1;
    closeClient(c);
    return 0;
}

} // namespace trustprobe
