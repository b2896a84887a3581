#include "control_client.hpp"

#include "line_socket.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace ubbsim
{

namespace
{

// One request and its reply line over a fresh connection.
std::string ask(const std::string& line)
{
    const int fd = socket::connectTo(socket::controlPath);
    if (fd < 0)
    {
        throw std::runtime_error(std::string("ubbsim control: ") +
                                 socket::controlPath + ": " +
                                 std::strerror(errno));
    }
    std::string reply;
    const bool ok =
        socket::sendAll(fd, line + "\n") && socket::readLine(fd, reply);
    ::close(fd);
    if (!ok)
    {
        throw std::runtime_error("ubbsim control: no reply to " + line);
    }
    return reply;
}

} // namespace

std::string controlReply(const std::string& line)
{
    return ask(line);
}

std::string control(const std::string& line)
{
    const std::string reply = controlReply(line);
    if (reply == "ok")
    {
        return "";
    }
    if (reply.rfind("ok ", 0) == 0)
    {
        return reply.substr(3);
    }
    throw std::runtime_error(
        "ubbsim: " + line + ": " +
        (reply.rfind("error ", 0) == 0 ? reply.substr(6) : reply));
}

} // namespace ubbsim
