/*
 * Tests reach the board through this blocking client. control() opens a connection for a single
 * request, strips the reply to its value and turns anything else into an exception, while a
 * ControlSession keeps one connection across requests, so what the server ties to that connection
 * lasts between them.
 */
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

int connectOrThrow()
{
    const int fd = socket::connectTo(socket::controlPath);
    if (fd < 0)
    {
        throw std::runtime_error(std::string("ubbsim control: ") +
                                 socket::controlPath + ": " +
                                 std::strerror(errno));
    }
    return fd;
}

std::string ask(int fd, const std::string& line)
{
    std::string reply;
    if (!socket::sendAll(fd, line + "\n") || !socket::readLine(fd, reply))
    {
        throw std::runtime_error("ubbsim control: no reply to " + line);
    }
    return reply;
}

} // namespace

std::string controlReply(const std::string& line)
{
    ControlSession session;
    return session.request(line);
}

ControlSession::ControlSession() : fd_(connectOrThrow()) {}

ControlSession::~ControlSession()
{
    ::close(fd_);
}

std::string ControlSession::request(const std::string& line)
{
    return ask(fd_, line);
}

std::string control(const std::string& line)
{
    const std::string reply = controlReply(line);
    if (reply == "ok")
    {
        return "";
    }
    // "ok 0xcf" yields "0xcf"; the blank in the prefix keeps a reply such as "okay" from passing
    // as a success.
    if (reply.rfind("ok ", 0) == 0)
    {
        return reply.substr(3);
    }
    throw std::runtime_error(
        "ubbsim: " + line + ": " +
        (reply.rfind("error ", 0) == 0 ? reply.substr(6) : reply));
}

} // namespace ubbsim
