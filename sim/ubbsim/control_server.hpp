#pragma once

// The control socket: requests from ubbsim-ctl, tests and the GPIO
// stand-in, one line each.  A connection that asked "line watch NAME"
// then receives "event rising|falling SEC NSEC" lines for that line.

#include "board.hpp"

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ubbsim
{

class ControlServer
{
  public:
    ControlServer(Board& board, std::mutex& lock, const std::string& path);
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    void start();
    void stop();

  private:
    struct Client;
    struct Event
    {
        std::string line;
        int level;
        long sec;
        long nsec;
    };

    void run();
    void accept();
    bool serve(Client& client);
    void deliverEvents();
    // Tells "line watch-layout" clients that the line list changed.
    void announceLayoutChange();

    Board& board_;
    std::mutex& lock_;
    std::string path_;
    int listenFd_ = -1;
    int wakeFd_ = -1;
    std::thread thread_;
    std::map<int, Client*> clients_;
    std::vector<Event> events_; // guarded by lock_
    int nextId_ = 1;
    unsigned layoutGeneration_ = 0; // last announced
};

} // namespace ubbsim
