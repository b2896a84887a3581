/*
 * Answers the MCTP control requests that reach the endpoint. HandleControlRequest checks the
 * message type and minimum length and starts a response that says success; fillResponse looks the
 * command up in a table, checks the exact length and either appends the data or overwrites the
 * completion code. An error response is cut back to its header, and the result goes to the
 * requester through SendMctpMessage. Set Endpoint ID is the one command that changes the shared
 * context, storing the ids and the bus owner address that the D-Bus thread reads.
 */
#include "control.hpp"

#include "discovery_state.hpp"
#include "log.hpp"
#include "sender.hpp"

#include <vector>

namespace busdock
{

namespace
{

// Message type, instance id, command code and completion code; response[3] is therefore the
// completion code throughout.
constexpr size_t responseHeaderSize = 4;

struct Command
{
    uint8_t code;
    const char* name;
    // Counts the whole message from the type byte on: Set Endpoint ID has 3 header bytes, the
    // operation and the id, which makes 5.
    size_t requestLength;
};

constexpr Command commands[] = {
    {control::setEndpointId, "Set Endpoint ID", 5},
    {control::getEndpointId, "Get Endpoint ID", 3},
    {control::getEndpointUuid, "Get Endpoint UUID", 3},
    {control::getVersionSupport, "Get MCTP Version Support", 4},
    {control::getMessageTypeSupport, "Get Message Type Support", 3},
};

const Command* findCommand(uint8_t code)
{
    for (const auto& command : commands)
    {
        if (command.code == code)
        {
            return &command;
        }
    }
    return nullptr;
}

// Reads request[3] and request[4], which exist because fillResponse has already required exactly 5
// bytes. Both checks come before the first store, so a refused request leaves the context as it
// was.
void setEndpointIdResponse(EndpointContext& ctx, uint8_t srcAddress,
                           uint8_t srcEid, std::span<const uint8_t> request,
                           std::vector<uint8_t>& response)
{
    const uint8_t operation = request[3];
    const uint8_t eid = request[4];
    // The null and broadcast ids cannot belong to one endpoint. Besides, a stored 0 would read as
    // "not discovered" on D-Bus.
    if (eid == 0x00 || eid == 0xFF)
    {
        logLine("Invalid EID 0x%02x to be assigned", eid);
        response[3] = control::invalidData;
        return;
    }
    // Only "set" (0) and "force" (1) assign an id.
    if (operation > 1)
    {
        response[3] = control::invalidData;
        return;
    }
    // These are separate atomic stores, with ownEid last: a D-Bus reader that sees the first
    // assigned id also sees the bus owner's address and id.
    ctx.busOwnerAddress = srcAddress;
    ctx.busOwnerEid = srcEid;
    ctx.ownEid = eid;
    logLine("SatMC MCTP is discovered and EID is 0x%02x", eid);
    logLine("Bus owner address is 0x%02x and EID is 0x%02x", srcAddress,
            srcEid);
    // Only the endpoint on this one bus writes the state file.
    if (ctx.bus == discoveryStateBus)
    {
        WriteDiscoveryState(discoveryStatePath,
                            {srcAddress, srcEid, ctx.ownAddress.load(), eid});
    }
    // The callback may be unset, and calling an empty std::function would throw.
    if (ctx.discoveryChanged)
    {
        ctx.discoveryChanged();
    }
    // Assignment accepted, no EID pool.
    response.insert(response.end(), {0x00, eid, 0x00});
}

// The data is a count followed by that many entries of 4 bytes: 4 entries make 1 + 16 = 17 bytes,
// a single one makes 5.
void versionSupportResponse(uint8_t messageType, std::vector<uint8_t>& response)
{
    if (messageType == 0x00 || messageType == 0xFF)
    {
        // Base specification and control protocol 1.0 to 1.3.
        response.insert(response.end(),
                        {4, 0xF1, 0xF0, 0xFF, 0x00, 0xF1, 0xF1, 0xFF, 0x00,
                         0xF1, 0xF2, 0xFF, 0x00, 0xF1, 0xF3, 0xFF, 0x00});
    }
    else if (messageType == 0x01)
    {
        response.insert(response.end(), {1, 0xF1, 0xF0, 0xF0, 0x00}); // PLDM
    }
    else
    {
        response[3] = control::typeNotSupported;
    }
}

void fillResponse(EndpointContext& ctx, uint8_t srcAddress, uint8_t srcEid,
                  std::span<const uint8_t> request,
                  std::vector<uint8_t>& response)
{
    const Command* command = findCommand(request[2]);
    if (command == nullptr)
    {
        if (verbose(1))
        {
            logLine("Unsupported MCTP control command 0x%x", request[2]);
        }
        response[3] = control::unsupportedCommand;
        return;
    }
    if (verbose(1))
    {
        logLine("Handle %s request", command->name);
    }
    // Longer requests are refused as well as shorter ones. The handlers below rely on this check
    // when they index the request without testing its size.
    if (request.size() != command->requestLength)
    {
        logLine("Invalid %s request length %zu", command->name, request.size());
        response[3] = control::invalidLength;
        return;
    }
    switch (command->code)
    {
        case control::setEndpointId:
            setEndpointIdResponse(ctx, srcAddress, srcEid, request, response);
            break;
        case control::getEndpointId:
            // Simple endpoint, dynamic EID, no medium-specific data.
            response.insert(response.end(), {ctx.ownEid.load(), 0x00, 0x00});
            break;
        case control::getEndpointUuid:
            response.insert(response.end(), ctx.uuid.begin(), ctx.uuid.end());
            break;
        case control::getVersionSupport:
            versionSupportResponse(request[3], response);
            break;
        case control::getMessageTypeSupport:
            response.insert(response.end(), {2, 0x00, 0x01}); // control, PLDM
            break;
    }
}

} // namespace

int HandleControlRequest(EndpointContext& ctx, uint8_t srcAddress,
                         uint8_t srcEid, uint8_t tag,
                         std::span<const uint8_t> message)
{
    // Returning 0 leaves the message to the caller, so nothing may be sent before this point.
    if (message.empty() || message[0] != 0x00)
    {
        if (verbose(1))
        {
            logLine("Not a MCTP control message");
        }
        return 0;
    }
    // Below 3 bytes there is no command code to echo, so no error response can be built.
    if (message.size() < 3)
    {
        logLine("Invalid MCTP control request length %zu", message.size());
        return 0;
    }
    // Instance id only; Rq and Datagram bits are cleared in the response.
    std::vector<uint8_t> response{0x00, static_cast<uint8_t>(message[1] & 0x1F),
                                  message[2], control::success};
    // Room for the longest response, the 17 data bytes of the version list.
    response.reserve(responseHeaderSize + 17);
    fillResponse(ctx, srcAddress, srcEid, message, response);
    if (response[3] != control::success)
    {
        response.resize(responseHeaderSize);
    }
    if (verbose(2))
    {
        logLine("Generate %zu bytes MCTP control response", response.size());
    }
    // ownEid is read after the request was handled, so the answer to Set Endpoint ID already
    // carries the new id as its source. The result of the send is not passed on: 1 means the
    // request was taken.
    SendMctpMessage(ctx, srcAddress, ctx.ownAddress, srcEid, ctx.ownEid, 0, tag,
                    response);
    return 1;
}

} // namespace busdock
