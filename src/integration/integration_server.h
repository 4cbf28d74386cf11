#pragma once

#include <functional>
#include <memory>
#include <thread>

#include <QObject>
#include <QString>
#include <nlohmann/json.hpp>

#include "core/add_request.h"

namespace tolv {

class Settings;

namespace bridge {
struct Gate;
class Listener;
}  // namespace bridge

// The loopback HTTP bridge to the browser extension: GET /ping, /pair and /formats, POST /add
// and OPTIONS on 127.0.0.1, on the first free port of INTEGRATION_PORTS (the stored
// `integration_port` first). HTTP/1.0, one request per connection, every connection on its
// own thread, so a format probe of up to 90 s never holds up the others.
//
// start, stop and restart run on the GUI thread. add_requested is emitted on a request thread;
// receivers in other threads get it queued. After stop returns no request thread emits or
// reads the settings any more; requests still being served end with their connection.
class IntegrationServer final : public QObject {
    Q_OBJECT
  public:
    // Runs the format probe for /formats: (url, cookie header, user agent, referer) -> result.
    using FormatLister =
        std::function<nlohmann::ordered_json(const QString&, const QString&, const QString&, const QString&)>;

    // How long a client may take to send its whole request (head and body).
    static constexpr int REQUEST_TIMEOUT_MS = 10000;
    // How long a client may take to send the request head (line and headers); a connection
    // that sends none in this time is closed. A browser sends its head at once.
    static constexpr int HEAD_TIMEOUT_MS = 2000;
    // Largest POST body read; a longer one is refused with 413 before any of it is read.
    static constexpr long long MAX_BODY = 1024 * 1024;
    // Connections served at once; further ones wait for a free thread.
    static constexpr int MAX_CONNECTIONS = 64;

    explicit IntegrationServer(Settings& settings, QObject* parent = nullptr);
    ~IntegrationServer() override;

    IntegrationServer(const IntegrationServer&) = delete;
    IntegrationServer& operator=(const IntegrationServer&) = delete;

    // Opens the listening socket and starts serving; true when running afterwards (also when
    // it already was). False when no port could be bound, or when no pairing token exists
    // (the bridge never runs open to everyone).
    bool start();
    // Stops serving and closes the listening socket; no effect when stopped.
    void stop();
    void restart();

    bool is_running() const { return listener_ != nullptr; }
    // The bound port, or 0 while stopped.
    int port() const { return port_; }

    // The crash-isolated format probe for `url`, its answer unchanged.
    nlohmann::ordered_json list_formats(const QString& url, const QString& cookie = {}, const QString& ua = {},
                                        const QString& referer = {});

    // Replaces the probe /formats runs (tests); an empty function restores the real one.
    void set_format_lister(FormatLister lister);
    // Shortens the request time-out (tests).
    void set_request_timeout_ms(int msecs) { request_timeout_ms_ = msecs; }

  signals:
    // One accepted POST /add, as handover_request reads it.
    void add_requested(const AddRequest& request);

  private:
    Settings& settings_;
    FormatLister lister_;
    int request_timeout_ms_ = REQUEST_TIMEOUT_MS;
    int port_ = 0;
    std::shared_ptr<bridge::Gate> gate_;
    std::shared_ptr<bridge::Listener> listener_;
    std::thread serving_;
};

// The request a POST /add body makes: url (trimmed), type, filename, and every other member as
// an option of the job, with quality "best", headers {} and cookies [] when not given. Empty
// values count as not given; members beginning with "_" and the run's parameters are dropped.
AddRequest handover_request(const nlohmann::ordered_json& body);

}  // namespace tolv
