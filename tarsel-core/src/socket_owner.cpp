#include "socket_owner.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>

namespace tarsel::core {
namespace {

constexpr std::uint32_t kMappedPrefix = 0x0000FFFFu;  // ::ffff:a.b.c.d

struct Tuple {
    std::uint32_t localAddr;
    std::uint16_t localPort;
    std::uint32_t remoteAddr;
    std::uint16_t remotePort;
};

// One exact lookup in the kernel's socket hash: constant time however many sockets the
// machine holds (the tables in /proc list every one of them, TIME_WAIT included).
// Nothing when the kernel cannot be asked; -1 when it has no such socket.
std::optional<long> askKernel(const Tuple &t) {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return std::nullopt;
    std::optional<long> owner;
    for (const int family : {AF_INET, AF_INET6}) {
        struct {
            nlmsghdr header;
            inet_diag_req_v2 request;
        } query{};
        query.header.nlmsg_len = sizeof query;
        query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        query.header.nlmsg_flags = NLM_F_REQUEST;
        query.request.sdiag_family = static_cast<std::uint8_t>(family);
        query.request.sdiag_protocol = IPPROTO_TCP;
        query.request.idiag_states = ~0u;
        query.request.id.idiag_sport = t.localPort;
        query.request.id.idiag_dport = t.remotePort;
        const int at = family == AF_INET ? 0 : 3;
        if (family == AF_INET6) query.request.id.idiag_src[2] = query.request.id.idiag_dst[2] = htonl(kMappedPrefix);
        query.request.id.idiag_src[at] = t.localAddr;
        query.request.id.idiag_dst[at] = t.remoteAddr;
        query.request.id.idiag_cookie[0] = query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(fd, &query, sizeof query, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) < 0) break;
        alignas(nlmsghdr) char buffer[8192];
        ssize_t n;
        do n = ::recv(fd, buffer, sizeof buffer, 0);
        while (n < 0 && errno == EINTR);
        if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) break;
        const auto *reply = reinterpret_cast<const nlmsghdr *>(buffer);
        if (!NLMSG_OK(reply, static_cast<unsigned>(n))) break;
        if (reply->nlmsg_type == SOCK_DIAG_BY_FAMILY && reply->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            // Without a connected socket the kernel answers with a listener on the local
            // address and port: that is nobody's connection.
            const auto *found = static_cast<const inet_diag_msg *>(NLMSG_DATA(reply));
            const bool connected = found->idiag_state != TCP_LISTEN && found->id.idiag_sport == t.localPort &&
                                   found->id.idiag_dport == t.remotePort;
            owner = connected ? static_cast<long>(found->idiag_uid) : -1;
            break;
        }
        if (reply->nlmsg_type != NLMSG_ERROR) break;
        // ENOENT: no such socket in this family; anything else: the kernel cannot say.
        if (static_cast<const nlmsgerr *>(NLMSG_DATA(reply))->error != -ENOENT) break;
        owner = -1;
    }
    ::close(fd);
    return owner;
}

std::string hex32(std::uint32_t networkOrder) {
    // The kernel prints each 32-bit group of an address as the number it is in memory.
    char out[9];
    std::snprintf(out, sizeof out, "%08X", networkOrder);
    return out;
}

long readProcTables(const std::string &procRoot, const Tuple &t) {
    char ports[2][5];
    std::snprintf(ports[0], sizeof ports[0], "%04X", ntohs(t.localPort));
    std::snprintf(ports[1], sizeof ports[1], "%04X", ntohs(t.remotePort));
    const std::string mapped = "0000000000000000" + hex32(htonl(kMappedPrefix));
    const std::string wanted[2][2] = {
        {hex32(t.localAddr) + ":" + ports[0], hex32(t.remoteAddr) + ":" + ports[1]},
        {mapped + hex32(t.localAddr) + ":" + ports[0], mapped + hex32(t.remoteAddr) + ":" + ports[1]}};
    const char *tables[2] = {"/net/tcp", "/net/tcp6"};
    for (int i = 0; i < 2; ++i) {
        std::ifstream in(procRoot + tables[i]);
        std::string line;
        std::getline(in, line);  // the column names
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits;
            long uid = -1;
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
            if (local == wanted[i][0] && remote == wanted[i][1]) return uid;
        }
    }
    return -1;
}

}  // namespace

long socketOwner(const std::string &procRoot, std::uint32_t localAddr, std::uint16_t localPort,
                 std::uint32_t remoteAddr, std::uint16_t remotePort) {
    const Tuple t{localAddr, localPort, remoteAddr, remotePort};
    if (std::optional<long> owner = askKernel(t)) return *owner;
    return readProcTables(procRoot, t);
}

}  // namespace tarsel::core
