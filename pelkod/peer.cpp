/*
 * Decides whether a TCP client may connect by finding which local user owns the socket at its far
 * end. check() reads both addresses of the connection, turns mapped IPv4 into plain IPv4, and asks
 * the kernel through netlink, then through the tables in /proc if that gives no owner. A uid found
 * this way goes to allowed(), which compares it with root and the configured users and groups.
 * When no owner turns up, the outcome depends on whether the peer's address belongs to this
 * machine. Addresses and ports stay in network byte order until they are printed.
 */
#include "peer.hpp"

#include "settings.hpp"

#include <arpa/inet.h>
#include <grp.h>
#include <ifaddrs.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace pelko
{

namespace
{

// An IPv4 peer of a dual-stack socket shows as ::ffff:a.b.c.d; the kernel
// keeps its socket as IPv4.
sockaddr_storage plain(const sockaddr_storage& a)
{
    if (a.ss_family != AF_INET6)
    {
        return a;
    }
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
    if (!IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr))
    {
        return a;
    }
    sockaddr_storage out{};
    auto& v4 = reinterpret_cast<sockaddr_in&>(out);
    v4.sin_family = AF_INET;
    v4.sin_port = v6.sin6_port;
    // The IPv4 address is the last 4 of the 16 bytes. The port above needs no conversion, as both
    // structures hold it in network order.
    std::memcpy(&v4.sin_addr, v6.sin6_addr.s6_addr + 12, 4);
    return out;
}

// The result is in network byte order, as the netlink request wants it; text() and procText()
// convert it. A family other than AF_INET is read as IPv6, so check() turns other families away
// first.
uint16_t portOf(const sockaddr_storage& a)
{
    return a.ss_family == AF_INET
               ? reinterpret_cast<const sockaddr_in&>(a).sin_port
               : reinterpret_cast<const sockaddr_in6&>(a).sin6_port;
}

// The address bytes (4 or 16).
const uint8_t* addressOf(const sockaddr_storage& a, size_t& n)
{
    if (a.ss_family == AF_INET)
    {
        n = 4;
        return reinterpret_cast<const uint8_t*>(
            &reinterpret_cast<const sockaddr_in&>(a).sin_addr);
    }
    n = 16;
    return reinterpret_cast<const sockaddr_in6&>(a).sin6_addr.s6_addr;
}

std::string text(const sockaddr_storage& a)
{
    char host[INET6_ADDRSTRLEN] = "?";
    size_t n = 0;
    inet_ntop(a.ss_family, addressOf(a, n), host, sizeof host);
    const unsigned port = ntohs(portOf(a));
    std::string out;
    if (a.ss_family == AF_INET6)
    {
        out += '[';
        out += host;
        out += ']';
    }
    else
    {
        out += host;
    }
    out += ':';
    out += std::to_string(port);
    return out;
}

bool sameAddress(const sockaddr_storage& a, const sockaddr* b)
{
    // An interface entry may have no address, or one of another family such as a link-layer
    // address. The family test also guarantees that both sides have n bytes to compare.
    if (b == nullptr || b->sa_family != a.ss_family)
    {
        return false;
    }
    size_t n = 0;
    const uint8_t* bytes = addressOf(a, n);
    const void* other =
        b->sa_family == AF_INET
            ? static_cast<const void*>(
                  &reinterpret_cast<const sockaddr_in*>(b)->sin_addr)
            : static_cast<const void*>(
                  reinterpret_cast<const sockaddr_in6*>(b)->sin6_addr.s6_addr);
    return std::memcmp(bytes, other, n) == 0;
}

// Loopback or an address of one of this machine's interfaces; true too
// when the interfaces cannot be listed, so that an unknown owner is never
// taken for a remote host.
bool fromThisMachine(const sockaddr_storage& peer)
{
    size_t n = 0;
    const uint8_t* bytes = addressOf(peer, n);
    if (peer.ss_family == AF_INET && bytes[0] == 127)
    {
        return true;
    }
    if (peer.ss_family == AF_INET6 &&
        IN6_IS_ADDR_LOOPBACK(
            &reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr))
    {
        return true;
    }
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
    {
        return true;
    }
    bool local = false;
    for (ifaddrs* i = list; i != nullptr && !local; i = i->ifa_next)
    {
        local = sameAddress(peer, i->ifa_addr);
    }
    freeifaddrs(list);
    return local;
}

bool number(const std::string& s, unsigned long& out)
{
    // strtoul alone would accept leading spaces, a sign or trailing letters, so anything but
    // digits is refused beforehand.
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos)
    {
        return false;
    }
    // strtoul reports overflow through errno and leaves it alone on success, so an old value has
    // to be cleared.
    errno = 0;
    out = std::strtoul(s.c_str(), nullptr, 10);
    return errno == 0;
}

