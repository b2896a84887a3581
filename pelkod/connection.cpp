/*
 * Takes one client request from the socket to its reply. processRequest receives bytes until
 * requestReceiver, which walks the length fields as they arrive, finds the end of the request.
 * dispatch then hands the calls in order to runCall, which checks instance, method and lock before
 * invoking, and sendReply sends what the reply object has gathered. The first failing call ends
 * the request, but results collected up to then are still sent. Receiving and sending have
 * separate time limits, so a peer that goes silent is given up in either phase.
 */
#include "connection.hpp"

#include "classes/base.hpp"
#include "classes/system_classes.hpp"
#include "debug_log.hpp"
#include "lock.hpp"

#include <limits.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace pelko
{

// Seconds allowed for receiving a whole request. It is read when processRequest starts, so a
// change applies from the next request on.
int requestReceiveLimit = 30;

// Takes account of n bytes already placed in the buffer and returns true once the request is
// complete. Progress is kept in members, so a field may be split over several receives: after 3
// bytes of a 4-byte field, one more byte completes it and the walk goes on.
bool requestReceiver::arrived(size_t n)
{
    received_ += n;
    while (walked_ < received_ && state_ != State::DONE)
    {
        const uint64_t take =
            std::min<uint64_t>(fieldNeeded_ - fieldHave_, received_ - walked_);
        walked_ += take;
        fieldHave_ += take;
        if (fieldHave_ == fieldNeeded_)
        {
            fieldComplete();
        }
    }
    // Bytes after the end are received but not walked, so requestLength_ can be smaller than the
    // number received.
    if (state_ == State::DONE)
    {
        requestLength_ = walked_;
    }
    return state_ == State::DONE;
}

// Chooses the next state and the size of its field, 4 bytes unless a payload follows. One call
// with a 5-byte payload makes 4 (lock ID) + 4 (count) + 12 (instance, method, size) + 5 = 25
// bytes.
void requestReceiver::fieldComplete()
{
    // The word is read back from the buffer, where it lies whole even if it came in parts. A
    // 4-byte payload is also read this way, but its state ignores the value.
    const uint32_t value =
        fieldNeeded_ == 4 && walked_ >= 4 ? getU32(buffer_ + walked_ - 4) : 0;
    fieldHave_ = 0;
    fieldNeeded_ = 4;
    switch (state_)
    {
        case State::LOCK_ID:
            debugLog(5, "State LOCK_ID (%08X) -> METHOD_CNT", value);
            state_ = State::METHOD_CNT;
            break;
        case State::METHOD_CNT:
            // The request ends here after 8 bytes. Without this case value - 1 below would wrap to
            // 4294967295 calls.
            if (value == 0)
            {
                debugLog(2, "No methods in the packet");
                state_ = State::DONE;
                break;
            }
            debugLog(5, "State METHOD_CNT (%d) -> METHOD_INSTANCE_ID",
                     static_cast<int>(value));
            // Counts the calls that follow the one about to be walked, so 0 means the current call
            // is the last.
            callsLeft_ = value - 1;
            state_ = State::METHOD_INSTANCE_ID;
            break;
        case State::METHOD_INSTANCE_ID:
            debugLog(5, "State METHOD_INSTANCE_ID (%d) -> METHOD_METHOD_ID",
                     static_cast<int>(value));
            state_ = State::METHOD_METHOD_ID;
            break;
        case State::METHOD_METHOD_ID:
            debugLog(5, "State METHOD_METHOD_ID (%d) -> METHOD_PAYLOAD_SIZE",
                     static_cast<int>(value));
            state_ = State::METHOD_PAYLOAD_SIZE;
            break;
        case State::METHOD_PAYLOAD_SIZE:
            if (value > 0)
            {
                debugLog(5, "State METHOD_PAYLOAD_SIZE (%d) -> METHOD_PAYLOAD",
                         static_cast<int>(value));
                state_ = State::METHOD_PAYLOAD;
                fieldNeeded_ = value;
                break;
            }
            // An empty payload has no byte that could complete a field, so its end is handled at
            // once instead of waiting in METHOD_PAYLOAD.
            [[fallthrough]];
        case State::METHOD_PAYLOAD:
            if (callsLeft_ == 0)
            {
                debugLog(5, "State METHOD_PAYLOAD -> DONE");
                state_ = State::DONE;
            }
            else
            {
                debugLog(5, "State METHOD_PAYLOAD -> METHOD_INSTANCE_ID");
                --callsLeft_;
                state_ = State::METHOD_INSTANCE_ID;
            }
            break;
        case State::DONE:
            break;
    }
}

namespace
{

// Stops the multicall with an error entry.
void fail(reply& r, uint32_t code, const std::string& text)
{
    r.error.add(code, text);
}

// Text beyond 1023 characters is cut off. A format with only two conversions ignores c.
std::string formatted(const char* format, int a, int b, int c = 0)
{
    char text[1024];
    std::snprintf(text, sizeof text, format, a, b, c);
    return text;
}

// One call; false stops the request.
bool runCall(inputStream& in, uint32_t lockId, int callIndex, uint32_t total,
             reply& r, const std::function<void()>& accepted)
{
    const uint32_t instanceId = in.readU32();
    const uint32_t methodId = in.readU32();
    const uint32_t payload = in.readU32();
    // Input left after the 12-byte call header, kept to check later how much the method consumed.
    const uint32_t noted = in.remaining();
    const auto badInput = [&] {
        debugLog(1, "Input stream error before call # %d", callIndex);
        fail(r, 1002, "Error reading input before method call");
        return false;
    };
    const auto badInstance = [&] {
        const std::string text =
            formatted("Bad instance ID (%d) in method call %d",
                      static_cast<int>(instanceId), callIndex);
        debugLog(1, "%s", text.c_str());
        fail(r, 1003, text);
        return false;
    };
    // An ID out of range may only be the product of a failed read, so the stream error is looked
    // at first and reported in preference.
    if (instanceId >= classes::instanceRegistry::size())
    {
        return in.error() ? badInput() : badInstance();
    }
    if (in.error())
    {
        return badInput();
    }
    classes::base* instance = classes::instanceRegistry::at(instanceId);
    // An ID within the registry's size can still have no instance behind it.
    if (instance == nullptr)
    {
        return badInstance();
    }
    if (methodId >= instance->methodCount())
    {
        fail(r, 1004,
             formatted("Bad method ID (%d.%d) in method call %d",
                       static_cast<int>(instanceId), static_cast<int>(methodId),
                       callIndex));
        debugLog(1, "Bad method ID (%d:%d) in method call %d",
                 static_cast<int>(instanceId), static_cast<int>(methodId),
                 callIndex);
        return false;
    }
    auto& lock = deviceLock::instance();
    // The three lock tests go from the most specific answer to the most general, so the client
    // learns why it was refused. The first two concern only methods that need the lock.
    const uint32_t bits = lock.lockCheck(*instance, lockId, methodId);
    const char* method = instance->method(methodId).name;
    using namespace lockBits;
    if ((bits & locked) && (bits & needsLock) && !(bits & holder))
    {
        debugLog(3, "Attempt to invoke method %s.%s; wrong lock ID provided",
                 instance->name(), method);
        // The entry's text is the session ID from the lock, not a sentence as in the other
        // entries.
        fail(r, 1001, lock.sessionId());
        return false;
    }
    if ((bits & needsLock) && (bits & timedOut))
    {
        debugLog(3,
                 "Attempt to invoke method %s.%s; lock timed out, and "
                 "another user accessed the device in the meantime",
                 instance->name(), method);
        fail(r, 1000,
             "Your lock has timed out and another user locked the device in "
             "the meantime");
        return false;
    }
    if (!(bits & allowed))
    {
        debugLog(3,
                 "Attempt to invoke method %s.%s; execution not allowed "
                 "(lock not held)",
                 instance->name(), method);
        fail(r, 1000, "You do not hold the lock on the device");
        return false;
    }
    // Called after the lock checks and before the method, so a refused request does not count as
    // activity.
    accepted();
    debugLog(4, "Invoking method \"%s.%s\"", instance->name(), method);
    // Counted before the method runs, so a call that then fails is included in the count the
    // client gets.
    ++r.replyCount;
    const auto before = r.output.here();
    const uint32_t result =
        instance->method(methodId).invoke(in, r.output, r.status, r.error);
    // Done before the result is looked at, so output that failed is dealt with even when the
    // method also returned an error. before marks where this call's output began.
    if (r.output.error())
    {
        r.output.cutBlockAt(before, 1011);
    }
    if (result != 0)
    {
        debugLog(1,
                 "Method returned %u; terminating multicall; %d of %d methods "
                 "executed",
                 result, static_cast<int>(r.replyCount),
                 static_cast<int>(total));
        fail(r, 1006, "Method returned nonzero value");
        return false;
    }
    // The method must consume exactly its declared payload, or the next call header would be read
    // from the wrong place: with 20 bytes noted and a payload of 5, 15 must remain. The sum is 64
    // bits wide so that a huge payload value cannot wrap into a match.
    if (uint64_t{in.remaining()} + payload != noted)
    {
        debugLog(1, "Expected method to consume %d bytes, but it consumed %zu",
                 static_cast<int>(payload),
                 static_cast<size_t>(noted - in.remaining()));
        fail(r, 1002, "Method consumed wrong amount of input data");
        return false;
    }
    if (in.error())
    {
        debugLog(2, "Input stream error after call # %d",
                 static_cast<int>(r.replyCount));
        fail(r, 1002, "Error in input stream after method call");
        return false;
    }
    if (r.output.error())
    {
        debugLog(2, "Output stream error after call # %d",
                 static_cast<int>(r.replyCount));
        fail(r, 1011, "Error in output stream after method call");
        return false;
    }
    return true;
}

} // namespace

// Runs the calls in request order and stops at the first failure, leaving the output of earlier
// calls in r. A count of 0 runs nothing and adds no error.
void dispatch(const uint8_t* request, size_t length, reply& r,
              const std::function<void()>& accepted)
{
    inputStream in(request, static_cast<uint32_t>(length));
    const uint32_t lockId = in.readU32();
    const uint32_t count = in.readU32();
    debugLog(4, "Lock ID = %08X, Method count = %d", lockId,
             static_cast<int>(count));
    if (in.error())
    {
        debugLog(1, "PELKRP state machine error");
        fail(r, 1002, "Error reading PELKRP header");
        return;
    }
    for (uint32_t i = 0; i < count; ++i)
    {
        if (!runCall(in, lockId, static_cast<int>(i), count, r, accepted))
        {
            return;
        }
    }
}

namespace
{

// Waits up to gap for the socket to turn readable (POLLIN) or writable
// (POLLOUT); 1 ready, 0 timed out, -1 failed.
int waitFor(int socket, short events,
            common::time::Clock::duration gap = receiveGap)
{
    pollfd p{socket, events, 0};
    const auto real = std::chrono::duration_cast<std::chrono::milliseconds>(
        common::time::toReal(gap));
    int rc = 0;
    do
    {
        // The cast to milliseconds rounds down, so 1 is added: a gap of 0.4 ms becomes 1 and not
        // 0, which would make poll return at once and the caller spin.
        rc = poll(&p, 1, static_cast<int>(real.count()) + 1);
    } while (rc < 0 && errno == EINTR);
    // poll also counts an error or a hang-up as an event, so 1 can mean that the next socket call
    // will fail.
    return rc < 0 ? -1 : (rc > 0 ? 1 : 0);
}

// Bytes the socket still holds for the peer (not yet acknowledged); -1
// when the kernel cannot say.
int queuedBytes(int socket)
{
    int n = 0;
    return ioctl(socket, SIOCOUTQ, &n) == 0 ? n : -1;
}

// Watches a reply leave: the peer takes bytes when a write is accepted or
// when the socket's queue shrinks.  Linux reports a TCP socket writable
// only once about half of its queue has left, so a peer that reads
// steadily but slowly may never make it writable within one gap; it is
// still taking the reply.
class sendProgress
{
  public:
    explicit sendProgress(int socket) :
        socket_(socket), queued_(queuedBytes(socket))
    {}

    void written()
    {
        taken_ = common::time::steadyNow();
        // The write has just added bytes, so the queue is measured afresh; against the old figure
        // a later shrink could go unnoticed.
        queued_ = queuedBytes(socket_);
    }

    // Time since the peer last took bytes, as far as the checks saw: a
    // take is noted when seen, never earlier than it happened.
    common::time::Clock::duration quiet()
    {
        const auto now = common::time::steadyNow();
        const int queued = queuedBytes(socket_);
        // Only a shrinking queue counts: from 9000 to 7000 bytes restarts the quiet time at 0,
        // while 7000 again lets it grow. A size of -1 on either side says nothing and is not taken
        // as progress.
        if (queued >= 0 && queued_ >= 0 && queued < queued_)
        {
            taken_ = now;
        }
        queued_ = queued;
        return now - taken_;
    }

  private:
    int socket_;
    int queued_;
    common::time::Clock::time_point taken_ = common::time::steadyNow();
};

} // namespace

sendResult sendReply(int socket, const reply& r)
{
    // The whole reply leaves in one gathered send: the status and error
    // streams and the count (the bytes each piece would carry with the
    // more-data hint), then the blocks.  Nothing is held back for a
    // following piece.
    std::vector<uint8_t> head = r.status.encode();
    // The two ends are kept so that a failed send can be traced to its part of the reply.
    const size_t statusEnd = head.size();
    const auto error = r.error.encode();
    head.insert(head.end(), error.begin(), error.end());
    const size_t errorEnd = head.size();
    uint8_t count[4];
    putU32(count, r.replyCount);
    head.insert(head.end(), count, count + 4);
    // The first piece points into head, so head must not grow after this line.
    std::vector<iovec> pieces{{head.data(), head.size()}};
    for (const auto* block : r.output.blocks())
    {
        // Empty blocks are left out, so each piece has bytes to send. The const_cast is needed
        // because iovec has no const form; sendmsg only reads the data.
        if (block->used > 0)
        {
            pieces.push_back({const_cast<uint8_t*>(block->data), block->used});
        }
    }
    size_t sent = 0;
    size_t first = 0;
    sendProgress progress(socket);
    while (first < pieces.size())
    {
        msghdr message{};
        message.msg_iov = pieces.data() + first;
        // One sendmsg call takes at most IOV_MAX pieces; the outer loop sends the rest.
        message.msg_iovlen = std::min<size_t>(pieces.size() - first, IOV_MAX);
        // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE, and
        // MSG_DONTWAIT brings control back when the socket is full, so that the time limit is kept
        // here.
        const ssize_t n =
            sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EAGAIN)
        {
            // The limit runs from the last sign of progress and not from the start, so a long
            // reply to a slow but steady reader is not cut off.
            const auto quiet = progress.quiet();
            if (quiet >= sendGap)
            {
                debugLog(1,
                         "Timed out while sending PELKRP reply (%zu of "
                         "%zu bytes sent); closing connection.",
                         sent, head.size() + r.output.total());
                return sendResult::stalled;
            }
            // Woken when the socket turns writable, or in time to look at
            // its queue again.
            if (waitFor(socket, POLLOUT,
                        std::min<common::time::Clock::duration>(sendGap - quiet,
                                                                sendLook)) >= 0)
            {
                continue;
            }
        }
        // Also reached when waitFor failed above; errno then comes from poll.
        if (n < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            std::perror("send()");
            // With 10 status bytes, 20 error bytes and the 4-byte count, the ends are 10, 30 and
            // 34, so a failure after 15 bytes is logged as the error part.
            debugLog(1, "%s",
                     sent < statusEnd     ? "Send status failed"
                     : sent < errorEnd    ? "Send error failed"
                     : sent < head.size() ? "Send response count failed"
                                          : "Send data failed");
            return sendResult::failed;
        }
        progress.written();
        sent += static_cast<size_t>(n);
        size_t left = static_cast<size_t>(n);
        // Steps over the pieces sent in full, then shortens the one sent in part. With pieces of
        // 34 and 100 bytes and 50 sent, the first is dropped and the second starts 16 bytes in
        // with 84 left.
        while (first < pieces.size() && left >= pieces[first].iov_len)
        {
            left -= pieces[first].iov_len;
            ++first;
        }
        if (left > 0)
        {
            pieces[first].iov_base =
                static_cast<uint8_t*>(pieces[first].iov_base) + left;
            pieces[first].iov_len -= left;
        }
    }
    debugLog(5, "Sent status (%zu entries; %d bytes)",
             r.status.entries().size(), static_cast<int>(r.status.size()));
    debugLog(5, "Sent error (%zu entries; %d bytes)", r.error.entries().size(),
             static_cast<int>(r.error.size()));
    for (const auto* block : r.output.blocks())
    {
        if (block->used > 0)
        {
            debugLog(5, "Sent %zu byte(s) of data", block->used);
        }
    }
    return sendResult::sent;
}

