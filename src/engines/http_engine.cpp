#include "engines/http_engine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>

#include "core/categories.h"
#include "core/config.h"
#include "core/errors.h"
#include "core/fsutil.h"
#include "core/helpers.h"
#include "core/logging.h"
#include "platform/fs.h"

namespace tolv {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr long PROBE_TIMEOUT_S = 20;
constexpr long REQUEST_TIMEOUT_S = 30;
constexpr auto REPORT_INTERVAL = 500ms;
constexpr double SAVE_INTERVAL_S = 1.0;
// How long a request must have run before its rate counts as its connection's speed.
constexpr double SPEED_SAMPLE_S = 0.25;
// Whole-file answers to range requests, with no range answered yet, after which the server
// counts as one that ignores ranges.
constexpr int RANGE_IGNORED_LIMIT = 3;
// Bytes a connection writes in a row before the system starts putting them on the disk: the
// journal's flush and the flush at completion then find little left to write.
constexpr long long WRITE_BACK_BYTES = 4 * 1048576;

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

auto log() {
    return get_logger("http");
}

std::string s(const QString& q) {
    return q.toStdString();
}

const QString INCOMPLETE_TEXT = QStringLiteral("Download incomplete \u2014 a connection failed.");
const QString EXPIRED_TEXT = QStringLiteral(
    "The download link expired. Re-download it from your browser (or paste the fresh link) and it will resume "
    "where it left off.");

// Largest size accepted from a server (1 EiB): far beyond any disk, and offsets plus a piece
// stay clear of overflow.
constexpr qint64 MAX_FILE_BYTES = qint64{1} << 60;

QString size_refusal_text(qint64 total) {
    return QStringLiteral(
               "The server reports a size of %1 bytes for this file \u2014 more than any disk can hold. "
               "The link does not lead to a real file.")
        .arg(total);
}

QString disk_full_text(const QString& folder) {
    return QStringLiteral("Not enough disk space in %1 \u2014 free some space, then resume the download.")
        .arg(QDir::toNativeSeparators(folder));
}

QString too_large_text(qint64 total, const QString& folder) {
    return QStringLiteral("The file (%1) is larger than the file system of %2 can hold.")
        .arg(human_size(total), QDir::toNativeSeparators(folder));
}

// What an If-Range may carry: a strong ETag, else a Last-Modified date ("" for neither).
QString range_validator(const QString& etag, const QString& last_modified) {
    if (!etag.isEmpty() && !etag.startsWith(QStringLiteral("W/"))) return etag;
    return last_modified;
}

bool is_auth_fail(long status) {
    return std::find(std::begin(AUTH_FAIL_CODES), std::end(AUTH_FAIL_CODES), status) != std::end(AUTH_FAIL_CODES);
}

}  // namespace

// ---- Content-Range -------------------------------------------------------------

bool parse_content_range(QStringView value, qint64& first, qint64& last, qint64& total) {
    const qsizetype n = value.size();
    qsizetype i = 0;
    const auto at = [&](qsizetype k) { return value[k].unicode(); };
    const auto skip_blanks = [&] {
        while (i < n && (at(i) == u' ' || (at(i) >= u'\t' && at(i) <= u'\r'))) ++i;
    };
    // Decimal digits, at least one; a number past qint64 is refused, not wrapped.
    const auto number = [&](qint64& out) {
        const qsizetype from = i;
        qint64 x = 0;
        for (; i < n && at(i) >= u'0' && at(i) <= u'9'; ++i) {
            const int digit = at(i) - u'0';
            if (x > (std::numeric_limits<qint64>::max() - digit) / 10) return false;
            x = x * 10 + digit;
        }
        out = x;
        return i > from;
    };
    const auto expect = [&](char16_t c) {
        if (i >= n || at(i) != c) return false;
        ++i;
        return true;
    };
    skip_blanks();
    static constexpr char16_t UNIT[] = u"bytes";
    for (const char16_t c : std::u16string_view(UNIT)) {
        if (i >= n || (at(i) | 0x20) != c) return false;  // ASCII letters in either case
        ++i;
    }
    const qsizetype after_unit = i;
    skip_blanks();
    if (i == after_unit) return false;  // the unit and the range are apart
    qint64 a = 0, b = 0, t = -1;
    if (!number(a)) return false;
    skip_blanks();
    if (!expect(u'-')) return false;
    skip_blanks();
    if (!number(b)) return false;
    skip_blanks();
    if (!expect(u'/')) return false;
    skip_blanks();
    if (!expect(u'*') && !number(t)) return false;
    skip_blanks();
    if (i != n || a > b) return false;
    first = a;
    last = b;
    total = t;
    return true;
}

// ---- Content-Disposition -------------------------------------------------------

