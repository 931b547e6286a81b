#pragma once

// For tests that run a ring server: it listens on every address, so they run
// only under tests/in_own_netns.sh, which marks the namespace it made.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace kalvex::testing {

inline bool inOwnNamespace()
{
    return std::getenv("KALVEX_OWN_NETNS") != nullptr;
}

// Whether something accepts on the loopback's `port`.
inline bool portOpen(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

}  // namespace kalvex::testing
