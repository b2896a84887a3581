#pragma once

// The control protocol: one text line per request, one reply line, "ok",
// "ok VALUE" or "error TEXT".  Pure request handling against the board;
// control_server.cpp carries it over the socket.

#include "board.hpp"

#include <string>

namespace ubbsim
{

// One client connection: the GPIO stand-in's line requests belong to it
// and are released when it goes away.
struct Session
{
    int id = 0;
    std::string watchLine; // set by "line watch": events follow
    bool watchRising = true;
    bool watchFalling = true;
    bool watchLayout = false; // set by "line watch-layout"
};

std::string handleRequest(Board& board, Session& session,
                          const std::string& line);

} // namespace ubbsim
