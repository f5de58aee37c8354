#pragma once
// Who owns the other end of a loopback connection: the Core answers only processes of
// the user who runs it.
#include <cstdint>
#include <string>

namespace tarsel::core {

// The owner (uid) of this machine's IPv4 TCP socket at `local` connected to `remote`
// (addresses and ports as in a sockaddr_in, in network order), also when it is an IPv6
// socket speaking IPv4; -1 when there is no such socket. Asks the kernel for that one
// socket (sock_diag); where the kernel cannot say, reads /proc/net/tcp and tcp6 under
// `procRoot`.
long socketOwner(const std::string &procRoot, std::uint32_t localAddr, std::uint16_t localPort,
                 std::uint32_t remoteAddr, std::uint16_t remotePort);

}  // namespace tarsel::core