QString filename_from_disposition(const QString& value) {
    // Most answers name no file: no pattern is built for them.
    if (!value.contains(QLatin1String("filename"), Qt::CaseInsensitive)) return {};
    static const QRegularExpression star(QStringLiteral(R"(filename\*\s*=\s*([^;]*))"),
                                         QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression plain(QStringLiteral(R"(filename=\s*"?([^";]*))"),
                                          QRegularExpression::CaseInsensitiveOption);
    if (const auto m = star.match(value); m.hasMatch()) {
        QString v = m.captured(1).trimmed();
        if (v.startsWith(QStringLiteral("UTF-8''"), Qt::CaseInsensitive)) v = v.mid(7);
        v = v.trimmed();
        if (v.size() >= 2 && v.startsWith(QLatin1Char('"')) && v.endsWith(QLatin1Char('"'))) v = v.mid(1, v.size() - 2);
        // Only "%HH" is an escape; a lone "%" in the name stays as it is.
        const QString decoded = QString::fromUtf8(percent_decode(v.toUtf8()));
        if (!decoded.isEmpty()) return decoded;
    }
    if (const auto m = plain.match(value); m.hasMatch()) return m.captured(1).trimmed();
    return {};
}

// ---- engine ------------------------------------------------------------------------

// Moves the completed partial file to its final name; a finished file already there is kept and
// the download takes a free name beside it. Returns the path it ended at.
QString HttpEngine::_move_into_place() {
    QString target = final_path_;
    if (QFileInfo::exists(target)) {
        target = unique_path(target);
        log()->info("job {}: {} exists already; keeping it and saving as {}", job_id, s(final_path_), s(target));
    }
    if (!platform::replace_file(partial_path_, target))
        throw TolvError("OSError", QStringLiteral("could not rename %1 to %2").arg(partial_path_, target));
    return target;
}

HttpEngine::HttpEngine(Job j, QObject* parent) : BaseEngine(std::move(j), parent) {
    connections_ = job.connections <= 0 ? 8 : std::clamp(job.connections, 1, 32);
    verify_tls_ = !job.options.value(QStringLiteral("insecure")).toBool();
    bool ok = false;
    const double limit = job.options.value(QStringLiteral("speed_limit_bps")).toDouble(&ok);
    speed_limit_ = ok && limit > 0 ? static_cast<qint64>(limit) : 0;
    const QVariantMap headers = job.options.value(QStringLiteral("headers")).toMap();
    for (auto it = headers.begin(); it != headers.end(); ++it) {
        const QString v = it.value().toString();
        if (!v.isEmpty()) extra_headers_.insert(it.key(), v);
    }
    resolved_url_ = job.url;
    throttle_.set_limit(speed_limit_);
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
    return out;
}

std::unique_ptr<CurlSession> HttpEngine::_session() const {
    auto session =
        std::make_unique<CurlSession>(session_headers(), verify_tls_, _impersonate_target(), receive_buffer_bytes());
    log_session_choice(*session);
    return session;
}

std::unique_ptr<CurlSession> HttpEngine::_connection_session() {
    std::unique_ptr<CurlSession> kept;
    {
        std::lock_guard g(lock_);
        kept = std::move(probe_session_);
    }
    if (!kept) return _session();
    log_session_choice(*kept);
    return kept;
}

qint64 HttpEngine::piece_bytes() const {
    return connections_ <= 8 ? CHUNK : std::max<qint64>(65536, 2097152 / connections_);
}

long HttpEngine::receive_buffer_bytes() const {
    return connections_ <= 8 ? 65536L : std::max(16384L, 524288L / connections_);
}

void HttpEngine::log_session_choice(const CurlSession& session) const {
    bool expected = false;
    if (!const_cast<std::atomic<bool>&>(session_logged_).compare_exchange_strong(expected, true)) return;
    if (session.impersonating())
        log()->info("job {}: transfer sessions impersonate {} ({})", job_id, s(session.impersonated_as()),
                    s(session.api().name));
    else
        log()->info("job {}: transfer sessions use plain libcurl (no impersonating libcurl for {})", job_id,
                    s(_impersonate_target()));
}

bool HttpEngine::_should_abort(void* ctx) {
    return static_cast<HttpEngine*>(ctx)->is_stopping();
}

ProbeResult HttpEngine::_head() {
    // Always the plain client. When the transfer sessions are the plain client too, the probe's
    // is made as they are (the receive buffer is theirs; the probe reads no body) and is kept for
    // the first connection.
    const bool keep = impersonating_curl(_impersonate_target()) == nullptr;
    auto made = std::make_unique<CurlSession>(session_headers(), verify_tls_, QString(), receive_buffer_bytes());
    CurlSession& session = *made;
    CurlRequest rq;
    rq.url = job.url;
    rq.head = true;
    rq.timeout_s = PROBE_TIMEOUT_S;
    rq.whole_timeout = true;
    rq.should_abort = &HttpEngine::_should_abort;
    rq.ctx = this;
    CurlResponse r = session.perform(rq);
    const bool head_usable =
        r.code == CURLE_OK && r.status > 0 && r.status < 400 && !r.header("content-length").trimmed().isEmpty();
    if (!head_usable && !is_stopping()) {
        rq.head = false;  // GET, and stop at the first body byte
        r = session.perform_or_throw(rq);
    }
    if (!r.final_url.isEmpty()) resolved_url_ = r.final_url;
    ProbeResult out;
    bool ok = false;
    const qint64 len = r.header("content-length").trimmed().toLongLong(&ok);
    if (ok && len >= 0) out.total = len;
    out.ranges = r.header("accept-ranges").toLower().contains(QStringLiteral("bytes"));
    out.etag = etag_ = r.header("etag").trimmed();
    out.last_modified = last_modified_ = r.header("last-modified").trimmed();
    QString name = filename_from_disposition(r.header("content-disposition"));
    if (name.isEmpty()) name = guess_filename_from_url(resolved_url_);
    const QString type = r.header("content-type").toLower();
    if (is_stopping()) return out;
    if (r.status >= 400)
        throw RuntimeError(QStringLiteral("The server refused this download (HTTP %1). The link is protected, expired, "
                                          "or only works inside the browser.")
                               .arg(r.status));
    if (type.startsWith(QStringLiteral("text/html")))
        throw RuntimeError(
            QStringLiteral("The server returned a web page, not a file \u2014 this link is protected or "
                           "needs the browser to resolve it."));
    out.name = sanitize_filename(name);
    if (keep) {
        std::lock_guard g(lock_);
        probe_session_ = std::move(made);
    }
    return out;
}

void HttpEngine::_run() {
    resolved_url_ = job.url;
    const QString folder = job.output_path.isEmpty() ? default_download_dir() : job.output_path;
    ensure_dir_safe(folder);
    // A probe's session no connection took goes with the run (and its connection with it).
    const struct ProbeSessionGuard {
        HttpEngine* e;
        ~ProbeSessionGuard() {
            std::lock_guard g(e->lock_);
            e->probe_session_.reset();
        }
    } probe_session_guard{this};
    const ProbeResult probe = _head();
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
        choose_target(folder, name, total, job.options.value(TAKEN_NAMES_OPTION).toStringList(), claim_);
    const QString base = target.path;
    name = QFileInfo(base).fileName();
    final_path_ = base;
    journal_path_ = base + QStringLiteral(".part.meta");
    partial_path_ = base + QStringLiteral(".part");
    log()->info("http start job {} -> {} ({}, ranges={})", job_id, s(name),
                total > 0 ? std::to_string(total) : std::string("?"), probe.ranges ? "true" : "false");
    emit sig_progress(job_id, QVariantMap{{QStringLiteral("filename"), name},
                                          {QStringLiteral("total_bytes"), total},
                                          {QStringLiteral("category"), categorize(name)}});
    if (target.finished) {
        _finish_found(total);
        return;
    }
    // A server that turns out to ignore ranges is fetched over one stream after all.
    if (!(probe.ranges && total > 0) || !_segmented(total)) {
        auto session = _connection_session();
        _single_stream(*session, total, name);
    }
}

// ---- segmented transfer ----------------------------------------------------------

std::optional<Journal> HttpEngine::_load_meta() const {
    return read_journal_file(journal_path_);
}

void HttpEngine::_finish_found(qint64 total) {
    // A run that ended between moving the finished file into place and deleting its journal:
    // the file is complete, only the journal is left to go.
    log()->info("job {}: {} is already complete; removing its leftover resume journal", job_id, s(final_path_));
    QFile::remove(journal_path_);
    emit sig_progress(job_id, QVariantMap{{QStringLiteral("downloaded_bytes"), total},
                                          {QStringLiteral("total_bytes"), total},
                                          {QStringLiteral("progress"), 100.0},
                                          {QStringLiteral("speed_bps"), 0},
                                          {QStringLiteral("eta_seconds"), 0}});
    emit sig_done(job_id, final_path_);
}

QString HttpEngine::folder_of_target() const {
    return QFileInfo(final_path_).absolutePath();
}

bool HttpEngine::_flush_partial() {
    if (!sync_handle_.is_open() && !sync_handle_.open(partial_path_, false)) return false;
    if (sync_handle_.sync_data()) return true;
    log()->warn("job {}: could not flush {}: {}", job_id, s(partial_path_), s(sync_handle_.error()));
    return false;
}

bool HttpEngine::_save_meta(bool durable) {
    if (journal_path_.isEmpty()) return false;
    QByteArray text;
    bool vouches = false;
    {
        std::lock_guard g(lock_);
        if (!journal_) return false;
        text = journal_->to_json();
        for (const Segment& g2 : journal_->segments) vouches = vouches || g2.done > 0;
    }
    // Every byte the journal counts as done was written before the copy above; it must reach the
    // disk before the journal that vouches for it does. A journal that counts nothing needs no flush.
    if (vouches && !_flush_partial()) return false;
    if (atomic_write_file(journal_path_, text, false, QString(), durable)) return true;
    // On a full disk the new journal may only fit in the space of the old one.
    // A crash before the new one is in place costs only a new plan, never wrong bytes.
    if (no_space_.load() && QFile::remove(journal_path_) &&
        atomic_write_file(journal_path_, text, false, QString(), durable))
        return true;
    log()->warn("job {}: could not save {}", job_id, s(journal_path_));
    return false;
}

bool HttpEngine::take_item(WorkItem& out) {
    std::lock_guard g(queue_lock_);
    if (queue_.empty()) return false;
    out = queue_.front();
    queue_.pop_front();
    return true;
}

void HttpEngine::put_back(const WorkItem& item) {
    std::lock_guard g(queue_lock_);
    queue_.push_back(item);
}

Segment* HttpEngine::segment_at(qint64 start) {
    auto& segs = journal_->segments;
    const auto it =
        std::lower_bound(segs.begin(), segs.end(), start, [](const Segment& g, qint64 s) { return g.start < s; });
    return it != segs.end() && it->start == start ? &*it : nullptr;
}

size_t HttpEngine::index_of(qint64 start) {
    return static_cast<size_t>(segment_at(start) - journal_->segments.data());
}

bool HttpEngine::_split_for_idle(WorkItem& out, double idle_bps, int& retry_ms) {
    retry_ms = 0;
    const auto now = Clock::now();
    std::map<qint64, RunningFetch> fetches;
    for (const auto& [start, r] : running_) {
        // A fresh request says little about its connection's speed yet.
        const double elapsed = seconds(now - r.since);
        fetches[start] = RunningFetch{r.claimed, elapsed >= SPEED_SAMPLE_S ? (r.claimed - r.first) / elapsed : -1};
    }
    const std::optional<size_t> added = split_slowest(*journal_, fetches, idle_bps);
    if (!added) {
        // A young request is cut once its speed shows (it may be slow enough to hand over most
        // of its rest).
        double wait = SPEED_SAMPLE_S;
        for (const auto& [start, r] : running_) {
            const Segment* seg = segment_at(start);
            const double age = seconds(now - r.since);
            const bool may_split = seg && seg->end - std::max(r.claimed, seg->next()) + 1 >= MIN_SEG_BYTES;
            if (idle_bps > 0 && may_split && age < SPEED_SAMPLE_S) wait = std::min(wait, SPEED_SAMPLE_S - age);
        }
        if (wait < SPEED_SAMPLE_S) retry_ms = std::max(5, static_cast<int>(std::ceil(wait * 1000)) + 1);
        return false;
    }
    const Segment& kept = journal_->segments[*added - 1];
    const Segment& seg = journal_->segments[*added];
    const Running& from = running_.at(kept.start);
    const RunningFetch& f = fetches.at(kept.start);
    const auto rate = [](double bps) { return bps < 0 ? std::string("?") : std::to_string(std::llround(bps / 1024)); };
    log()->info(
        "job {}: split the segment at {} ({} bytes in): its connection ({} KiB/s) stops at {}, another "
        "({} KiB/s) fetches {}-{}",
        job_id, kept.start, std::max(f.claimed, kept.next()) - kept.start, rate(f.bps), kept.end, rate(idle_bps),
        seg.start, seg.end);
    // Nothing of its own left to fetch: that request ends rather than wait for bytes that are not its.
    if (kept.end < from.claimed) from.cut_off->store(true);
    out = WorkItem{seg.start, seg.next(), seg.end, 0};
    return true;
}

bool HttpEngine::_next_item(WorkItem& out, double bps) {
    for (;;) {
        if (is_paused() && !wait_if_paused()) return false;
        if (take_item(out)) return true;
        std::unique_lock lk(lock_);
        int retry_ms = 0;
        if (_split_for_idle(out, bps, retry_ms)) return true;
        if (retry_ms == 0) return false;
        // Any fetch that ends may leave nothing to wait for; a stop or pause shows within a slice.
        fetch_ended_.wait_for(lk, std::chrono::milliseconds(std::min(retry_ms, 50)));
        lk.unlock();
        if (is_stopping() || ranges_ignored_) return false;
    }
}

bool HttpEngine::_segmented(qint64 total) {
    const std::optional<Journal> loaded = _load_meta();
    const qint64 held = platform::file_length(partial_path_);
    // A journal only counts together with the partial file it describes: without that file (or
    // with one of another length) its "done" bytes would be zeros.
    // The file must also be the same one: a journal that knows the server's validator for it
    // counts only while the server still gives that validator (a journal without one still counts).
    const bool same_file = loaded && (!loaded->etag.isEmpty()            ? loaded->etag == etag_
                                      : !loaded->last_modified.isEmpty() ? loaded->last_modified == last_modified_
                                                                         : true);
    const bool accept = loaded && loaded->total == total && held == total && same_file;
    if (loaded && !accept)
        log()->info("job {}: resume journal discarded (journal total {}, partial file {} bytes, size now {}{})", job_id,
                    loaded->total, held, total, same_file ? "" : ", the file changed on the server");
    {
        std::lock_guard g(lock_);
        journal_ = accept ? *loaded
                          : Journal{resolved_url_, total, plan_segment_list(total, connections_), etag_,
                                    etag_.isEmpty() ? last_modified_ : QString()};
        // A journal from before validators were kept takes the server's from now on.
        if (journal_->etag.isEmpty() && journal_->last_modified.isEmpty()) {
            journal_->etag = etag_;
            journal_->last_modified = etag_.isEmpty() ? last_modified_ : QString();
        }
        if_range_ = range_validator(journal_->etag, journal_->last_modified);
    }
    bool reserved = false;
    {
        platform::PartFile f;
        if (!f.open(partial_path_, true))
            throw TolvError("OSError", QStringLiteral("could not create %1: %2").arg(partial_path_, f.error()));
        // Reserving the blocks up front spares every write the file system's allocation work
        // (and a full disk shows now rather than half-way through).
        bool sized = reserved = f.allocate(total);
        if (!sized && !f.no_space() && !f.too_large())
            log()->info("job {}: no space reserved for {}: {}", job_id, s(partial_path_), s(f.error()));
        if (!f.no_space() && !f.too_large()) {
            sized = f.size() == total || f.resize(total);  // a longer one would leave stale bytes at the end
            if (!sized && !f.no_space() && !f.too_large())
                log()->warn("job {}: could not size {}: {}", job_id, s(partial_path_), s(f.error()));
        }
        if (f.no_space() || f.too_large()) {
            const QString why =
                f.no_space() ? disk_full_text(folder_of_target()) : too_large_text(total, folder_of_target());
            log()->warn("job {}: cannot reserve {} bytes for {}: {}", job_id, total, s(partial_path_), s(f.error()));
            f.close();
            // A new plan holds nothing yet: its file goes, so the space it took is free again.
            // A resumed one keeps its file and journal for when there is room.
            if (!accept) QFile::remove(partial_path_);
            emit sig_error(job_id, why);
            return true;
        }
    }
    // A journal at once when an older one this plan replaces must never come back (it would
    // vouch for bytes of another plan), or when no space could be reserved for the file: a disk
    // that fills up later then still holds a journal whose place the last one can take. It
    // counts nothing yet, so it needs no flush of its own unless it replaces one. Otherwise the
    // first journal comes with the first report, and a download over before then writes none.
    if (!accept && QFileInfo::exists(journal_path_)) {
        // One that cannot be replaced (no room for the new one) goes; one that cannot go either
        // would be taken for this plan's after a crash, so the download does not start.
        if (!_save_meta() && !QFile::remove(journal_path_) && QFileInfo::exists(journal_path_))
            throw TolvError("OSError",
                            QStringLiteral("could not replace the old resume journal %1").arg(journal_path_));
    } else if (!accept && !reserved) {
        _save_meta(/*durable=*/false);
    }
    {
        std::lock_guard g(lock_);
        bytes_done_ = 0;
        std::lock_guard q(queue_lock_);
        queue_.clear();
        for (size_t i = 0; i < journal_->segments.size(); ++i) {
            const Segment& g2 = journal_->segments[i];
            bytes_done_ += g2.done;
            if (!g2.finished()) queue_.push_back(WorkItem{g2.start, g2.next(), g2.end, 0});
        }
    }
    // Connections beyond the number of open segments would find the queue empty at once.
    const int threads = static_cast<int>(std::min<size_t>(static_cast<size_t>(connections_), queue_.size()));
    {
        std::lock_guard g(alive_lock_);
        alive_ = threads;
    }
    std::vector<std::thread> pool;
    pool.reserve(static_cast<size_t>(threads));
    for (int i = 0; i < threads; ++i) pool.emplace_back([this] { _worker(); });
    _reporter(total);
    for (auto& t : pool) t.join();

    if (expired_.load()) {
        _save_meta();
        emit sig_error(job_id, EXPIRED_PREFIX + EXPIRED_TEXT);
        return true;
    }
    if (no_space_.load()) {
        _save_meta();
        emit sig_error(job_id, disk_full_text(folder_of_target()));
        return true;
    }
    if (is_stopping()) {
        _save_meta();
        emit sig_stopped(job_id);
        return true;
    }
    if (is_paused()) {
        _save_meta();
        emit sig_paused(job_id);
        return true;
    }
    qint64 done;
    {
        std::lock_guard g(lock_);
        done = bytes_done_;
    }
    if (ranges_ignored_ && done < total) {
        log()->warn("job {}: the server ignores byte ranges (whole-file answers); fetching over one connection",
                    job_id);
        sync_handle_.close();
        QFile::remove(journal_path_);
        return false;
    }
    if (done >= total) {
        // A finished name always has its bytes on the disk: the data is flushed before the move.
        // A journal on the disk first says the transfer is complete, so a run that ends between
        // the move and the journal's removal finds a finished file, not a vanished partial file
        // (saving it flushes the data first; the journal itself is removed right after the move
        // and is not flushed on its own).
        if (QFileInfo::exists(journal_path_) && !QFileInfo::exists(final_path_))
            _save_meta(/*durable=*/false);
        else
            _flush_partial();
        sync_handle_.close();
        const QString path = _move_into_place();
        QFile::remove(journal_path_);
        emit sig_done(job_id, path);
        return true;
    }
    _save_meta();
    QString last;
    {
        std::lock_guard g(lock_);
        last = last_failure_;
    }
    emit sig_error(job_id, last.isEmpty() ? INCOMPLETE_TEXT : INCOMPLETE_TEXT + QStringLiteral(" Last error: ") + last);
    return true;
}

void HttpEngine::_reporter(qint64 total) {
    qint64 last_bytes;
    {
        std::lock_guard g(lock_);
        last_bytes = bytes_done_;
    }
    auto last_time = Clock::now();
    auto last_save = last_time;
    // The first report also writes the first journal (a resumed or replaced one is there already).
    bool journal_on_disk = QFileInfo::exists(journal_path_);
    while (true) {
        bool all_ended;
        {
            std::unique_lock lk(alive_lock_);
            alive_changed_.wait_for(lk, REPORT_INTERVAL, [this] { return alive_ == 0; });
            all_ended = alive_ == 0;
        }
        if (is_stopping()) break;
        qint64 done;
        QVariantList segs;
        {
            std::lock_guard g(lock_);
            done = bytes_done_;
            segs = segments_to_variant(journal_->segments);
        }
        const auto now = Clock::now();
        const double interval = std::max(0.001, seconds(now - last_time));
        const qint64 speed = is_paused() ? 0 : static_cast<qint64>((done - last_bytes) / interval);
        const qint64 eta = speed > 0 ? (total - done) / speed : 0;
        emit sig_progress(job_id, QVariantMap{{QStringLiteral("downloaded_bytes"), done},
                                              {QStringLiteral("total_bytes"), total},
                                              {QStringLiteral("progress"), static_cast<double>(done) / total * 100.0},
                                              {QStringLiteral("speed_bps"), std::max<qint64>(0, speed)},
                                              {QStringLiteral("eta_seconds"), eta},
                                              {QStringLiteral("segments"), segs}});
        last_bytes = done;
        last_time = now;
        if (all_ended) break;  // the last report shows the final state; the outcome follows
        if (!journal_on_disk || seconds(now - last_save) >= SAVE_INTERVAL_S) {
            _save_meta();
            last_save = now;
            journal_on_disk = true;
        }
    }
}

namespace {
// State of one ranged request while its body arrives.
struct SegmentFetch {
    HttpEngine* engine;
    platform::PartFile* file;
    qint64 seg_start;
    qint64 pos;
    qint64 end;  // the segment's last byte as last seen: a split may move it closer
    qint64 total;
    bool stopped = false;
    bool bad_answer = false;
    bool write_failed = false;
    bool full = false;
    QString why{};
    // Body bytes received but not yet written: they belong at pos .. pos + pending - 1.
    char* buf = nullptr;
    qint64 cap = 0;
    qint64 pending = 0;
    Clock::time_point first_pending{};
    std::atomic<bool> cut_off{false};  // a split took the whole rest of the segment
};
}  // namespace

bool HttpEngine::_on_segment_start(void* ctx, const CurlResponse& so_far) {
    auto* st = static_cast<SegmentFetch*>(ctx);
    qint64 a = 0, b = 0, t = 0;
    // Only the asked range, as a range, may go into the partial file: a whole file (200), a
    // login page or a range starting elsewhere would land at the wrong offsets.
    if (so_far.status == 200 && !so_far.header("content-type").toLower().startsWith(QStringLiteral("text/html")) &&
        !st->engine->range_answered_ && ++st->engine->whole_file_answers_ >= RANGE_IGNORED_LIMIT)
        st->engine->ranges_ignored_ = true;
    if (so_far.status != 206) {
        st->bad_answer = true;
        const QString type = so_far.header("content-type");
        st->why = so_far.status < 300 && !type.isEmpty()
                      ? QStringLiteral("HTTP %1 (%2) instead of 206 Partial Content").arg(so_far.status).arg(type)
                      : QStringLiteral("HTTP %1 instead of 206 Partial Content").arg(so_far.status);
    } else if (!parse_content_range(so_far.header("content-range"), a, b, t) || a != st->pos ||
               (t >= 0 && t != st->total)) {
        st->bad_answer = true;
        st->why = QStringLiteral("Content-Range \"%1\" does not match bytes %2-%3/%4")
                      .arg(so_far.header("content-range"))
                      .arg(st->pos)
                      .arg(st->end)
                      .arg(st->total);
    } else if (so_far.header("content-type").toLower().startsWith(QStringLiteral("text/html"))) {
        st->bad_answer = true;
        st->why =
            QStringLiteral("a web page (Content-Type %1) instead of file data").arg(so_far.header("content-type"));
    }
    if (!st->bad_answer) st->engine->range_answered_ = true;
    return !st->bad_answer;
}

// Writes the collected piece at its offset, then counts it and applies the throttle to it.
bool HttpEngine::_write_piece(void* ctx) {
    auto* st = static_cast<SegmentFetch*>(ctx);
    if (st->pending == 0) return true;
    HttpEngine* e = st->engine;
    qint64 w;
    {
        // The segment may have been split since this request began: only bytes up to its
        // current end are ours. Claiming them here keeps a later split from handing them out.
        std::lock_guard g(e->lock_);
        st->end = e->segment_at(st->seg_start)->end;
        w = std::clamp<qint64>(st->end + 1 - st->pos, 0, st->pending);
        e->running_.at(st->seg_start).claimed = st->pos + w;
    }
    const bool cut = w < st->pending;
    st->pending = 0;
    if (cut) st->full = true;
    if (w == 0) return !cut;
    if (!st->file->write_at(st->pos, st->buf, w)) {
        st->write_failed = true;
        st->why = QStringLiteral("write failed: ") + st->file->error();
        return false;
    }
    st->pos += w;
    {
        std::lock_guard g(e->lock_);
        e->segment_at(st->seg_start)->done = st->pos - st->seg_start;
        e->bytes_done_ += w;
    }
    e->_throttle(w);
    return !cut;  // the rest of the answer belongs to the segment split off
}

bool HttpEngine::_on_segment_data(void* ctx, const char* data, size_t n) {
    auto* st = static_cast<SegmentFetch*>(ctx);
    HttpEngine* e = st->engine;
    if (e->is_stopping()) {
        st->stopped = true;
        return false;
    }
    if (e->is_paused()) {
        if (!_write_piece(st)) return false;
        if (!e->wait_if_paused()) {
            st->stopped = true;
            return false;
        }
        // The pause says nothing about the connection's speed.
        std::lock_guard g(e->lock_);
        Running& r = e->running_.at(st->seg_start);
        r.first = r.claimed;
        r.since = Clock::now();
    }
    if (n == 0) return true;
    qint64 left = std::min<qint64>(static_cast<qint64>(n), st->end + 1 - st->pos - st->pending);
    const bool over = left < static_cast<qint64>(n);
    while (left > 0) {
        if (st->pending == 0) st->first_pending = Clock::now();
        const qint64 take = std::min(left, st->cap - st->pending);
        std::memcpy(st->buf + st->pending, data, static_cast<size_t>(take));
        st->pending += take;
        data += take;
        left -= take;
        if (st->pending == st->cap && !_write_piece(st)) return false;
    }
    if (over) {
        st->full = true;  // never past the segment's end
        _write_piece(st);
        return false;
    }
    // A slow answer still shows progress (and reaches the journal) a few times a second.
    if (st->pending > 0 && Clock::now() - st->first_pending >= 100ms && !_write_piece(st)) return false;
    return true;
}

HttpEngine::Fetch HttpEngine::_fetch_item(CurlSession& session, platform::PartFile& file, char* buffer, qint64 capacity,
                                          const WorkItem& item, QString& why, double& bps) {
    qint64 next, end;
    {
        // The segment's own state counts, not the item's: a split may have shortened it while
        // the item waited in the queue.
        std::lock_guard g(lock_);
        const Segment* seg = segment_at(item.start);
        if (!seg || seg->finished()) return Fetch::Complete;
        next = seg->next();
        end = seg->end;
    }
    SegmentFetch st{this, &file, item.start, next, end, journal_->total};
    const auto began = Clock::now();
    {
        std::lock_guard g(lock_);
        running_[item.start] = Running{next, next, began, &st.cut_off};
    }
    const struct Unregister {
        HttpEngine* e;
        qint64 start;
        ~Unregister() {
            std::lock_guard g(e->lock_);
            e->running_.erase(start);
            e->fetch_ended_.notify_all();
        }
    } unregister{this, item.start};
    st.buf = buffer;
    st.cap = capacity;
    CurlRequest rq;
    rq.url = resolved_url_;
    rq.range = QStringLiteral("bytes=%1-%2").arg(next).arg(end);
    rq.if_range = if_range_;
    rq.timeout_s = REQUEST_TIMEOUT_S;
    rq.on_start = &HttpEngine::_on_segment_start;
    rq.on_data = &HttpEngine::_on_segment_data;
    rq.should_abort = [](void* ctx) {
        const auto* f = static_cast<SegmentFetch*>(ctx);
        const HttpEngine* e = f->engine;
        return e->is_stopping() || e->ranges_ignored_ || f->cut_off.load();
    };
    rq.ctx = &st;
    const CurlResponse r = session.perform(rq);
    // What arrived before the answer ended (or broke off) is good data of this segment.
    if (!st.bad_answer && !st.write_failed) _write_piece(&st);
    {
        std::lock_guard g(lock_);
        st.end = segment_at(item.start)->end;  // a split may have ended it where it stands
    }
    if (st.pos > next) bps = static_cast<double>(st.pos - next) / std::max(0.001, seconds(Clock::now() - began));
    if (st.stopped || is_stopping() || ranges_ignored_) return Fetch::Stopped;
    if (is_auth_fail(r.status)) {
        why = QStringLiteral("HTTP %1").arg(r.status);
        return Fetch::Auth;
    }
    if (st.write_failed && file.no_space()) {
        why = st.why;
        return Fetch::NoSpace;
    }
    if (st.write_failed || st.bad_answer) {
        why = st.why;
        return Fetch::Failed;
    }
    if (!r.ok()) {
        why = QString::fromStdString(curl_failure_kind(r.code)) + QStringLiteral(": ") + r.error;
        return Fetch::Failed;
    }
    if (r.status >= 400 || (r.status != 206 && st.pos == next)) {
        why = QStringLiteral("HTTP %1").arg(r.status);
        return Fetch::Failed;
    }
    if (st.pos <= st.end) {
        why = QStringLiteral("the answer ended at byte %1 of %2-%3").arg(st.pos).arg(next).arg(st.end);
        return Fetch::Failed;
    }
    return Fetch::Complete;
}

void HttpEngine::_worker() {
    std::unique_ptr<CurlSession> session;
    platform::PartFile file;
    file.write_back_every(WRITE_BACK_BYTES);
    // The piece collected before a write: never larger than the file, and left unfilled, so a
    // small file touches only the memory its bytes need.
    const qint64 capacity = std::max<qint64>(1, std::min(piece_bytes(), journal_->total));
    const std::unique_ptr<char[]> buffer(new char[static_cast<size_t>(capacity)]);
    double bps = -1;  // this connection's speed on its last fetch that brought anything
    try {
        while (!is_stopping() && !ranges_ignored_) {
            if (is_paused() && !wait_if_paused()) break;
            WorkItem item;
            if (!_next_item(item, bps)) break;
            if (!session) session = _connection_session();  // one session per connection, reused for every segment
            QString why;
            Fetch result;
            if (!file.is_open() && !file.open(partial_path_, false)) {
                why = QStringLiteral("could not open %1: %2").arg(partial_path_, file.error());
                result = Fetch::Failed;
            } else {
                result = _fetch_item(*session, file, buffer.get(), capacity, item, why, bps);
            }
            if (result == Fetch::Complete) continue;
            if (result == Fetch::Stopped) break;
            if (result == Fetch::NoSpace) {
                // No retry fills a full disk: every connection ends and the journal is kept.
                size_t index;
                {
                    std::lock_guard g(lock_);
                    index = index_of(item.start);
                }
                log()->warn("job {}: segment {}: {}", job_id, index, s(why));
                no_space_ = true;
                BaseEngine::stop();
                break;
            }
            if (result == Fetch::Auth) {
                bool reached;
                int count;
                size_t index;
                {
                    std::lock_guard g(lock_);
                    index = index_of(item.start);
                    count = ++auth_failures_;
                    reached = auth_failures_ >= AUTH_FAIL_THRESHOLD;
                    last_failure_ = why;
                }
                log()->warn("job {}: segment {} refused: {} (authorisation failure {}/{})", job_id, index, s(why),
                            count, AUTH_FAIL_THRESHOLD);
                if (reached) {
                    expired_ = true;
                    BaseEngine::stop();
                    break;
                }
                put_back(WorkItem{item.start, item.next, item.end, item.retries + 1});
                sleep_unless_stopped(500 * (item.retries + 1));
                continue;
            }
            if (!is_stopping()) {
                std::lock_guard g(lock_);
                last_failure_ = why;
            }
            if (item.retries < MAX_SEG_RETRIES && !is_stopping()) {
                qint64 next, end;
                size_t index;
                {
                    std::lock_guard g(lock_);
                    const Segment* seg = segment_at(item.start);
                    next = seg->next();
                    end = seg->end;
                    index = index_of(item.start);
                }
                log()->warn("job {}: segment {} failed (retry {}/{}): {}", job_id, index, item.retries + 1,
                            MAX_SEG_RETRIES, s(why));
                put_back(WorkItem{item.start, next, end, item.retries + 1});
                sleep_unless_stopped(500 * (item.retries + 1));
            } else if (!is_stopping()) {
                size_t index;
                {
                    std::lock_guard g(lock_);
                    index = index_of(item.start);
                }
                log()->warn("job {}: segment {} given up: {}", job_id, index, s(why));
            }
        }
    } catch (const std::exception& e) {
        log()->warn("job {}: connection ended by a failure: {}", job_id, e.what());
    }
    std::lock_guard g(alive_lock_);
    --alive_;
    alive_changed_.notify_all();
}

std::chrono::microseconds HttpEngine::_throttle(qint64 n) {
    return throttle_.take(n, [this] { return is_stopping(); });
}

// ---- single stream -------------------------------------------------------------------

namespace {
struct StreamFetch {
    HttpEngine* engine;
    platform::PartFile file;
    QString partial;
    qint64 held;
    qint64 total;
    qint64 written = 0;
    bool opened = false;
    bool stopped = false;
    bool failed = false;
    bool not_the_file = false;  // the answer is something else than the file: none of it may stay
    QString why{};
    Clock::time_point start{};
    Clock::time_point last_report{};
    std::function<void(qint64, qint64, qint64, double)> report{};
    // Body bytes received but not yet written (they follow `written`), collected into pieces
    // (left unfilled: only what was received is ever read from it).
    std::unique_ptr<char[]> buf{new char[static_cast<size_t>(CHUNK)]};
    qint64 pending = 0;
    Clock::time_point first_pending{};
};

// Appends the collected piece to the partial file, applies the throttle and reports when due.
bool write_stream_piece(StreamFetch& f) {
    if (f.pending == 0) return true;
    const qint64 n = f.pending;
    f.pending = 0;
    if (!f.file.write_at(f.written, f.buf.get(), n)) {
        f.failed = true;
        f.why = QStringLiteral("write failed: ") + f.file.error();
        return false;
    }
    f.written += n;
    f.engine->_throttle(n);
    const auto now = Clock::now();
    if (now - f.last_report >= REPORT_INTERVAL) {
        f.report(f.written, f.held, f.total, seconds(now - f.start));
        f.last_report = now;
    }
    return true;
}

bool refuse_answer(StreamFetch& f, const QString& why) {
    f.failed = true;
    f.not_the_file = true;
    f.why = why;
    return false;
}

// Opens the partial file for one attempt: continued after `held` on a 206, else from empty.
// An answer that cannot be the probed file (a web page, another length) is refused before the
// partial file is touched.
bool open_stream_file(StreamFetch& f, const CurlResponse& r) {
    qint64 a = 0, b = 0, t = 0;
    const bool resumed = r.status == 206 && f.held > 0;
    if (resumed && (!parse_content_range(r.header("content-range"), a, b, t) || a != f.held)) {
        f.failed = true;
        f.why = QStringLiteral("the server continued at another offset (%1)").arg(r.header("content-range"));
        return false;
    }
    const QString type = r.header("content-type");
    if (type.toLower().startsWith(QStringLiteral("text/html")))
        return refuse_answer(f, QStringLiteral("the server sent a web page (%1) instead of the file").arg(type));
    if (f.total > 0) {
        bool ok = false;
        const qint64 length = r.header("content-length").trimmed().toLongLong(&ok);
        const qint64 expected = resumed ? f.total - f.held : f.total;
        if (ok && length != expected)
            return refuse_answer(
                f, QStringLiteral("the answer has %1 bytes where %2 were expected").arg(length).arg(expected));
        if (resumed && t >= 0 && t != f.total)
            return refuse_answer(
                f, QStringLiteral("the answer belongs to a file of %1 bytes, not %2").arg(t).arg(f.total));
    }
    if (!f.file.open(f.partial, true)) {
        f.failed = true;
        f.why = QStringLiteral("could not open %1: %2").arg(f.partial, f.file.error());
        return false;
    }
    if (resumed) {
        f.written = f.held;
    } else {
        f.held = 0;
        f.written = 0;
        if (!f.file.resize(0)) {
            f.failed = true;
            f.why = QStringLiteral("could not empty %1: %2").arg(f.partial, f.file.error());
            return false;
        }
    }
    f.opened = true;
    f.start = f.last_report = Clock::now();
    return true;
}
}  // namespace

void HttpEngine::_single_stream(CurlSession& session, qint64 total, const QString& name) {
    int attempts = 0;
    while (true) {
        try {
            _single_stream_once(session, total, name);
            return;
        } catch (...) {
            ++attempts;
            if (is_stopping() || is_paused() || attempts > MAX_SEG_RETRIES) throw;
            log()->warn("single-stream retry {}/{} for {}: {}", attempts, MAX_SEG_RETRIES, s(name),
                        s(describe_failure(std::current_exception())));
            if (!sleep_unless_stopped(1000 * std::min(5, attempts))) {
                emit sig_stopped(job_id);
                return;
            }
        }
    }
}

bool HttpEngine::_single_stream_once(CurlSession& session, qint64 total, const QString&) {
    qint64 held = std::max<qint64>(0, platform::file_length(partial_path_));
    QString range;
    if (held > 0 && total > 0 && held < total)
        range = QStringLiteral("bytes=%1-").arg(held);
    else
        held = 0;

    StreamFetch st{this, {}, partial_path_, held, total};
    st.report = [this](qint64 written, qint64 base, qint64 tot, double elapsed) {
        const qint64 speed = static_cast<qint64>((written - base) / std::max(0.001, elapsed));
        const double progress = tot > 0 ? static_cast<double>(written) / tot * 100.0 : 0.0;
        const qint64 eta = tot > 0 && speed > 0 ? (tot - written) / speed : 0;
        emit sig_progress(job_id, QVariantMap{{QStringLiteral("downloaded_bytes"), written},
                                              {QStringLiteral("total_bytes"), tot},
                                              {QStringLiteral("progress"), progress},
                                              {QStringLiteral("speed_bps"), std::max<qint64>(0, speed)},
                                              {QStringLiteral("eta_seconds"), eta}});
    };
    CurlRequest rq;
    rq.url = resolved_url_;
    rq.range = range;
    rq.if_range = range_validator(etag_, last_modified_);
    rq.timeout_s = REQUEST_TIMEOUT_S;
    rq.ctx = &st;
    rq.should_abort = [](void* ctx) { return static_cast<StreamFetch*>(ctx)->engine->is_stopping(); };
    rq.on_start = [](void* ctx, const CurlResponse& r) {
        auto* f = static_cast<StreamFetch*>(ctx);
        return r.status < 400 && open_stream_file(*f, r);
    };
    rq.on_data = [](void* ctx, const char* data, size_t n) {
        auto* f = static_cast<StreamFetch*>(ctx);
        HttpEngine* e = f->engine;
        if (e->is_stopping()) {
            f->stopped = true;
            return false;
        }
        if (e->is_paused()) {
            if (!write_stream_piece(*f)) return false;
            if (!e->wait_if_paused()) {
                f->stopped = true;
                return false;
            }
        }
        if (n == 0) return true;
        if (f->total > 0 && f->written + f->pending + static_cast<qint64>(n) > f->total)
            return refuse_answer(*f, QStringLiteral("the answer is longer than the file's %1 bytes").arg(f->total));
        qint64 left = static_cast<qint64>(n);
        const qint64 cap = CHUNK;
        while (left > 0) {
            if (f->pending == 0) f->first_pending = Clock::now();
            const qint64 take = std::min(left, cap - f->pending);
            std::memcpy(f->buf.get() + f->pending, data, static_cast<size_t>(take));
            f->pending += take;
            data += take;
            left -= take;
            if (f->pending == cap && !write_stream_piece(*f)) return false;
        }
        // A slow answer still shows progress a few times a second.
        if (f->pending > 0 && Clock::now() - f->first_pending >= 100ms && !write_stream_piece(*f)) return false;
        return true;
    };

    const CurlResponse r = session.perform(rq);
    // What arrived before the answer ended (or broke off) continues the file.
    if (st.opened && !st.failed) write_stream_piece(st);
    if (st.stopped || is_stopping()) {
        emit sig_stopped(job_id);
        return true;
    }
    if (st.failed && st.file.no_space()) {
        // Retrying cannot help a full disk; what was written stays for a later run.
        log()->warn("job {}: {}: {}", job_id, s(partial_path_), s(st.why));
        st.file.close();
        emit sig_error(job_id, disk_full_text(folder_of_target()));
        return true;
    }
    if (!r.ok() && !st.failed) throw TolvError(curl_failure_kind(r.code), r.error);
    if (r.status >= 400) throw TolvError("HTTPError", QStringLiteral("the server answered HTTP %1").arg(r.status));
    // Without a failure from the client the body may still have ended early: a known size must
    // match, and an answer of another length is not the file.
    if (!st.failed && st.opened && total > 0 && st.written != total)
        refuse_answer(st, QStringLiteral("the transfer ended after %1 of %2 bytes").arg(st.written).arg(total));
    if (st.not_the_file) {
        // What this attempt wrote goes again; what earlier attempts held stays.
        if (st.opened && !st.file.resize(st.held))
            log()->warn("job {}: could not cut {} back to {} bytes: {}", job_id, s(partial_path_), st.held,
                        s(st.file.error()));
        throw RuntimeError(st.why);
    }
    if (st.failed)
        throw TolvError(st.why.startsWith(QStringLiteral("could not")) ? "OSError" : "ConnectionError", st.why);
    if (!st.opened && !open_stream_file(st, r)) {  // an empty body
        if (st.not_the_file) throw RuntimeError(st.why);
        throw TolvError("OSError", st.why);
    }
    if (total > 0 && st.written != total)
        throw RuntimeError(QStringLiteral("the transfer ended after %1 of %2 bytes").arg(st.written).arg(total));
    st.file.close();
    const QString done_path = _move_into_place();
    // A journal from an earlier segmented run describes a file that no longer exists.
    if (QFileInfo::exists(journal_path_) && !QFile::remove(journal_path_))
        log()->warn("job {}: could not delete {}", job_id, s(journal_path_));
    emit sig_done(job_id, done_path);
    return true;
}

}  // namespace tolv
