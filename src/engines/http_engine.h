#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include <QString>
#include <QVariantMap>

#include "engines/base.h"
#include "engines/http_probe.h"
#include "engines/http_run.h"
#include "engines/part_target.h"
#include "engines/throttle.h"
#include "net/curl_session.h"

namespace tolv {

// Plain files over HTTP/HTTPS: segmented into a full-size partial file with a resume journal
// when the server gives a size and accepts byte ranges, one stream otherwise. The engine reads
// its configuration from the job, probes the server, settles the name and claims the partial
// file; the transfer itself is the SegmentedTransfer's or the SingleStream's.
class HttpEngine : public BaseEngine {
    Q_OBJECT
  public:
    explicit HttpEngine(Job job, LaunchParams launch = {}, QObject* parent = nullptr);
    ~HttpEngine() override;

    int connections() const { return connections_; }
    qint64 speed_limit() const { return throttle_.limit(); }
    void set_speed_limit(qint64 bytes_per_second) override;

    // "edge101", "firefox" or "chrome", from the forwarded User-Agent.
    QString _impersonate_target() const;
    // The session headers: the default headers, then the extra headers (winning on equal names).
    HeaderList session_headers() const;
    // A transfer session: impersonating when an impersonating libcurl is installed.
    std::unique_ptr<CurlSession> _session() const;
    // The session a connection starts with: the probe's, while it is kept (see probe_session_),
    // else a new one.
    std::unique_ptr<CurlSession> _connection_session();
    // The probe: HEAD, or GET without the body when HEAD gives no size.
    ProbeResult _head();

    // Waits as the speed limit requires after `n` bytes were written (connection threads and the
    // single stream). Returns the time it slept (tests look at it).
    std::chrono::microseconds _throttle(qint64 n);

  protected:
    void _run() override;

  private:
    // The digest the finished file must have: the job's checksum option, else the server's.
    std::optional<Checksum> _expected_checksum(const ProbeResult& probe) const;
    // The segmented transfer; false when the server turned out to ignore ranges (nothing was
    // signalled then, and the single stream takes over).
    bool _segmented(const HttpRun& run, qint64 total);
    void _single_stream(const HttpRun& run, qint64 total, const QString& name);
    // The file of this download is complete already: only its journal was left to go.
    void _finish_found(const HttpRun& run, qint64 total);
    void log_session_choice(const CurlSession& s) const;

    int connections_ = 8;
    bool verify_tls_ = true;
    QVariantMap extra_headers_;
    QString resolved_url_;
    // The https link redirects to plain http: the link's cookies, referrer and authorization are
    // left out of every session from then on (set by the probe, before any connection starts).
    bool credentials_dropped_ = false;
    // The probe's session when it is just what a transfer session would be (the plain client:
    // no impersonating libcurl for this target), for the first connection to go on over the
    // connection the probe opened. Dropped when the run ends.
    std::mutex probe_session_lock_;
    std::unique_ptr<CurlSession> probe_session_;
    PartClaim claim_;  // this run's claim on its partial file
    Throttle throttle_;
    mutable std::atomic<bool> session_logged_{false};
};

}  // namespace tolv
