#pragma once

// Drives an sdbus-c++ connection from a boost::asio::io_context: method
// handlers, property callbacks and signal handlers then run on the thread
// that runs the io_context.  Include only from a daemon's main or its D-Bus
// front: asio and sdbus-c++ are heavy headers.

#include "asio_poll.hpp"

#include <poll.h>
#include <sdbus-c++/sdbus-c++.h>

namespace common
{

class AsioBus final : public AsioPollDriver
{
  public:
    AsioBus(boost::asio::io_context& io, sdbus::IConnection& conn) :
        AsioPollDriver(io, conn.getEventLoopPollData().fd), conn_(conn)
    {
        start();
    }

  private:
    Wake processPending() override
    {
        while (conn_.processPendingRequest())
        {}
        const auto poll = conn_.getEventLoopPollData();
        return {(poll.events & POLLOUT) != 0, poll.getRelativeTimeout()};
    }

    sdbus::IConnection& conn_;
};

} // namespace common