// /proc/net/tcp's form of an address and port: each 32-bit word of the
// address as the machine holds it, in hex, then the port.
std::string procText(const sockaddr_storage& a)
{
    size_t n = 0;
    const uint8_t* bytes = addressOf(a, n);
    std::string out;
    char word[9];
    for (size_t i = 0; i < n; i += 4)
    {
        uint32_t v = 0;
        std::memcpy(&v, bytes + i, 4);
        std::snprintf(word, sizeof word, "%08X", v);
        out += word;
    }
    char port[6];
    std::snprintf(port, sizeof port, "%04X", ntohs(portOf(a)));
    return out + ":" + port;
}

// The kernel's number for the listening state, the same one that /proc writes as 0A.
constexpr unsigned tcpListen = 10;

} // namespace

peerCheck::peerCheck(std::vector<std::string> users,
                     std::vector<std::string> groups) :
    users_(std::move(users)),
    groups_(std::move(groups))
{
    // Opened once: a check must not need a descriptor when they run out.
    diag_ = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
}

peerCheck::~peerCheck()
{
    if (diag_ >= 0)
    {
        close(diag_);
    }
}

// Goes from cheap to costly: root, then the user list, then the group list, which needs the
// account and its memberships. Names are looked up anew on each call, so account changes count
// without a restart.
bool peerCheck::allowed(uid_t uid) const
{
    if (uid == 0)
    {
        return true;
    }
    for (const std::string& user : users_)
    {
        unsigned long id = 0;
        // An entry made of digits is taken as a uid and not looked up as a name; "1000" matches
        // uid 1000 even if no such account exists.
        if (number(user, id) ? id == uid : [&] {
                const passwd* pw = getpwnam(user.c_str());
                return pw != nullptr && pw->pw_uid == uid;
            }())
        {
            return true;
        }
    }
    if (groups_.empty())
    {
        return false;
    }
    // Memberships are found through the account name, so a uid without an account cannot match a
    // group entry.
    const passwd* pw = getpwuid(uid);
    if (pw == nullptr)
    {
        return false;
    }
    // Copied because pw points to static storage that later account lookups may overwrite.
    const std::string name = pw->pw_name;
    const gid_t primary = pw->pw_gid;
    int count = 64;
    std::vector<gid_t> gids(count);
    // When 64 places are too few, the call fails and leaves the needed number in count, so the
    // second try has room. If that fails too, only the primary group remains.
    if (getgrouplist(name.c_str(), primary, gids.data(), &count) < 0)
    {
        gids.resize(count);
        if (getgrouplist(name.c_str(), primary, gids.data(), &count) < 0)
        {
            count = 0;
        }
    }
    gids.resize(count);
    gids.push_back(primary);
    for (const std::string& group : groups_)
    {
        unsigned long id = 0;
        gid_t gid = 0;
        if (number(group, id))
        {
            gid = static_cast<gid_t>(id);
        }
        else if (const struct group* gr = getgrnam(group.c_str()))
        {
            gid = gr->gr_gid;
        }
        else
        {
            // A group name that does not exist is skipped, and the remaining entries still count.
            continue;
        }
        for (gid_t g : gids)
        {
            if (g == gid)
            {
                return true;
            }
        }
    }
    return false;
}

// Asks the kernel about exactly one socket, the peer's own end of the connection. It writes uid
// only when it returns found; the other results leave it untouched.
peerCheck::owner peerCheck::diagOwner(const sockaddr_storage& peer,
                                      const sockaddr_storage& local, uid_t& uid)
{
    if (diag_ < 0)
    {
        return owner::unknown;
    }
    static uint32_t sequence = 0;
    struct
    {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = ++sequence;
    inet_diag_req_v2& r = message.request;
    r.sdiag_family = static_cast<uint8_t>(peer.ss_family);
    r.sdiag_protocol = IPPROTO_TCP;
    // All state bits are set, so a connection that is already closing is not filtered out.
    r.idiag_states = ~0U;
    // The peer's socket: its own end is the peer address, its far end ours.
    r.id.idiag_sport = portOf(peer);
    r.id.idiag_dport = portOf(local);
    size_t n = 0;
    // The address fields hold 16 bytes; for IPv4 the first 4 are filled and the rest stay zero
    // from the initialiser. The same n serves both ends, which relies on peer and local being of
    // one family.
    std::memcpy(r.id.idiag_src, addressOf(peer, n), n);
    std::memcpy(r.id.idiag_dst, addressOf(local, n), n);
    // No cookie is known for the peer's socket, so the kernel matches by addresses and ports
    // alone.
    r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(diag_, &message, sizeof message, 0,
               reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0)
    {
        return owner::unknown;
    }
    // The kernel answers within the send; a reply of an earlier question
    // that was not read has another sequence number.
    alignas(nlmsghdr) uint8_t buffer[8192];
    while (true)
    {
        // Does not block: once no reply is left to read, the call fails and the owner is unknown.
        // Datagrams holding only older replies are used up on the way.
        const ssize_t got = recv(diag_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR)
        {
            continue;
        }
        if (got < 0)
        {
            return owner::unknown;
        }
        const size_t end = static_cast<size_t>(got);
        for (size_t at = 0; at + sizeof(nlmsghdr) <= end;)
        {
            auto* h = reinterpret_cast<nlmsghdr*>(buffer + at);
            // A length shorter than a header would stall the walk, and one beyond the received
            // bytes would read past them; either ends this datagram.
            if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > end - at)
            {
                break;
            }
            // The position moves on before the checks below, so that their continue reaches the
            // next message and not the same one again.
            at += NLMSG_ALIGN(h->nlmsg_len);
            if (h->nlmsg_seq != message.header.nlmsg_seq)
            {
                continue;
            }
            if (h->nlmsg_type == NLMSG_ERROR)
            {
                const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
                // ENOENT means that the kernel found no such socket. Other errors say nothing
                // about the socket and so stay unknown; check() tries /proc after both.
                return e->error == -ENOENT ? owner::notFound : owner::unknown;
            }
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            {
                return owner::unknown;
            }
            const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            // The lookup falls back to listening sockets: only the very
            // connection counts.
            if (m->idiag_state == tcpListen ||
                m->id.idiag_sport != r.id.idiag_sport ||
                m->id.idiag_dport != r.id.idiag_dport ||
                std::memcmp(m->id.idiag_src, r.id.idiag_src, n) != 0 ||
                std::memcmp(m->id.idiag_dst, r.id.idiag_dst, n) != 0)
            {
                return owner::notFound;
            }
            // No inode: the socket was closed and lingers in the kernel,
            // where its owner reads as root.
            if (m->idiag_inode == 0)
            {
                return owner::closed;
            }
            uid = m->idiag_uid;
            return owner::found;
        }
    }
}

