#pragma once

#include <cstddef>
#include <cstdint>

// The few socket calls whose form differs between Windows and POSIX, for the loopback server.
namespace tolv::platform {

// A native socket handle (a file descriptor on POSIX, a SOCKET on Windows).
using socket_handle = std::intptr_t;

// Options for a listening socket before it is bound: a port held by another program stays
// refused to us (no SO_REUSEPORT sharing on Linux; SO_EXCLUSIVEADDRUSE on Windows), while a
// restart may bind again over connections that are still closing (SO_REUSEADDR on POSIX).
void set_listen_options(socket_handle sock);

// Limits how long one receive or one send may block (milliseconds, at least 1).
void set_receive_timeout(socket_handle sock, int msecs);
void set_send_timeout(socket_handle sock, int msecs);

// One receive: bytes read, 0 at the end of the stream, -1 on an error or a time-out.
long long receive_some(socket_handle sock, char* buf, std::size_t len);

// Sends all of `data`; false when the peer is gone or a send timed out. Never raises SIGPIPE.
bool send_all(socket_handle sock, const char* data, std::size_t len);

// Ends the sending direction: the peer reads the end of the stream after what was sent.
void shutdown_send(socket_handle sock);

// Ends both directions (wakes a thread blocked in accept or receive), then closes.
void shutdown_socket(socket_handle sock);
void close_socket(socket_handle sock);

}  // namespace tolv::platform
