#include "engines/http_engine.h"

#include <algorithm>
#include <string>

#include <QFileInfo>
#include <QUrl>

#include "core/categories.h"
#include "core/config.h"
#include "core/errors.h"
#include "core/fsutil.h"
#include "core/helpers.h"
#include "core/logging.h"
#include "engines/finish_record.h"
#include "engines/segmented_transfer.h"
#include "engines/single_stream.h"

namespace tolv {

namespace {

auto log() {
    return get_logger("http");
}

std::string s(const QString& q) {
    return q.toStdString();
}

// Largest size accepted from a server (1 EiB): far beyond any disk, and offsets plus a piece
// stay clear of overflow.
constexpr qint64 MAX_FILE_BYTES = qint64{1} << 60;

QString size_refusal_text(qint64 total) {
    return QStringLiteral(
               "The server reports a size of %1 bytes for this file \u2014 more than any disk can hold. "
               "The link does not lead to a real file.")
        .arg(total);
}

const QString CHANGED_TEXT = QStringLiteral(
    "The file changed on the server while it was being downloaded, and again when it was started anew. "
    "Try again later.");

}  // namespace

HttpEngine::HttpEngine(Job j, LaunchParams l, QObject* parent) : BaseEngine(std::move(j), std::move(l), parent) {
    connections_ = job.connections <= 0 ? 8 : std::clamp(job.connections, 1, 32);
    verify_tls_ = !launch.insecure;
    throttle_.set_limit(std::max<qint64>(launch.speed_limit_bps, 0));
    const auto headers = job.options.headers.value_or(QMap<QString, QString>());
    for (auto it = headers.begin(); it != headers.end(); ++it) {
        if (!it.value().isEmpty()) extra_headers_.insert(it.key(), it.value());
    }
    resolved_url_ = job.url;
}

HttpEngine::~HttpEngine() = default;

QString HttpEngine::_impersonate_target() const {
    QString ua = extra_headers_.value(QStringLiteral("User-Agent")).toString();
    if (ua.isEmpty()) ua = extra_headers_.value(QStringLiteral("user-agent")).toString();
    if (ua.contains(QStringLiteral("Edg/"))) return QStringLiteral("edge101");
    if (ua.contains(QStringLiteral("Firefox/"))) return QStringLiteral("firefox");
    return QStringLiteral("chrome");
}

HeaderList HttpEngine::session_headers() const {
    HeaderList out;
    auto put = [&out](const QString& name, const QString& value) {
        out.erase(std::remove_if(out.begin(), out.end(),
                                 [&](const auto& h) { return h.first.compare(name, Qt::CaseInsensitive) == 0; }),
                  out.end());
        out.emplace_back(name, value);
    };
    const QVariantMap defaults = default_headers();
    for (auto it = defaults.begin(); it != defaults.end(); ++it) put(it.key(), it.value().toString());
    for (auto it = extra_headers_.begin(); it != extra_headers_.end(); ++it) put(it.key(), it.value().toString());
    // The file's own bytes: a compressed answer to a range is no part of the file.
    put(QStringLiteral("Accept-Encoding"), QStringLiteral("identity"));
    if (credentials_dropped_) {
        out.erase(std::remove_if(out.begin(), out.end(),
                                 [](const auto& h) {
                                     for (const char* name : {"Cookie", "Referer", "Authorization"})
                                         if (h.first.compare(QLatin1String(name), Qt::CaseInsensitive) == 0)
                                             return true;
                                     return false;
                                 }),
                  out.end());
    }
    return out;
}

std::unique_ptr<CurlSession> HttpEngine::_session() const {
    auto session = std::make_unique<CurlSession>(session_headers(), verify_tls_, _impersonate_target(),
                                                 receive_buffer_bytes(connections_));
    log_session_choice(*session);
    return session;
}

std::unique_ptr<CurlSession> HttpEngine::_connection_session() {
    std::unique_ptr<CurlSession> kept;
    {
        std::lock_guard g(probe_session_lock_);
        kept = std::move(probe_session_);
    }
    if (!kept) return _session();
    log_session_choice(*kept);
    return kept;
}

void HttpEngine::log_session_choice(const CurlSession& session) const {
    bool expected = false;
    if (!session_logged_.compare_exchange_strong(expected, true)) return;
    if (session.impersonating())
        log()->info("job {}: transfer sessions impersonate {} ({})", job_id, s(session.impersonated_as()),
                    s(session.api().name));
    else
        log()->info("job {}: transfer sessions use plain libcurl (no impersonating libcurl for {})", job_id,
                    s(_impersonate_target()));
}

ProbeResult HttpEngine::_head() {
    // Always the plain client. When the transfer sessions are the plain client too, the probe's
    // is made as they are (the receive buffer is theirs; the probe reads no body) and is kept for
    // the first connection.
    const bool keep = impersonating_curl(_impersonate_target()) == nullptr;
    auto made =
        std::make_unique<CurlSession>(session_headers(), verify_tls_, QString(), receive_buffer_bytes(connections_));
    // A session that carries the link's credentials never follows it from https to plain http;
    // when the link goes there, it is followed again by a session without them.
    const bool from_https = QUrl(job.url).scheme() == QLatin1String("https");
    ProbeResult out = probe_file(*made, job.url, *this, from_https && !credentials_dropped_);
    if (out.left_https && !is_stopping()) {
        log()->info("job {}: the link leads from https to plain http; its cookies, referrer and authorization stay "
                    "behind",
                    job_id);
        credentials_dropped_ = true;
        made = std::make_unique<CurlSession>(session_headers(), verify_tls_, QString(),
                                             receive_buffer_bytes(connections_));
        out = probe_file(*made, job.url, *this);
    }
    if (!out.resolved_url.isEmpty()) resolved_url_ = out.resolved_url;
    if (keep && !is_stopping()) {
        std::lock_guard g(probe_session_lock_);
        probe_session_ = std::move(made);
    }
    return out;
}

void HttpEngine::set_speed_limit(qint64 bytes_per_second) {
    bytes_per_second = std::max<qint64>(0, bytes_per_second);
    if (bytes_per_second == throttle_.limit()) return;
    log()->info("job {}: speed limit now {}", job_id,
                bytes_per_second > 0 ? human_speed(bytes_per_second).toStdString() : std::string("none"));
    throttle_.set_limit(bytes_per_second);
}

std::chrono::microseconds HttpEngine::_throttle(qint64 n) {
    return throttle_.take(n, [this] { return is_stopping(); });
}

void HttpEngine::_run() {
    resolved_url_ = job.url;
    const QString folder = job.save_folder();
    ensure_dir_safe(folder);
    // A probe's session no connection took goes with the run (and its connection with it).
    const struct ProbeSessionGuard {
        HttpEngine* e;
        ~ProbeSessionGuard() {
            std::lock_guard g(e->probe_session_lock_);
            e->probe_session_.reset();
        }
    } probe_session_guard{this};
    ProbeResult probe = _head();
    if (is_stopping()) {
        emit sig_stopped(job_id);
        return;
    }
    QString name = job.filename && !job.filename->isEmpty() ? sanitize_filename(*job.filename) : probe.name;
    const qint64 total = probe.total.value_or(0);
    if (total > MAX_FILE_BYTES) throw RuntimeError(size_refusal_text(total));
    // One writer per partial file: the name is settled and its partial file claimed before
    // anything is created, and the claim holds until this run ends.
    const struct ClaimGuard {
        PartClaim& claim;
        ~ClaimGuard() { claim.release(); }
    } claim_guard{claim_};
    const Target target =
        choose_target(folder, name, total, launch.taken_names, claim_);
    name = QFileInfo(target.path).fileName();
    for (int pass = 0;; ++pass) {
        const qint64 size = probe.total.value_or(0);
        if (size > MAX_FILE_BYTES) throw RuntimeError(size_refusal_text(size));
        const HttpRun run{*this,
                          throttle_,
                          [this] { return _connection_session(); },
                          resolved_url_,
                          probe.etag,
                          probe.last_modified,
                          target.path,
                          target.path + QStringLiteral(".part"),
                          target.path + QStringLiteral(".part.meta"),
                          connections_,
                          _expected_checksum(probe),
                          &claim_};
        log()->info("http start job {} -> {} ({}, ranges={})", job_id, s(name),
                    size > 0 ? std::to_string(size) : std::string("?"), probe.ranges ? "true" : "false");
        ProgressEvent first;
        first.filename = name;
        first.category = categorize(name);
        first.total_bytes = size;
        emit sig_progress(job_id, first);
        if (target.finished && pass == 0) {
            _finish_found(run, size);
            return;
        }
        try {
            // A server that turns out to ignore ranges is fetched over one stream after all.
            if (!(probe.ranges && size > 0) || !_segmented(run, size)) _single_stream(run, size, name);
            return;
        } catch (const FileChangedOnServer& e) {
            // Once is the file being replaced; again and again it is a server that cannot say
            // which file it serves.
            if (pass >= 1) throw RuntimeError(CHANGED_TEXT);
            log()->warn("job {}: {}; starting the file anew", job_id, e.what());
        }
        probe = _head();
        if (is_stopping()) {
            emit sig_stopped(job_id);
            return;
        }
    }
}

std::optional<Checksum> HttpEngine::_expected_checksum(const ProbeResult& probe) const {
    // What the user gave wins over what the server announces; a stored value that is no
    // checksum fails the run rather than leaving the file unchecked.
    const QString given = job.options.checksum.value_or(QString());
    if (!given.trimmed().isEmpty()) {
        auto parsed = parse_checksum(given);
        if (!parsed)
            throw RuntimeError(not_a_checksum_text(given));
        return parsed;
    }
    if (probe.digest) log()->info("job {}: the server announces the file's sha256 {}", job_id, s(probe.digest->hex));
    return probe.digest;
}

bool HttpEngine::_segmented(const HttpRun& run, qint64 total) {
    SegmentedTransfer transfer(run, total);
    return transfer.run();
}

void HttpEngine::_single_stream(const HttpRun& run, qint64 total, const QString& name) {
    auto session = _connection_session();
    SingleStream(run)._single_stream(*session, total, name);
}

void HttpEngine::_finish_found(const HttpRun& run, qint64 total) {
    // A run that ended after moving the finished file into place, before its record said so:
    // the file is complete. The record takes the journal's place until the job is stored as done.
    log()->info("job {}: {} is already complete", job_id, s(run.final_path));
    write_finish_record(run.journal_path,
                        FinishRecord{job_id, total, run.final_path, categorize(QFileInfo(run.final_path).fileName()),
                                     QString()},
                        &claim_);
    emit sig_progress(job_id, ProgressEvent::report(total, total, 100.0, 0, 0));
    emit sig_done(job_id, run.final_path);
}

}  // namespace tolv
