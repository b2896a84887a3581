#pragma once

// trustprobe's TCP test server: one client at a time sends one command
// frame (2-byte big-endian length, command, arguments) and gets back one
// 4-byte little-endian result.

#include <atomic>
#include <cstdint>
#include <span>
#include <string>

namespace trustprobe
{

struct ServerContext
{
    int listenSocket = -1;
    int clientSocket = -1;
    uint16_t port = 8080;
    std::atomic<uint8_t> stop{0}; // set by command 13
};

// What a frame asks for: a reply value, or none (the connection is closed).
struct FrameResult
{
    bool reply;
    int32_t value;
};

// Runs the command of one frame (command byte first).
FrameResult processFrame(ServerContext& context,
                         std::span<const uint8_t> frame);

// Listens on address:port until the loop ends; -1 when it cannot start.
int runServer(ServerContext* context, const std::string& address,
              uint16_t port);

} // namespace trustprobe