// Returns 2 once a stop of the server is requested, 1 for a timeout, an oversized request, a peer
// that closed or a stalled reply, and 0 otherwise.
int pelkoConnection::processRequest(uint8_t* receiveBuffer)
{
    const auto start = common::time::steadyNow();
    lastHeard = start;
    const auto deadline = start + std::chrono::seconds(requestReceiveLimit);
    const auto timedOut = [] {
        debugLog(1, "Timed out while receiving PELKRP message; closing "
                    "connection.");
        return 1;
    };
    requestReceiver receiver(receiveBuffer, maxRequestSize);
    // The server saw the socket readable: the first receive needs no wait.
    bool mayBeReady = true;
    while (true)
    {
        // The deadline covers the whole request, so a peer that sends a byte now and then cannot
        // stretch it by keeping each wait short.
        const auto left = deadline - common::time::steadyNow();
        if (left <= common::time::Clock::duration::zero())
        {
            return timedOut();
        }
        // With the buffer full and the request unfinished, the wait tells a peer that has more to
        // send, reported as too large, from one that has gone quiet, reported as timed out.
        if (!mayBeReady || receiver.full())
        {
            const int ready = waitFor(
                socket, POLLIN,
                std::min<common::time::Clock::duration>(receiveGap, left));
            if (ready < 0)
            {
                std::perror("select()");
                return 0;
            }
            if (ready == 0)
            {
                return timedOut();
            }
        }
        // Must come before recv: with no free space recv would be asked for 0 bytes, and its 0
        // would look like a closed connection.
        if (receiver.full())
        {
            debugLog(1, "Packet is too large.");
            return 1;
        }
        const ssize_t n = recv(socket, receiver.freeSpace(),
                               receiver.freeBytes(), MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
        {
            mayBeReady = false;
            continue;
        }
        if (n == 0)
        {
            debugLog(4, "Other side closed connection %d", socket);
            return 1;
        }
        if (n < 0)
        {
            return 0;
        }
        mayBeReady = false;
        debugLog(5, "Read %d bytes from socket", static_cast<int>(n));
        if (receiver.arrived(static_cast<size_t>(n)))
        {
            break;
        }
    }
    requestCompleted = true;
    if (receiver.received() > receiver.requestLength())
    {
        std::fputs("Ignoring extra bytes in PELKRP request.\n", stderr);
    }
    reply r;
    auto& lock = deviceLock::instance();
    // Comparing the grant counter before and after shows whether a call in this request obtained
    // the lock.
    const uint64_t grants = lock.grants();
    // Activity is dated to the start of the request and not to the moment of the call.
    dispatch(receiveBuffer, receiver.requestLength(), r,
             [&] { lastActivity = start; });
    // A newly granted lock ID wins over the one presented in the request's first word. A presented
    // 0 leaves the remembered ID as it was.
    if (lock.grants() != grants)
    {
        lockId = lock.lockId();
    }
    else if (const uint32_t presented = getU32(receiveBuffer); presented != 0)
    {
        lockId = presented;
    }
    const bool stalled = sendReply(socket, r) == sendResult::stalled;
    lastHeard = common::time::steadyNow();
    // Tested after the reply has been sent, so the client that asked for the stop still gets its
    // answer, and before stalled, so a stalled reply does not hide the stop.
    if (classes::serverStopRequested)
    {
        return 2;
    }
    return stalled ? 1 : 0;
}

} // namespace pelko
