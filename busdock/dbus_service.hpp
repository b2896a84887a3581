#pragma once

// The D-Bus front: service "xyz.openbmc_project.MCTP.SMBus<bus>", object
// /xyz/openbmc_project/mctp, interface xyz.openbmc_project.MCTP.Endpoint.
// Its own thread runs an sd-event loop that serves the connection; the
// main thread hands it received messages and discovery changes.

#include "context.hpp"

#include <functional>
#include <memory>

namespace busdock
{

class DbusService
{
  public:
    // Connects to the system bus; nullptr after a message.
    static std::unique_ptr<DbusService> connect(EndpointContext& ctx);
    virtual ~DbusService() = default;

    // The D-Bus thread's body: name, object, loop until SIGINT/SIGTERM or
    // a failure; always writes the exit eventfd at its end.  Returns
    // whether it served (false: it could not set up).
    virtual bool run() = 0;

    // Whether another connection owns this bus's service name; asked
    // before the D-Bus thread starts.
    virtual bool nameHasOwner() = 0;

    // From any thread: runs task on the D-Bus thread.
    virtual void post(std::function<void()> task) = 0;

    // Queues MctpReceivedSignal for message (thread-safe).
    virtual void emitReceived(ReceivedMessage&& message) = 0;
    // Queues the change signals of the discovery properties.
    virtual void emitDiscoveryChanged() = 0;
};

} // namespace busdock
