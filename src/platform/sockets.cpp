/*
 * Wraps socket options, receiving, sending and closing so that callers see one behaviour on
 * Winsock and POSIX. Both halves define the same functions over a local native() cast and a shared
 * set_timeout(), differing where the systems do: length types, time-out formats, interrupted calls
 * and SIGPIPE. Nothing is kept between calls, and the handle stays the caller's until
 * close_socket().
 */
#include "platform/sockets.h"

#include <cerrno>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

namespace tolv::platform {

#ifdef _WIN32

namespace {
SOCKET native(socket_handle s) {
    return static_cast<SOCKET>(s);
}
void set_timeout(socket_handle sock, int opt, int msecs) {
    // A time-out of 0 means waiting without limit, so anything below 1 is raised to 1 ms.
    const DWORD ms = static_cast<DWORD>(msecs < 1 ? 1 : msecs);
    setsockopt(native(sock), SOL_SOCKET, opt, reinterpret_cast<const char*>(&ms), sizeof(ms));
}
}  // namespace

void set_listen_options(socket_handle sock) {
    // SO_REUSEADDR on Windows would let another program take the port over; the exclusive
    // option makes a taken port refuse every other binder.
    BOOL yes = TRUE;
    setsockopt(native(sock), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof(yes));
}

void set_receive_timeout(socket_handle sock, int msecs) {
    set_timeout(sock, SO_RCVTIMEO, msecs);
}
void set_send_timeout(socket_handle sock, int msecs) {
    set_timeout(sock, SO_SNDTIMEO, msecs);
}

long long receive_some(socket_handle sock, char* buf, std::size_t len) {
    // Winsock takes the length as an int, so a larger buffer is offered only up to the largest
    // int; the caller gets a shorter read and asks again.
    const int n = recv(native(sock), buf, static_cast<int>(len > 0x7fffffff ? 0x7fffffff : len), 0);
    return n == SOCKET_ERROR ? -1 : n;
}

bool send_all(socket_handle sock, const char* data, std::size_t len) {
    while (len > 0) {
        const int n = send(native(sock), data, static_cast<int>(len > 0x7fffffff ? 0x7fffffff : len), 0);
        // One send may accept only part of the data, so the loop moves on by what was taken. On
        // false, some bytes may already have gone out.
        if (n == SOCKET_ERROR || n == 0) return false;
        data += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

void shutdown_send(socket_handle sock) {
    shutdown(native(sock), SD_SEND);
}
void shutdown_socket(socket_handle sock) {
    shutdown(native(sock), SD_BOTH);
}
void close_socket(socket_handle sock) {
    closesocket(native(sock));
}

#else

namespace {
int native(socket_handle s) {
    return static_cast<int>(s);
}
void set_timeout(socket_handle sock, int opt, int msecs) {
    if (msecs < 1) msecs = 1;
    timeval tv{};
    tv.tv_sec = msecs / 1000;
    // The part below a second goes in as microseconds: 1500 ms becomes 1 s and 500000 us. An
    // all-zero timeval would switch the time-out off, which the minimum of 1 ms prevents.
    tv.tv_usec = static_cast<suseconds_t>((msecs % 1000) * 1000);
    setsockopt(native(sock), SOL_SOCKET, opt, &tv, sizeof(tv));
}
}  // namespace

void set_listen_options(socket_handle sock) {
    // SO_REUSEADDR alone: on Linux it never lets two sockets listen on one port (SO_REUSEPORT
    // would), but it lets a restart bind while earlier connections sit in TIME_WAIT.
    int yes = 1;
    setsockopt(native(sock), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
}

void set_receive_timeout(socket_handle sock, int msecs) {
    set_timeout(sock, SO_RCVTIMEO, msecs);
}
void set_send_timeout(socket_handle sock, int msecs) {
    set_timeout(sock, SO_SNDTIMEO, msecs);
}

long long receive_some(socket_handle sock, char* buf, std::size_t len) {
    for (;;) {
        const ssize_t n = recv(native(sock), buf, len, 0);
        // A signal that interrupts the wait is no socket error, so the call is repeated. An
        // expired time-out has another errno and is returned as -1.
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

bool send_all(socket_handle sock, const char* data, std::size_t len) {
#ifdef MSG_NOSIGNAL
    // Sending to a closed peer then fails with an error return instead of a SIGPIPE, which would
    // end the process by default.
    constexpr int flags = MSG_NOSIGNAL;
#else
    constexpr int flags = 0;
#endif
    while (len > 0) {
        const ssize_t n = send(native(sock), data, len, flags);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

void shutdown_send(socket_handle sock) {
    shutdown(native(sock), SHUT_WR);
}
void shutdown_socket(socket_handle sock) {
    shutdown(native(sock), SHUT_RDWR);
}
void close_socket(socket_handle sock) {
    close(native(sock));
}

#endif

}  // namespace tolv::platform
