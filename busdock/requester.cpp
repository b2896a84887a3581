/*
 * Sends one MCTP request and blocks until its response arrives or the time-out ends. SendRecv
 * records what the answer must look like in the context, sends, and then waits on a condition that
 * the receive path signals from another thread. An empty vector means failure, since messages
 * without payload never get past reassembly.
 */
#include "requester.hpp"

#include "log.hpp"
#include "sender.hpp"

#include <chrono>
#include <cstring>

namespace busdock
{

namespace
{

unsigned long long steadyNs(std::chrono::steady_clock::time_point t)
{
    return static_cast<unsigned long long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(
            t.time_since_epoch())
            .count());
}

} // namespace

std::vector<uint8_t> SendRecv(EndpointContext& ctx, uint8_t destAddress,
                              uint8_t destEid, uint16_t timeoutMs,
                              std::span<const uint8_t> request)
{
    static constexpr const char* method = "MctpSendRecv";
    if (timeoutMs == 0)
    {
        logLine("Timeout cannot be 0");
        return {};
    }
    if (request.empty())
    {
        logLine("Request message cannot be empty");
        return {};
    }
    if (verbose(1))
    {
        logLine("%s timeout setting %ums", method, timeoutMs);
    }
    // Held through the send and given up only inside the wait, so the receive path cannot deliver
    // an answer before the waiting has begun.
    std::unique_lock lock(ctx.requestLock);
    // A flag left from the previous exchange would end the wait at once with the old response.
    ctx.responseReady = false;
    // Tags run from 0 to 7 and wrap, so 7 is followed by 0. A late answer to the previous request
    // carries another tag and does not match.
    ctx.tagCounter = static_cast<uint8_t>((ctx.tagCounter + 1) & 0x07);
    ctx.pendingTag = ctx.tagCounter;
    ctx.pendingMessageType = request[0] & 0x7F;
    ctx.pendingAddress = destAddress;
    ctx.pendingEid = destEid;

    const int sent = SendMctpMessage(ctx, destAddress, ctx.ownAddress, destEid,
                                     ctx.ownEid, 1, ctx.pendingTag, request);
    if (sent != 0)
    {
        logLine("Failed to send the MCTP message (error %d)", sent);
        ResetI2CController(ctx);
        return {};
    }
    ctx.resetCounter = 0;

    // A protocol time-out against a peer that answers in real time: real
    // milliseconds whatever UBB_TIME_SCALE is, so that a healthy exchange
    // on a loaded machine is not cut short.
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::milliseconds(timeoutMs);
    if (verbose(1))
    {
        logLine("%s waits response %lluns -> %lluns (diff %llu)", method,
                steadyNs(start), steadyNs(deadline),
                steadyNs(deadline) - steadyNs(start));
    }
    // The predicate guards against spurious wake-ups and is tested once more at the deadline; its
    // value is the result.
    const bool answered = ctx.responseCondition.wait_until(
        lock, deadline, [&ctx] { return ctx.responseReady; });
    if (verbose(1))
    {
        logLine("%s waiting elapsed %lluns", method,
                steadyNs(std::chrono::steady_clock::now()) - steadyNs(start));
    }
    if (!answered)
    {
        logLine("Failed to receive response (error %d: %s)", ETIMEDOUT,
                std::strerror(ETIMEDOUT));
        ResetI2CController(ctx);
        return {};
    }
    ctx.resetCounter = 0;
    // The copy is made before lock is released on return, so the receive path cannot alter the
    // buffer meanwhile.
    return std::vector<uint8_t>(ctx.responseBuffer->begin(),
                                ctx.responseBuffer->begin() +
                                    ctx.responseLength);
}

} // namespace busdock
