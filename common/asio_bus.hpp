#pragma once

// Drives an sdbus-c++ connection from a boost::asio::io_context: method
// handlers, property callbacks and signal handlers then run on the thread
// that runs the io_context.  Include only from a daemon's main or its D-Bus
// front: asio and sdbus-c++ are heavy headers.

#include <poll.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <sdbus-c++/sdbus-c++.h>

namespace common
{

class AsioBus
{
  public:
    AsioBus(boost::asio::io_context& io, sdbus::IConnection& conn) :
        io_(io), conn_(conn), fd_(io), timer_(io)
    {
        // The socket belongs to sd-bus; asio only watches it.
        fd_.assign(conn_.getEventLoopPollData().fd);
        boost::asio::post(io_, [this] { process(); });
    }

    ~AsioBus()
    {
        boost::system::error_code ec;
        fd_.cancel(ec);
        timer_.cancel();
        fd_.release();
    }

    AsioBus(const AsioBus&) = delete;
    AsioBus& operator=(const AsioBus&) = delete;

    // For use after another thread touched the connection: messages may have
    // been queued without the socket becoming readable.
    void kick()
    {
        boost::asio::post(io_, [this] { process(); });
    }

  private:
    void process()
    {
        while (conn_.processPendingRequest())
        {
        }
        rearm();
    }

    void rearm()
    {
        ++generation_;
        boost::system::error_code ec;
        fd_.cancel(ec);
        timer_.cancel();
        const unsigned g = generation_;
        auto poll = conn_.getEventLoopPollData();
        auto onReady = [this, g](const boost::system::error_code& e) {
            if (!e && g == generation_)
            {
                process();
            }
        };
        fd_.async_wait(boost::asio::posix::descriptor::wait_read, onReady);
        if (poll.events & POLLOUT)
        {
            fd_.async_wait(boost::asio::posix::descriptor::wait_write,
                           onReady);
        }
        if (auto timeout = poll.getRelativeTimeout())
        {
            timer_.expires_after(*timeout);
            timer_.async_wait(onReady);
        }
    }

    boost::asio::io_context& io_;
    sdbus::IConnection& conn_;
    boost::asio::posix::stream_descriptor fd_;
    boost::asio::steady_timer timer_;
    unsigned generation_ = 0;
};

} // namespace common
