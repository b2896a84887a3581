#pragma once

// One client connection and the handling of one request on it: the
// receive state machine that finds the request's end in the byte stream,
// the dispatcher that runs its calls, and the reply.

#include "common/time.hpp"
#include "streams.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>

namespace pelko
{

inline constexpr size_t maxRequestSize = 4194304;
inline constexpr auto receiveGap = std::chrono::seconds(10);
// Seconds one whole request may take to arrive, however short its gaps: a
// client that drips its request must not hold the only thread.  From the
// settings (request_timeout).
extern int requestReceiveLimit;
// A reply whose peer takes no byte of it for as long is abandoned with its
// connection: a client that never reads must not hold the server.  A peer
// that reads, however slowly, keeps it.
inline constexpr auto sendGap = receiveGap;
// How often a reply that cannot leave looks whether the peer took bytes.
inline constexpr auto sendLook = std::chrono::milliseconds(sendGap) / 10;
// A request of a few kilobytes can ask for a reply of gigabytes; the call
// that would grow one past this ends the request with 1011.
inline constexpr size_t maxReplySize = 4194304;

// Walks received bytes through the request's fields.  The bytes are
// already in the buffer; the receiver only keeps count.
class requestReceiver
{
  public:
    enum class State
    {
        LOCK_ID,
        METHOD_CNT,
        METHOD_INSTANCE_ID,
        METHOD_METHOD_ID,
        METHOD_PAYLOAD_SIZE,
        METHOD_PAYLOAD,
        DONE,
    };

    requestReceiver(uint8_t* buffer, size_t capacity) :
        buffer_(buffer), capacity_(capacity)
    {}

    uint8_t* freeSpace()
    {
        return buffer_ + received_;
    }
    size_t freeBytes() const
    {
        return capacity_ - received_;
    }
    bool full() const
    {
        return received_ == capacity_;
    }
    // n more bytes arrived at freeSpace(); true once the request is whole.
    bool arrived(size_t n);

    State state() const
    {
        return state_;
    }
    // Bytes of the request itself (valid at DONE).
    size_t requestLength() const
    {
        return requestLength_;
    }
    size_t received() const
    {
        return received_;
    }

  private:
    void fieldComplete();

    uint8_t* buffer_;
    size_t capacity_;
    size_t received_ = 0;
    size_t walked_ = 0;
    State state_ = State::LOCK_ID;
    uint64_t fieldNeeded_ = 4;
    uint64_t fieldHave_ = 0;
    uint32_t callsLeft_ = 0;
    size_t requestLength_ = 0;
};

struct pelkoConnection
{
    int socket = -1;
    common::time::Clock::time_point lastActivity{};
    // The accept, or the start or the end of the last request, whatever
    // it did: how long the client has been silent when room must be made.
    common::time::Clock::time_point lastHeard{};
    // A whole request arrived on it once: a working client, kept before
    // connections that never sent one when room must be made.
    bool requestCompleted = false;
    // The lock ID this client last presented or was handed; it holds the
    // lock while that is the device's current one.
    uint32_t lockId = 0;
    uint8_t peer[16]{};

    // 0 keep, 1 close, 2 stop the server.
    int processRequest(uint8_t* receiveBuffer);
};

// What a request answers; built by dispatch, sent by sendReply.
struct reply
{
    // One block fewer than the cap holds: the block of the call whose
    // output failed may take one more, and the status and error streams
    // and the count come before them.
    reply()
    {
        output.limitBlocks(maxReplySize / outputStream::blockSize - 1);
    }

    statusStream status;
    statusStream error;
    uint32_t replyCount = 0;
    outputStream output;
};

// Runs the calls of one whole request.  accepted() is called when a call
// passes the lock check (it refreshes the connection's activity).
void dispatch(const uint8_t* request, size_t length, reply& r,
              const std::function<void()>& accepted);

enum class sendResult
{
    sent,
    failed,  // a send failed (printed): the rest of the reply is dropped
    stalled, // the peer took nothing for sendGap: the connection is to be
             // closed
};

// The reply's parts in order; the last piece goes without the more-data
// hint so that nothing waits in the socket.
sendResult sendReply(int socket, const reply& r);

} // namespace pelko
