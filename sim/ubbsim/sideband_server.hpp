#pragma once

// Serves the GPUs' sideband link (sim/sideband) on its own socket: a
// delayed or silent GPU's answer waits on a thread of its own, so it holds
// up only the callers waiting for it.  The board lock is held only to compute an
// answer, never while a GPU's delay runs.

#include "board.hpp"

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace ubbsim
{

// Answer line (without newline) of one request line, under the board lock
// held by the caller; delay is set to how long to wait before sending it.
std::string answerSideband(Board& board, const std::string& line,
                           std::chrono::nanoseconds& delay);

class SidebandServer
{
  public:
    SidebandServer(Board& board, std::mutex& lock, std::string path);
    ~SidebandServer();
    SidebandServer(const SidebandServer&) = delete;
    SidebandServer& operator=(const SidebandServer&) = delete;

    void start();
    void stop();

  private:
    struct Worker
    {
        std::thread thread;
        std::atomic<bool> done{false};
        int fd = -1;
    };

    void run();
    bool readRequest(int fd, std::string& line);
    static void sendLater(Worker& worker, const std::string& answer,
                          std::chrono::nanoseconds delay);
    void reap(bool all);

    Board& board_;
    std::mutex& lock_;
    std::string path_;
    int listenFd_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::mutex workersLock_;
    std::list<std::unique_ptr<Worker>> workers_;
};

} // namespace ubbsim
