#pragma once

// Client of the simulated board's control socket (/run/ubbsim/control.sock)
// for tests:  ubbsim::control("reg get 4 0x25 0x03") -> "0xcf".
// Throws std::runtime_error when the board answers "error ..." or cannot
// be reached.

#include <string>

namespace ubbsim
{

// Sends one request line and returns the reply's value ("" for a bare ok).
std::string control(const std::string& line);

// The full reply line ("ok ...", "error ..."); throws only when the
// socket cannot be used.
std::string controlReply(const std::string& line);

// A connection of its own: what it holds (a requested line) stays held
// until it is destroyed.
class ControlSession
{
  public:
    ControlSession();
    ~ControlSession();
    ControlSession(const ControlSession&) = delete;
    ControlSession& operator=(const ControlSession&) = delete;

    // The full reply line to one request.
    std::string request(const std::string& line);

  private:
    int fd_ = -1;
};

} // namespace ubbsim
