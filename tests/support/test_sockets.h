#pragma once

// The few plain-socket calls the test fixtures make, in one form for Windows (Winsock) and
// POSIX: a loopback TCP connection, sending, waiting for input, closing.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstddef>
#include <cstdint>

namespace tolv::test {

#ifdef _WIN32
using socket_t = SOCKET;
inline constexpr socket_t NO_SOCKET = INVALID_SOCKET;
#else
using socket_t = int;
inline constexpr socket_t NO_SOCKET = -1;
#endif

// A new TCP socket (Winsock started first where needed), or NO_SOCKET.
inline socket_t open_tcp_socket() {
#ifdef _WIN32
    static const bool started = [] {
        WSADATA d;
        return WSAStartup(MAKEWORD(2, 2), &d) == 0;
    }();
    if (!started) return NO_SOCKET;
#endif
    return ::socket(AF_INET, SOCK_STREAM, 0);
}

inline void close_tcp_socket(socket_t s) {
    if (s == NO_SOCKET) return;
#ifdef _WIN32
    ::closesocket(s);
#else
    ::close(s);
#endif
}

inline sockaddr_in loopback_address(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

inline bool connect_loopback(socket_t s, int port) {
    const sockaddr_in a = loopback_address(port);
    return s != NO_SOCKET && ::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

// One send: bytes sent, or a value <= 0 when the peer is gone (never raises SIGPIPE).
inline long long send_some(socket_t s, const char* data, std::size_t len) {
#ifdef _WIN32
    return ::send(s, data, static_cast<int>(len), 0);
#else
    return ::send(s, data, len, MSG_NOSIGNAL);
#endif
}

inline long long recv_some(socket_t s, char* buf, std::size_t len) {
#ifdef _WIN32
    return ::recv(s, buf, static_cast<int>(len), 0);
#else
    return ::recv(s, buf, len, 0);
#endif
}

// True when input (or the end of the stream) is waiting within `timeout_ms`.
inline bool wait_readable(socket_t s, int timeout_ms) {
#ifdef _WIN32
    WSAPOLLFD p{s, POLLRDNORM, 0};
    return ::WSAPoll(&p, 1, timeout_ms) > 0;
#else
    pollfd p{s, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) > 0;
#endif
}

// A port on 127.0.0.1 where nothing listens for as long as this lives. Its socket is bound and
// never listens, so connections to it are refused, and nothing else can take the port meanwhile:
// no server of a test running beside this one, and no connection as its own source port (which
// would connect it to itself).
class RefusingPort {
  public:
    RefusingPort() : fd_(open_tcp_socket()) {
        sockaddr_in a = loopback_address(0);
#ifdef _WIN32
        int len = sizeof a;
#else
        socklen_t len = sizeof a;
#endif
        if (fd_ != NO_SOCKET && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
    }
    ~RefusingPort() { close_tcp_socket(fd_); }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    int port() const { return port_; }

  private:
    socket_t fd_;
    int port_ = 0;
};

}  // namespace tolv::test
