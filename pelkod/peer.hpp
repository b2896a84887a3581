#pragma once

// Who may use the server from the machine itself.  Every method of the
// protocol reaches the hardware as root does (memory, JTAG, buttons, reset)
// and the device lock only keeps debug tools apart, so a peer on this
// machine is served only when its socket belongs to root or to a user the
// settings allow.  A peer on another host is served: the listen addresses
// decide who can reach the server from outside.

#include <sys/socket.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace pelko
{

class peerCheck
{
  public:
    // users: names or uids; groups: names or gids whose members may.
    peerCheck(std::vector<std::string> users, std::vector<std::string> groups);
    ~peerCheck();
    peerCheck(const peerCheck&) = delete;
    peerCheck& operator=(const peerCheck&) = delete;

    struct verdict
    {
        bool admit;
        // For the log when refused: who and why.
        std::string reason;
    };
    // Decides for an accepted socket.
    verdict check(int fd);

    // True for root and for the uids the settings allow.
    bool allowed(uid_t uid) const;

  private:
    enum class owner
    {
        found,    // uid is the owner of the peer's socket
        notFound, // no socket of this machine is the peer
        closed,   // the peer's socket is gone from its process
        unknown,  // the kernel could not be asked
    };
    owner diagOwner(const sockaddr_storage& peer,
                    const sockaddr_storage& local, uid_t& uid);
    owner procOwner(const sockaddr_storage& peer,
                    const sockaddr_storage& local, uid_t& uid);

    std::vector<std::string> users_;
    std::vector<std::string> groups_;
    int diag_ = -1;
};

} // namespace pelko
