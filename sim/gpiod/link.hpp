#pragma once

// The GPIO stand-in's connection to the simulated board's control socket.
// One shared connection per process carries requests, reads and writes
// (the board releases a process's line requests when it closes); an event
// request gets a connection of its own, which is the event fd.

#include <optional>
#include <string>

namespace gpiosim
{

// "ok VALUE" -> VALUE; nullopt with errno set otherwise (EBUSY, ENODEV,
// EIO, or ENXIO when the board cannot be reached).
std::optional<std::string> ask(const std::string& request);

// The reply to "line list", asked once per connection to the board.
std::optional<std::string> layout();

// A new connection that watches one line's edges ("both", "rising",
// "falling" of the raw level); -1 with errno set on failure.
int watch(const std::string& line, const std::string& edges);

// Reads one reply/event line from fd; false at EOF or error.
bool readLine(int fd, std::string& line);

} // namespace gpiosim
