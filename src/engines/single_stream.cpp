#include "engines/single_stream.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>

#include <QFile>
#include <QFileInfo>

#include "core/errors.h"
#include "core/fsutil.h"
#include "core/logging.h"
#include "engines/http_probe.h"
#include "engines/part_target.h"
#include "platform/part_file.h"

namespace tolv {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto REPORT_INTERVAL = 500ms;
// Without a validator, a resumed request starts this far before the end of what is held, and
// the answer must repeat those bytes before anything is appended.
constexpr qint64 OVERLAP_BYTES = 65536;

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

auto log() {
    return get_logger("http");
}

std::string s(const QString& q) {
    return q.toStdString();
}

struct StreamFetch {
    const HttpRun* run;
    platform::PartFile file;
    QString partial;
    qint64 held;
    qint64 total;
    qint64 from = 0;        // where the request starts: `held`, or before it by the bytes in `overlap`
    QByteArray overlap{};   // held bytes from `from` on that the answer must repeat
    qint64 checked = 0;     // how many of them it has
    QString etag{}, last_modified{};  // the validators of the file the held bytes came from
    qint64 written = 0;
    bool opened = false;
    bool stopped = false;
    bool failed = false;
    bool not_the_file = false;  // the answer is something else than the file: none of it may stay
    bool changed = false;       // the answer shows the file changed: nothing held is of it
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
    f.run->throttle_for(n);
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
    if (resumed && (!parse_content_range(r.header("content-range"), a, b, t) || a != f.from)) {
        f.failed = true;
        f.why = QStringLiteral("the server continued at another offset (%1)").arg(r.header("content-range"));
        return false;
    }
    if (const QString coding = content_coding(r); r.status == 206 && !coding.isEmpty())
        return refuse_answer(f, QStringLiteral("the range came encoded (Content-Encoding %1)").arg(coding));
    const QString type = r.header("content-type");
    if (type.toLower().startsWith(QStringLiteral("text/html")))
        return refuse_answer(f, QStringLiteral("the server sent a web page (%1) instead of the file").arg(type));
    if (resumed) {
        // A server that ignores If-Range still names the file it answers from.
        if (answer_names_another_file(r, f.etag, f.last_modified)) {
            const QString etag = r.header("etag").trimmed();
            f.changed = true;
            f.failed = true;
            f.why = QStringLiteral("the file changed on the server (its validator is now %1)")
                        .arg(etag.isEmpty() ? r.header("last-modified").trimmed() : etag);
            return false;
        }
    }
    if (f.total > 0) {
        bool ok = false;
        const qint64 length = r.header("content-length").trimmed().toLongLong(&ok);
        const qint64 expected = resumed ? f.total - f.from : f.total;
        if (ok && length != expected)
            return refuse_answer(
                f, QStringLiteral("the answer has %1 bytes where %2 were expected").arg(length).arg(expected));
        if (resumed && t >= 0 && t != f.total)
            return refuse_answer(
                f, QStringLiteral("the answer belongs to a file of %1 bytes, not %2").arg(t).arg(f.total));
    }
    if (!resumed) {
        // The record of the file these bytes come from goes first: a partial file is never on
        // the disk without it.
        StreamRecord rec{f.run->url, f.total, r.header("etag").trimmed(), r.header("last-modified").trimmed()};
        if (rec.etag.isEmpty() && rec.last_modified.isEmpty()) {
            rec.etag = f.run->etag;
            rec.last_modified = f.run->last_modified;
        }
        if (!rec.etag.isEmpty()) rec.last_modified.clear();
        if (!atomic_write_file(f.run->journal_path, rec.to_json(), false, QString(), /*durable=*/false)) {
            f.failed = true;
            f.why = QStringLiteral("could not write %1").arg(f.run->journal_path);
            return false;
        }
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
        f.overlap.clear();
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

void SingleStream::_single_stream(CurlSession& session, qint64 total, const QString& name) {
    BaseEngine& engine = run_.engine;
    int attempts = 0;
    while (true) {
        try {
            _single_stream_once(session, total);
            return;
        } catch (const FileChangedOnServer&) {
            throw;  // no retry: the engine starts the file anew
        } catch (...) {
            ++attempts;
            if (engine.is_stopping() || engine.is_paused() || attempts > MAX_SEG_RETRIES) throw;
            log()->warn("single-stream retry {}/{} for {}: {}", attempts, MAX_SEG_RETRIES, s(name),
                        s(describe_failure(std::current_exception())));
            if (!engine.sleep_unless_stopped(1000 * std::min(5, attempts))) {
                emit engine.sig_stopped(engine.job_id);
                return;
            }
        }
    }
}

bool SingleStream::_single_stream_once(CurlSession& session, qint64 total) {
    BaseEngine& engine = run_.engine;
    const qint64 job_id = engine.job_id;
    qint64 held = std::max<qint64>(0, platform::file_length(run_.partial_path));
    // The bytes held go on only with the record of the file they came from, while the server
    // still serves that file: its validator then (else the bytes themselves) must match.
    const std::optional<StreamRecord> rec = read_stream_record(run_.journal_path);
    if (held > 0 && !rec) {
        log()->info("job {}: no record of what {} holds; starting over", job_id, s(run_.partial_path));
        held = 0;
    } else if (held > 0) {
        const bool same = same_file(rec->etag, rec->last_modified, run_.etag, run_.last_modified) &&
                          (rec->total == 0 || rec->total == total);
        if (!same) {
            log()->info("job {}: the file changed on the server since {} was written; starting over", job_id,
                        s(run_.partial_path));
            held = 0;
        }
    }
    QString range;
    if (!(held > 0 && total > 0 && held < total)) held = 0;

    StreamFetch st{&run_, {}, run_.partial_path, held, total};
    st.from = held;
    if (held > 0) {
        st.etag = rec->etag;
        st.last_modified = rec->last_modified;
        if (range_validator(rec->etag, rec->last_modified).isEmpty()) {
            // Nothing tells whether the server's file is still the one held: the answer repeats
            // the last bytes held, and only a match goes on.
            st.from = std::max<qint64>(0, held - OVERLAP_BYTES);
            QFile f(run_.partial_path);
            if (f.open(QIODevice::ReadOnly) && f.seek(st.from)) st.overlap = f.read(held - st.from);
            if (st.overlap.size() != held - st.from) {
                st.overlap.clear();
                st.from = held = st.held = 0;
            }
        }
        if (held > 0) range = QStringLiteral("bytes=%1-").arg(st.from);
    }
    st.report = [&engine](qint64 written, qint64 base, qint64 tot, double elapsed) {
        const qint64 speed = static_cast<qint64>((written - base) / std::max(0.001, elapsed));
        const double progress = tot > 0 ? static_cast<double>(written) / tot * 100.0 : 0.0;
        const qint64 eta = tot > 0 && speed > 0 ? (tot - written) / speed : 0;
        emit engine.sig_progress(engine.job_id,
                                 ProgressEvent::report(written, tot, progress, std::max<qint64>(0, speed), eta));
    };
    CurlRequest rq;
    rq.url = run_.url;
    rq.range = range;
    rq.if_range = held > 0 ? range_validator(rec->etag, rec->last_modified) : QString();
    rq.timeout_s = REQUEST_TIMEOUT_S;
    rq.ctx = &st;
    rq.should_abort = [](void* ctx) { return static_cast<StreamFetch*>(ctx)->run->engine.is_stopping(); };
    rq.on_start = [](void* ctx, const CurlResponse& r) {
        auto* f = static_cast<StreamFetch*>(ctx);
        return r.status < 400 && open_stream_file(*f, r);
    };
    rq.on_data = [](void* ctx, const char* data, size_t n) {
        auto* f = static_cast<StreamFetch*>(ctx);
        BaseEngine& e = f->run->engine;
        if (e.is_stopping()) {
            f->stopped = true;
            return false;
        }
        if (e.is_paused()) {
            if (!write_stream_piece(*f)) return false;
            if (!e.wait_if_paused()) {
                f->stopped = true;
                return false;
            }
        }
        if (n == 0) return true;
        if (f->checked < f->overlap.size()) {
            const qint64 take = std::min<qint64>(static_cast<qint64>(n), f->overlap.size() - f->checked);
            if (std::memcmp(data, f->overlap.constData() + f->checked, static_cast<size_t>(take)) != 0) {
                f->changed = true;
                f->failed = true;
                f->why = QStringLiteral("the bytes held are no longer the file's on the server");
                return false;
            }
            f->checked += take;
            data += take;
            n -= static_cast<size_t>(take);
            if (n == 0) return true;
        }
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
    if (st.changed && !engine.is_stopping()) {
        st.file.close();
        QFile::remove(run_.partial_path);
        QFile::remove(run_.journal_path);
        throw FileChangedOnServer(st.why.toStdString());
    }
    if (st.stopped || engine.is_stopping()) {
        emit engine.sig_stopped(job_id);
        return true;
    }
    if (st.failed && st.file.no_space()) {
        // Retrying cannot help a full disk; what was written stays for a later run.
        log()->warn("job {}: {}: {}", job_id, s(run_.partial_path), s(st.why));
        st.file.close();
        emit engine.sig_error(job_id, no_space_text(run_.folder()));
        return true;
    }
    if (!r.ok() && !st.failed) throw TolvError(curl_failure_kind(r.code), r.error);
    if (r.status == 416 && held > 0) {
        // The file is shorter now than what is held: those bytes are of another file.
        st.file.close();
        QFile::remove(run_.partial_path);
        QFile::remove(run_.journal_path);
        throw FileChangedOnServer(QStringLiteral("the server has no byte %1 any more (HTTP 416)").arg(held).toStdString());
    }
    if (r.status >= 400) throw TolvError("HTTPError", QStringLiteral("the server answered HTTP %1").arg(r.status));
    // Without a failure from the client the body may still have ended early: a known size must
    // match, and an answer of another length is not the file.
    if (!st.failed && st.opened && total > 0 && st.written != total)
        refuse_answer(st, QStringLiteral("the transfer ended after %1 of %2 bytes").arg(st.written).arg(total));
    if (st.not_the_file) {
        // What this attempt wrote goes again; what earlier attempts held stays.
        if (st.opened && !st.file.resize(st.held))
            log()->warn("job {}: could not cut {} back to {} bytes: {}", job_id, s(run_.partial_path), st.held,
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
    if (!verify_partial(run_)) return true;
    // The finish record takes the place of this stream's record (or of a journal an earlier
    // segmented run left).
    emit engine.sig_done(job_id, move_into_place(run_, st.written));
    return true;
}

}  // namespace tolv