// Finds the same answer by reading the table row by row. It has to open a file on each call,
// unlike diagOwner(), and reports unknown if that fails.
peerCheck::owner peerCheck::procOwner(const sockaddr_storage& peer,
                                      const sockaddr_storage& local, uid_t& uid)
{
    std::ifstream table(peer.ss_family == AF_INET ? "/proc/net/tcp"
                                                  : "/proc/net/tcp6");
    if (!table)
    {
        return owner::unknown;
    }
    const std::string near = procText(peer);
    const std::string far = procText(local);
    std::string row;
    // The first row holds the column headings.
    std::getline(table, row);
    while (std::getline(table, row))
    {
        std::istringstream fields(row);
        std::string slot, from, to, state, queues, timer, retransmits, uidText,
            timeout, inode;
        // Ten fields separated by blanks. The queue sizes and the timer are pairs joined by a
        // colon, so each pair reads as one field.
        if (!(fields >> slot >> from >> to >> state >> queues >> timer >>
              retransmits >> uidText >> timeout >> inode))
        {
            continue;
        }
        // The row wanted is the client's, so the peer address stands in the local column and the
        // server's in the remote one.
        if (from != near || to != far || state == "0A")
        {
            continue;
        }
        // Inode 0 has the meaning it has in diagOwner(): no process holds the socket any more, and
        // the uid column cannot be used.
        if (inode == "0")
        {
            return owner::closed;
        }
        unsigned long id = 0;
        if (!number(uidText, id))
        {
            return owner::unknown;
        }
        uid = static_cast<uid_t>(id);
        return owner::found;
    }
    return owner::notFound;
}

// Returns the decision together with a reason for a refusal, which is empty when the peer is
// accepted. The descriptor is only queried, neither read from nor closed.
peerCheck::verdict peerCheck::check(int fd)
{
    sockaddr_storage peer{};
    sockaddr_storage local{};
    socklen_t n = sizeof peer;
    socklen_t m = sizeof local;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &n) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &m) != 0 ||
        (peer.ss_family != AF_INET && peer.ss_family != AF_INET6))
    {
        return {false, "its peer address cannot be read"};
    }
    // Both ends are converted, not just the peer, since the lookups compare addresses of one
    // family and a dual-stack socket reports both in mapped form.
    peer = plain(peer);
    local = plain(local);
    uid_t uid = 0;
    owner found = diagOwner(peer, local, uid);
    if (found == owner::unknown || found == owner::notFound)
    {
        // Without the kernel's socket diagnostics (or for a peer it does
        // not know), the socket table in /proc answers the same.
        const owner again = procOwner(peer, local, uid);
        // An unknown from /proc does not replace what the first lookup said, while a definite
        // answer does.
        if (again != owner::unknown)
        {
            found = again;
        }
    }
    const std::string who = "peer " + text(peer);
    switch (found)
    {
        case owner::found:
            if (allowed(uid))
            {
                return {true, ""};
            }
            return {false, who + ": its socket belongs to uid " +
                               std::to_string(uid) +
                               ", which is neither root nor allowed by "
                               "allow_users or allow_groups in " +
                               settingsPath};
        // Only a socket that this machine's kernel still lists can end here, so the peer is local
        // and its user can no longer be told.
        case owner::closed:
            return {false, who + ": its socket is closed, its owner unknown"};
        case owner::notFound:
        case owner::unknown:
            // A client on another host has no socket here, so not finding one is the normal case
            // and the peer passes this check. From one of this machine's own addresses a socket
            // should have turned up, and the peer is refused.
            if (!fromThisMachine(peer))
            {
                return {true, ""};
            }
            return {false, who + ": the owner of its socket cannot be found"};
    }
    return {false, who};
}

} // namespace pelko
