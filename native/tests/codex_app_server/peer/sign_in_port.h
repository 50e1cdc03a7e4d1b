#pragma once

// The real program's ChatGPT sign-in listens on a fixed loopback port while it waits for the
// browser; the tests that start one hold the ctest resource lock `codex_sign_in_port`.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace wrenfold::tests {

inline constexpr std::uint16_t sign_in_port = 1455;

// Whether 127.0.0.1:1455 is free: a listener there makes the bind fail.
inline bool can_bind_sign_in_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const int yes = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(sign_in_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

}  // namespace wrenfold::tests
