#pragma once

// The TCP server: listening sockets, the client connections in service
// order, one wait over all of them, and the idle check.

#include "connection.hpp"
#include "peer.hpp"
#include "settings.hpp"

#include <list>
#include <memory>
#include <string>
#include <vector>

namespace pelko
{

// Seconds a connection may stay without an accepted call; --timeout.
extern int connectionIdleTimeout;

class socketHandler
{
  public:
    // maxConnections: open connections at most (a new client past it takes
    // the place of one that holds no lock: one that never completed a
    // request first, then the one idle longest).
    socketHandler(std::vector<int> listenFds, peerCheck& peers,
                  size_t maxConnections);
    ~socketHandler();
    socketHandler(const socketHandler&) = delete;
    socketHandler& operator=(const socketHandler&) = delete;

    // False when listen() failed (printed).
    bool listening() const
    {
        return listening_;
    }

    pelkoConnection& getReadyConnection();
    void closeConnection(pelkoConnection& connection);
    void expireIdleConnections(common::time::Clock::time_point now);
    void closeAll();

  private:
    void acceptClients(const std::vector<size_t>& readableListeners,
                       common::time::Clock::time_point now);
    void lastConnectionGone();
    void seedRandom();
    // Closes a connection that does not hold the lock (never keep): one
    // that never completed a request first, then the one silent longest;
    // false when there is none.
    bool makeRoom(common::time::Clock::time_point now, const char* why,
                  const pelkoConnection* keep = nullptr);

    std::vector<int> listenFds_;
    std::list<pelkoConnection> connections_;
    peerCheck& peers_;
    size_t maxConnections_;
    int waitSeconds_ = 1801;
    bool randomSeeded_ = false;
    bool listening_ = true;
    // Set when accept ran out of descriptors: the listening sockets stay
    // out of the wait until a connection closes.
    bool acceptPaused_ = false;
    // A connection was closed to make room since the last wait.
    bool roomMade_ = false;
};

// Listens on the settings' addresses (numeric; a family the machine lacks
// is skipped) and serves until a client stops the server: 0, or 255 when
// the server cannot start.
int runServer(int port, int level, const Settings& settings);

} // namespace pelko
