/*
 * Serves RM control over the system D-Bus: switching the IBC/eFuse enables, reading the firmware
 * digest and rediscovering the function areas. CreateRMDbusInterface connects, registers the
 * objects, claims the name and then stays in the event loop, while incoming calls reach the
 * handlers of RmService. Each handler checks the caller first, then the channel if it takes one,
 * and only then uses the rmHandles shared with the monitor. A failure during setup ends the whole
 * process.
 */
#include "rm_service.hpp"

#include "asio_bus.hpp"
#include "control.hpp"
#include "log.hpp"
#include "rm.hpp"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace fusewarden
{

namespace
{

constexpr const char* busName = "xyz.openbmc_project.rm";
constexpr const char* objectPath = "/xyz/openbmc_project/rm/Ctrl";
constexpr const char* interfaceName = "xyz.openbmc_project.rmIntf";

bool DbusInterfaceCreated = false;

using HashReply = sdbus::Struct<bool, std::vector<uint8_t>>;

class RmService
{
  public:
    explicit RmService(sdbus::IConnection& conn) :
        manager(sdbus::createObject(conn, "/")),
        object(sdbus::createObject(conn, objectPath))
    {
        // Lets clients list the objects below the root path through the standard ObjectManager
        // interface.
        manager->addObjectManager();
        // The handlers capture this, so the service has to stay alive and in place while the
        // connection dispatches calls.
        object->registerMethod("EnableIBCEfuse")
            .onInterface(interfaceName)
            .implementedAs([this](uint32_t channel) {
                return switchEnables(channel, true);
            });
        object->registerMethod("DisableIBCEfuse")
            .onInterface(interfaceName)
            .implementedAs([this](uint32_t channel) {
                return switchEnables(channel, false);
            });
        object->registerMethod("GetSHA256HASH")
            .onInterface(interfaceName)
            .implementedAs([this](uint32_t channel) { return hash(channel); });
        object->registerMethod("UpdateAllFuncAreaAddr")
            .onInterface(interfaceName)
            .implementedAs([this]() {
                requireRoot("UpdateAllFuncAreaAddr");
                FindAllFunctionArea();
                // Says that the pass over the RMs was completed, not that each discovery
                // succeeded.
                return true;
            });
        object->finishRegistration();
    }

  private:
    // Every method writes to the devices (enables, or the unlock of a
    // discovery), so only root may call them.
    void requireRoot(const char* method)
    {
        const sdbus::Message* call = object->getCurrentlyProcessedMessage();
        // Starts as -1, not 0, so that a caller whose credentials cannot be read is refused like
        // any other non-root user.
        uid_t uid = static_cast<uid_t>(-1);
        try
        {
            uid = call->getCredsEuid();
        }
        catch (const sdbus::Error&)
        {}
        if (uid != 0)
        {
            console(level::error, srcMain)
                << "Refused " << method << " from " << call->getSender()
                << " (uid " << static_cast<long>(static_cast<int>(uid)) << ")";
            // sdbus sends this back as the error reply, and the exception leaves the handler
            // before it reaches a device.
            throw sdbus::Error("org.freedesktop.DBus.Error.AccessDenied",
                               std::string(method) + " is for root only");
        }
    }

    bool switchEnables(uint32_t channel, bool enable)
    {
        requireRoot(enable ? "EnableIBCEfuse" : "DisableIBCEfuse");
        // The channel indexes rmHandles directly, so 0 to 7 pass and 8 is refused; being unsigned,
        // it needs no lower check.
        if (channel >= oamCount)
        {
            console(level::error, srcMain) << "no such RM channel " << channel;
            return false;
        }
        int oam = static_cast<int>(channel);
        return Ctrl_IBC_Efuse_Enable(rmHandles[channel], oam, enable);
    }

    HashReply hash(uint32_t channel)
    {
        requireRoot("GetSHA256HASH");
        if (channel >= oamCount)
        {
            console(level::error, srcMain) << "no such RM channel " << channel;
            return HashReply{false, {}};
        }
        // Sized before the call because get_RM_SHA256_HASH writes rmHashSize bytes through a bare
        // pointer.
        std::vector<uint8_t> digest(rmHashSize);
        if (!get_RM_SHA256_HASH(rmHandles[channel], static_cast<int>(channel),
                                digest.data()))
        {
            console(level::error, srcMain)
                << "Failed to Get RM HAS for RM channel " << channel;
            return HashReply{false, {}};
        }
        return HashReply{true, std::move(digest)};
    }

    std::unique_ptr<sdbus::IObject> manager;
    std::unique_ptr<sdbus::IObject> object;
};

[[noreturn]] void giveUp(const std::string& why)
{
    console(level::error, srcMain) << "Cannot serve " << busName << ": " << why;
    // _exit skips the stdio cleanup, so buffered log lines would be lost without this flush.
    std::fflush(stdout);
    // The main thread holds no state worth an orderly exit.
    _exit(EXIT_FAILURE);
}

} // namespace

void CreateRMDbusInterface()
{
    boost::asio::io_context io;
    std::unique_ptr<sdbus::IConnection> conn;
    // Declared after conn and therefore destroyed before it, since its objects are registered on
    // that connection.
    std::unique_ptr<RmService> service;
    try
    {
        conn = sdbus::createSystemBusConnection();
        // Objects first: a caller that sees the name finds the methods.
        service = std::make_unique<RmService>(*conn);
        conn->requestName(busName);
    }
    catch (const sdbus::Error& e)
    {
        // Does not return, so conn and service are both set from here on.
        giveUp(e.getMessage());
    }
    DbusInterfaceCreated = true;
    console(level::info, srcMain)
        << "CreateRMDbusInterface,DbusInterfaceCreated:"
        << static_cast<int>(DbusInterfaceCreated);
    common::AsioBus driver(io, *conn);
    // Blocks this thread while the loop has work; runDaemon gives the function a detached thread
    // for that reason.
    io.run();
    console(level::info, srcMain) << "After ioCtx.run()";
}

} // namespace fusewarden
