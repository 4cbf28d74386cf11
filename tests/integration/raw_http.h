#pragma once

// A bare HTTP client over a plain socket, for tests that must send exactly the bytes they
// choose (no Host, a foreign Host, a short body) and see exactly the bytes that come back.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "support/test_sockets.h"

namespace tolv::test {

struct RawReply {
    bool connected = false;
    std::string raw;          // everything received until the server closed
    std::string status_line;  // "HTTP/1.0 200 OK"
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order received
    std::string body;
    bool closed = false;  // the server ended the connection (end of stream seen)

    std::vector<std::string> header_names() const {
        std::vector<std::string> names;
        for (const auto& h : headers) names.push_back(h.first);
        return names;
    }
    std::string header(const std::string& name) const {
        for (const auto& h : headers)
            if (h.first == name) return h.second;
        return {};
    }
};

// A connection held open by the test (to send a request in parts).
class RawConnection {
  public:
    explicit RawConnection(int port) {
        fd_ = open_tcp_socket();
        connected_ = connect_loopback(fd_, port);
    }
    ~RawConnection() { close_tcp_socket(fd_); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return connected_; }

    bool send(const std::string& data) {
        std::size_t at = 0;
        while (at < data.size()) {
            const long long n = send_some(fd_, data.data() + at, data.size() - at);
            if (n <= 0) return false;
            at += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Reads until the server closes or `timeout_ms` passes, and splits the reply.
    RawReply read_reply(int timeout_ms = 10000) {
        RawReply r;
        r.connected = connected_;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        char buf[16384];
        while (connected_) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
            if (left <= 0) break;
            if (!wait_readable(fd_, static_cast<int>(left))) break;
            const long long n = recv_some(fd_, buf, sizeof buf);
            if (n <= 0) {
                r.closed = true;
                break;
            }
            r.raw.append(buf, static_cast<std::size_t>(n));
        }
        const auto head_end = r.raw.find("\r\n\r\n");
        const std::string head = r.raw.substr(0, head_end);
        if (head_end != std::string::npos) r.body = r.raw.substr(head_end + 4);
        std::size_t at = 0;
        bool first = true;
        while (at <= head.size() && !head.empty()) {
            auto nl = head.find("\r\n", at);
            if (nl == std::string::npos) nl = head.size();
            const std::string line = head.substr(at, nl - at);
            if (first) {
                r.status_line = line;
                const auto sp = line.find(' ');
                if (sp != std::string::npos) r.status = std::atoi(line.c_str() + sp + 1);
                first = false;
            } else if (const auto c = line.find(": "); c != std::string::npos) {
                r.headers.emplace_back(line.substr(0, c), line.substr(c + 2));
            }
            at = nl + 2;
        }
        return r;
    }

  private:
    socket_t fd_ = NO_SOCKET;
    bool connected_ = false;
};

// One whole request: connect, send, read the reply until the server closes.
inline RawReply raw_request(int port, const std::string& request, int timeout_ms = 10000) {
    RawConnection c(port);
    if (!c.connected()) return {};
    c.send(request);
    return c.read_reply(timeout_ms);
}

}  // namespace tolv::test
