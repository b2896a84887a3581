#pragma once

// What the asio adapters of the two D-Bus libraries share: the socket and
// the time-out that a connection asks to be woken for, watched from a
// boost::asio::io_context.  Include only from a daemon's main or its D-Bus
// front: asio is a heavy header.

#include <syslog.h>
#include <systemd/sd-journal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

namespace common
{

class AsioPollDriver
{
  public:
    AsioPollDriver(const AsioPollDriver&) = delete;
    AsioPollDriver& operator=(const AsioPollDriver&) = delete;

    // For use after another thread, or a posted task, touched the
    // connection: messages may have been queued without the socket
    // becoming readable.
    void kick()
    {
        boost::asio::post(io_, [this] { process(); });
    }

  protected:
    struct Wake
    {
        bool writable; // queued output waits for the socket
        std::optional<std::chrono::microseconds> timeout;
    };

    // The socket belongs to the connection; asio only watches it.
    AsioPollDriver(boost::asio::io_context& io, int fd) :
        io_(io), fd_(io), timer_(io)
    {
        fd_.assign(fd);
    }
    ~AsioPollDriver()
    {
        stop();
    }

    // Called by the derived class once it can process.
    void start()
    {
        kick();
    }
    // Called by the derived class before its connection goes.
    void stop()
    {
        if (!fd_.is_open())
        {
            return;
        }
        boost::system::error_code ec;
        fd_.cancel(ec);
        timer_.cancel();
        fd_.release();
    }

    // Runs whatever the connection has pending; says when to wake next.
    virtual Wake processPending() = 0;

  private:
    void process()
    {
        rearm(processPending());
    }

    void rearm(const Wake& wake)
    {
        ++generation_;
        boost::system::error_code ec;
        fd_.cancel(ec);
        timer_.cancel();
        const unsigned g = generation_;
        auto onReady = [this, g](const boost::system::error_code& e) {
            if (!e && g == generation_)
            {
                process();
            }
        };
        fd_.async_wait(boost::asio::posix::descriptor::wait_read, onReady);
        if (wake.writable)
        {
            fd_.async_wait(boost::asio::posix::descriptor::wait_write, onReady);
        }
        if (wake.timeout)
        {
            timer_.expires_after(*wake.timeout);
            timer_.async_wait(onReady);
        }
    }

    boost::asio::io_context& io_;
    boost::asio::posix::stream_descriptor fd_;
    boost::asio::steady_timer timer_;
    unsigned generation_ = 0;
};

// Runs a daemon's loop.  A bus connection that fails ends the loop with
// its error (std::system_error, sdbus::Error): that gets a log line and
// exit status 1, so that the service manager restarts the daemon, instead
// of std::terminate.  _Exit, since the daemon's workers still run.
inline void runBusLoop(boost::asio::io_context& io)
{
    try
    {
        io.run();
    }
    catch (const std::exception& e)
    {
        sd_journal_send("MESSAGE=D-Bus event loop failed: %s", e.what(),
                        "PRIORITY=%i", LOG_ERR, nullptr);
        std::fflush(nullptr);
        std::_Exit(EXIT_FAILURE);
    }
}

} // namespace common
