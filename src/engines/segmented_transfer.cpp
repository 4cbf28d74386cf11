#include "engines/segmented_transfer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "core/errors.h"
#include "core/helpers.h"
#include "core/logging.h"
#include "engines/http_probe.h"
#include "engines/speed_window.h"

namespace tolv {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto REPORT_INTERVAL = 500ms;
constexpr double SAVE_INTERVAL_S = 1.0;
// Whole-file answers to range requests, with no range answered yet, after which the server
// counts as one that ignores ranges.
constexpr int RANGE_IGNORED_LIMIT = 3;
// Bytes a connection writes in a row before the system starts putting them on the disk: the
// journal's flush and the flush at completion then find little left to write.
constexpr long long WRITE_BACK_BYTES = 4 * 1048576;
// Into a mapped file, bytes a connection counts in a row before it lets go of their pages: at
// 32 connections the process then maps some 40 MiB at most (4 MiB steps: about 100 MiB), and
// the steps cost nothing measurable.
constexpr long long RELEASE_BYTES = 1048576;
// Into a mapped file, the pieces written through the handle at one time (see _begin_turn): one
// writer alone fills the file's new pages fastest; a second one keeps the handle busy while the
// first collects its next piece.
constexpr int WRITE_TURNS = 2;
// libcurl's receive buffer for a mapped file, whatever the number of connections: no piece of
// that size is kept per connection beside it, and fewer, larger receives cost less.
constexpr long MAPPED_RECEIVE_BUFFER = 65536;

const QString INCOMPLETE_TEXT = QStringLiteral("Download incomplete \u2014 a connection failed.");
const QString EXPIRED_TEXT = QStringLiteral(
    "The download link expired. Re-download it from your browser (or paste the fresh link) and it will resume "
    "where it left off.");

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

auto log() {
    return get_logger("http");
}

std::string s(const QString& q) {
    return q.toStdString();
}

QString too_large_text(qint64 total, const QString& folder) {
    return QStringLiteral("The file (%1) is larger than the file system of %2 can hold.")
        .arg(human_size(total), QDir::toNativeSeparators(folder));
}

// The longest wait a Retry-After may ask of a connection.
constexpr auto MAX_RETRY_AFTER = 120s;

// What a Retry-After header asks for: seconds, or an HTTP date; zero for none or nonsense.
std::chrono::milliseconds retry_after(const QString& value) {
    const QString v = value.trimmed();
    if (v.isEmpty()) return 0ms;
    bool number = false;
    const qint64 secs = v.toLongLong(&number);
    qint64 ms = 0;
    if (number) {
        ms = std::max<qint64>(secs, 0) * 1000;
    } else {
        const QDateTime when = QDateTime::fromString(v, Qt::RFC2822Date);
        if (when.isValid()) ms = std::max<qint64>(QDateTime::currentDateTimeUtc().msecsTo(when), 0);
    }
    return std::min<std::chrono::milliseconds>(std::chrono::milliseconds(ms), MAX_RETRY_AFTER);
}

// A connection a server turns away: "too many requests", "unavailable" (what nginx's limit_conn
// answers), or closed on us before any byte came.
bool turned_away(const CurlResponse& r, bool got_bytes) {
    if (r.status == 429 || r.status == 503) return true;
    if (got_bytes || r.ok()) return false;
    return r.code == CURLE_GOT_NOTHING || r.code == CURLE_RECV_ERROR || r.code == CURLE_SEND_ERROR;
}

bool is_auth_fail(long status) {
    return std::find(std::begin(AUTH_FAIL_CODES), std::end(AUTH_FAIL_CODES), status) != std::end(AUTH_FAIL_CODES);
}

}  // namespace

// State of one ranged request while its body arrives.
struct SegmentedTransfer::SegmentFetch {
    SegmentedTransfer* transfer;
    platform::PartFile* file;
    qint64 seg_start;
    qint64 pos;
    qint64 end;  // the segment's last byte as last seen: a split may move it closer
    qint64 total;
    qint64 span_end = -1;  // the last byte the answer's Content-Range covers
    bool stopped = false;
    bool bad_answer = false;
    bool write_failed = false;
    bool no_space = false;  // the write failed for want of room
    bool full = false;
    QString why{};
    // Body bytes received but not yet written: they belong at pos .. pos + pending - 1.
    char* buf = nullptr;
    qint64 cap = 0;
    qint64 pending = 0;
    // With the file mapped, pending bytes are in the file already but not counted yet, and the
    // pages of the bytes up to prepared_to - 1 are there for the copies to come.
    const platform::PartMapping* mapping = nullptr;
    qint64 prepared_to = 0;
    qint64 released_to = 0;  // the mapping's pages before this are let go
    // With the file mapped, the piece being collected goes through the handle instead: this
    // connection holds one of the transfer's write turns until it is written.
    bool through_handle = false;
    Clock::time_point first_pending{};
    std::atomic<bool> cut_off{false};  // a split took the whole rest of the segment
    bool leaving = false;               // the connection is one more than the job may keep now
};

SegmentedTransfer::SegmentedTransfer(const HttpRun& run, qint64 total)
    : run_(run), engine_(run.engine), total_(total), store_(run.job_id(), run.journal_path, run.partial_path) {}

bool SegmentedTransfer::run() {
    _accept_journal();
    bool reserved = false;
    if (!_reserve(reserved)) return true;
    _replace_journal(reserved);
    _start_connections();
    return _outcome();
}

void SegmentedTransfer::_accept_journal() {
    JournalChoice choice = store_.accept(total_, run_.url, run_.etag, run_.last_modified, run_.connections);
    resumed_ = choice.accepted;
    if_range_ = range_validator(choice.journal.etag, choice.journal.last_modified);
    etag_ = choice.journal.etag;
    last_modified_ = choice.journal.last_modified;
    // The queue is filled with one item per unfinished segment, in segment order.
    scheduler_.load(std::move(choice.journal));
}

bool SegmentedTransfer::_reserve(bool& reserved) {
    const QString& partial = run_.partial_path;
    platform::PartFile f;
    if (!f.open(partial, true))
        throw TolvError("OSError", QStringLiteral("could not create %1: %2").arg(partial, f.error()));
    // Reserving the blocks up front spares every write the file system's allocation work (and a
    // full disk shows now rather than half-way through). In memory the reservation would fill
    // every page with zeros only for the data to overwrite them: there the free space tells
    // whether the file fits, and a shortage that comes later shows at the write that meets it.
    const bool memory = f.in_memory();
    const bool no_room = memory && !f.has_room_for(total_);
    bool sized = reserved = !memory && f.allocate(total_);
    if (!memory && !sized && !f.no_space() && !f.too_large())
        log()->info("job {}: no space reserved for {}: {}", run_.job_id(), s(partial), s(f.error()));
    if (!no_room && !f.no_space() && !f.too_large()) {
        sized = f.size() == total_ || f.resize(total_);  // a longer one would leave stale bytes at the end
        if (!sized && !f.no_space() && !f.too_large())
            log()->warn("job {}: could not size {}: {}", run_.job_id(), s(partial), s(f.error()));
    }
    if (!no_room && !f.no_space() && !f.too_large()) {
        if (memory && sized) _map(f);
        return true;
    }
    const QString why =
        no_room || f.no_space() ? no_space_text(run_.folder()) : too_large_text(total_, run_.folder());
    log()->warn("job {}: cannot reserve {} bytes for {}: {}", run_.job_id(), total_, s(partial),
                no_room ? std::string("not enough free space") : s(f.error()));
    f.close();
    // A new plan holds nothing yet: its file goes, so the space it took is free again. A resumed
    // one keeps its file and journal for when there is room.
    if (!resumed_) QFile::remove(partial);
    emit engine_.sig_error(run_.job_id(), why);
    return false;
}

void SegmentedTransfer::_map(platform::PartFile& file) {
    // In memory, writes through the file take its lock one at a time, so the connections would
    // queue for it; copies into a mapping of it do not, and need no piece in between. The
    // mapping outlives the handle.
    if (!mapping_.map(file, total_))
        log()->info("job {}: {} is written without a mapping: {}", run_.job_id(), s(run_.partial_path),
                    s(mapping_.error()));
}

void SegmentedTransfer::_replace_journal(bool reserved) {
    // A journal at once when an older one this plan replaces must never come back (it would
    // vouch for bytes of another plan), or when no space could be reserved for the file: a disk
    // that fills up later then still holds a journal whose place the last one can take. It
    // counts nothing yet, so it needs no flush of its own unless it replaces one. Otherwise the
    // first journal comes with the first report, and a download over before then writes none.
    if (resumed_) return;
    bool vouches = false;
    if (store_.exists())
        store_.replace_old(scheduler_.journal_text(vouches));
    else if (!reserved)
        _save_meta(/*durable=*/false);
}

void SegmentedTransfer::_start_connections() {
    // Connections beyond the number of open segments would find the queue empty at once.
    const int threads = static_cast<int>(std::min<size_t>(static_cast<size_t>(run_.connections), scheduler_.queued()));
    {
        std::lock_guard g(alive_lock_);
        alive_ = threads;
        working_ = threads;
        allowed_ = threads;
    }
    alone_ = threads == 1;
    std::vector<std::thread> pool;
    pool.reserve(static_cast<size_t>(threads));
    for (int i = 0; i < threads; ++i) pool.emplace_back([this] { _worker(); });
    _reporter();
    for (auto& t : pool) t.join();
    mapping_.unmap();
}

bool SegmentedTransfer::_outcome() {
    const qint64 job_id = run_.job_id();
    if (changed_.load() && !engine_.is_stopping()) {
        // Nothing held belongs to the file the server has now: the journal goes, so no later
        // run takes the old bytes for the new file's.
        store_.close_partial();
        if (!store_.remove()) QFile::remove(run_.partial_path);
        throw FileChangedOnServer("the file changed on the server during the download");
    }
    if (expired_.load()) {
        _save_meta();
        emit engine_.sig_error(job_id, EXPIRED_PREFIX + EXPIRED_TEXT);
        return true;
    }
    if (no_space_.load()) {
        _save_meta();
        emit engine_.sig_error(job_id, no_space_text(run_.folder()));
        return true;
    }
    if (engine_.is_stopping()) {
        _save_meta();
        emit engine_.sig_stopped(job_id);
        return true;
    }
    if (engine_.is_paused()) {
        _save_meta();
        emit engine_.sig_paused(job_id);
        return true;
    }
    const qint64 done = scheduler_.bytes_done();
    if (ranges_ignored_ && done < total_) {
        log()->warn("job {}: the server ignores byte ranges (whole-file answers); fetching over one connection",
                    job_id);
        store_.close_partial();
        QFile::remove(store_.path());
        return false;
    }
    if (done >= total_) {
        // A finished name always has its bytes on the disk: the data is flushed before the
        // journal that says the transfer is complete (a run cut off while the file is checked
        // then fetches nothing again) and before the record that takes the journal's place. A
        // file already at the final name is someone else's: no complete journal ever lies beside it.
        if (store_.exists() && !QFileInfo::exists(run_.final_path))
            _save_meta(/*durable=*/false);
        else
            store_.flush_partial();
        store_.close_partial();
        // A stop or pause while hashing keeps the partial file (and any journal) for the next run.
        if (!verify_partial(run_)) return true;
        emit engine_.sig_done(job_id, move_into_place(run_, total_));
        return true;
    }
    _save_meta();
    const QString last = scheduler_.last_failure();
    emit engine_.sig_error(job_id,
                           last.isEmpty() ? INCOMPLETE_TEXT : INCOMPLETE_TEXT + QStringLiteral(" Last error: ") + last);
    return true;
}

bool SegmentedTransfer::_save_meta(bool durable) {
    bool vouches = false;
    const QByteArray text = scheduler_.journal_text(vouches);
    return store_._save_meta(text, vouches, durable, no_space_.load());
}

void SegmentedTransfer::_reporter() {
    SpeedWindow window;
    auto last_save = Clock::now();
    window.restart(last_save, scheduler_.bytes_done());
    // The first report writes the journal, a resumed run's too: whatever a run fetched counts
    // from its first report on, however soon after that the run is cut off.
    bool journal_on_disk = false;
    std::vector<Segment> segments;
    while (true) {
        bool all_ended;
        {
            std::unique_lock lk(alive_lock_);
            alive_changed_.wait_for(lk, REPORT_INTERVAL, [this] { return alive_ == 0; });
            all_ended = alive_ == 0;
        }
        if (engine_.is_stopping()) break;
        const qint64 done = scheduler_.snapshot(segments);
        const auto now = Clock::now();
        // Paused, the speed is 0, and the window starts over at the resume.
        qint64 speed = 0;
        if (engine_.is_paused())
            window.restart(now, done);
        else
            speed = window.sample(now, done);
        const qint64 eta = speed > 0 ? (total_ - done) / speed : 0;
        ProgressEvent report = ProgressEvent::report(done, total_, static_cast<double>(done) / total_ * 100.0,
                                                     std::max<qint64>(0, speed), eta);
        report.segments = segments;
        emit engine_.sig_progress(run_.job_id(), report);
        if (all_ended) break;  // the last report shows the final state; the outcome follows
        if (!journal_on_disk || seconds(now - last_save) >= SAVE_INTERVAL_S) {
            _save_meta();
            last_save = now;
            journal_on_disk = true;
        }
    }
}

// ---- connections ---------------------------------------------------------------------

bool SegmentedTransfer::_on_segment_start(void* ctx, const CurlResponse& so_far) {
    auto* st = static_cast<SegmentFetch*>(ctx);
    SegmentedTransfer* t = st->transfer;
    qint64 a = 0, b = 0, total = 0;
    // Only the asked range, as a range, may go into the partial file: a whole file (200), a
    // login page or a range starting elsewhere would land at the wrong offsets.
    if (so_far.status == 200 && !so_far.header("content-type").toLower().startsWith(QStringLiteral("text/html")) &&
        !t->range_answered_ && ++t->whole_file_answers_ >= RANGE_IGNORED_LIMIT)
        t->ranges_ignored_ = true;
    if (so_far.status != 206) {
        st->bad_answer = true;
        const QString type = so_far.header("content-type");
        st->why = so_far.status < 300 && !type.isEmpty()
                      ? QStringLiteral("HTTP %1 (%2) instead of 206 Partial Content").arg(so_far.status).arg(type)
                      : QStringLiteral("HTTP %1 instead of 206 Partial Content").arg(so_far.status);
    } else if (!parse_content_range(so_far.header("content-range"), a, b, total) || a != st->pos ||
               (total >= 0 && total != st->total)) {
        st->bad_answer = true;
        if (st->pos == a && total >= 0 && total != st->total) t->changed_ = true;  // the file has another size now
        st->why = QStringLiteral("Content-Range \"%1\" does not match bytes %2-%3/%4")
                      .arg(so_far.header("content-range"))
                      .arg(st->pos)
                      .arg(st->end)
                      .arg(st->total);
    } else if (so_far.header("content-type").toLower().startsWith(QStringLiteral("text/html"))) {
        st->bad_answer = true;
        st->why =
            QStringLiteral("a web page (Content-Type %1) instead of file data").arg(so_far.header("content-type"));
    } else if (const QString coding = content_coding(so_far); !coding.isEmpty()) {
        // Compressed bytes are not the file's bytes, and their count is not the range's.
        st->bad_answer = true;
        st->why = QStringLiteral("the range came encoded (Content-Encoding %1)").arg(coding);
    } else if (const QString length = so_far.header("content-length").trimmed();
               !length.isEmpty() && length != QString::number(b - a + 1)) {
        st->bad_answer = true;
        st->why = QStringLiteral("Content-Length %1 is not the %2 bytes of Content-Range \"%3\"")
                      .arg(length)
                      .arg(b - a + 1)
                      .arg(so_far.header("content-range"));
    } else if (answer_names_another_file(so_far, t->etag_, t->last_modified_)) {
        // A server that ignores If-Range answers a range of a changed file as a range; its
        // validator still tells.
        st->bad_answer = true;
        st->why = QStringLiteral("the file changed on the server");
        t->changed_ = true;
    }
    if (!st->bad_answer) {
        t->range_answered_ = true;
        st->span_end = b;
    }
    return !st->bad_answer;
}

// Writes the collected piece at its offset, then counts it and applies the throttle to it.
bool SegmentedTransfer::_write_piece(SegmentFetch& st, const char* from) {
    if (st.pending == 0) return true;
    SegmentedTransfer* t = st.transfer;
    if (st.mapping && !st.through_handle) {
        // Copied into the mapped file as they were claimed: written already, counted now.
        const qint64 n = st.pending;
        st.pending = 0;
        st.pos += n;
        t->scheduler_.wrote(st.seg_start, st.pos, n);
        _release_behind(st);
        t->run_.throttle_for(n);
        return true;
    }
    const struct TurnBack {
        SegmentFetch& st;
        ~TurnBack() { st.transfer->_end_turn(st); }
    } turn_back{st};
    // The segment may have been split since this request began: only bytes up to its current
    // end are ours. Claiming them here keeps a later split from handing them out.
    const qint64 w = t->scheduler_.claim_bytes(st.seg_start, st.pos, st.pending, st.end);
    const bool cut = w < st.pending;
    st.pending = 0;
    if (cut) st.full = true;
    if (w == 0) return !cut;
    if (!st.file->write_at(st.pos, from ? from : st.buf, w)) {
        st.write_failed = true;
        st.no_space = st.file->no_space();
        st.why = QStringLiteral("write failed: ") + st.file->error();
        return false;
    }
    st.pos += w;
    t->scheduler_.wrote(st.seg_start, st.pos, w);
    if (st.mapping) _release_behind(st);
    t->run_.throttle_for(w);
    return !cut;  // the rest of the answer belongs to the segment split off
}

void SegmentedTransfer::_release_behind(SegmentFetch& st) {
    if (st.pos - st.released_to < RELEASE_BYTES) return;
    st.mapping->release(st.released_to, st.pos - st.released_to);
    st.released_to = st.pos;
}

bool SegmentedTransfer::_begin_turn() {
    if (write_turns_.fetch_add(1, std::memory_order_acq_rel) < WRITE_TURNS) return true;
    write_turns_.fetch_sub(1, std::memory_order_acq_rel);
    return false;
}

void SegmentedTransfer::_end_turn(SegmentFetch& st) {
    if (!st.through_handle) return;
    st.through_handle = false;
    write_turns_.fetch_sub(1, std::memory_order_acq_rel);
}

bool SegmentedTransfer::_copy_in(SegmentFetch& st, const char* data, qint64 n) {
    SegmentedTransfer* t = st.transfer;
    const qint64 at = st.pos + st.pending;
    // Claimed as they arrive (never ahead), so a split may still hand out all that has not.
    const qint64 w = t->scheduler_.claim_bytes(st.seg_start, at, n, st.end);
    if (at + w > st.prepared_to) {
        // Pages are given a piece ahead at a time; ones a split hands to another connection
        // are only present early.
        const qint64 from = std::max(at, st.prepared_to);
        const qint64 to = std::min(st.total, std::max(at + w, from + st.cap));
        QString why;
        if (!st.mapping->prepare(from, to - from, st.no_space, why)) {
            st.write_failed = true;
            st.why = QStringLiteral("write failed: ") + why;
            return false;
        }
        st.prepared_to = to;
    }
    if (st.pending == 0) st.first_pending = Clock::now();
    std::memcpy(st.mapping->data() + at, data, static_cast<size_t>(w));
    st.pending += w;
    if (w < n) {
        st.full = true;  // never past the segment's end
        _write_piece(st);
        return false;
    }
    // Counted a piece at a time; a slow answer still shows progress (and reaches the journal) a
    // few times a second.
    if (st.pending >= st.cap || Clock::now() - st.first_pending >= 100ms) return _write_piece(st);
    return true;
}

bool SegmentedTransfer::_on_segment_data(void* ctx, const char* data, size_t n) {
    auto* st = static_cast<SegmentFetch*>(ctx);
    SegmentedTransfer* t = st->transfer;
    BaseEngine& e = t->engine_;
    if (e.is_stopping()) {
        st->stopped = true;
        return false;
    }
    if (e.is_paused()) {
        if (!_write_piece(*st)) return false;
        if (!e.wait_if_paused()) {
            st->stopped = true;
            return false;
        }
        // The pause says nothing about the connection's speed.
        t->scheduler_.restart_speed(st->seg_start);
    }
    if (n == 0) return true;
    if (st->pos + st->pending + static_cast<qint64>(n) > st->span_end + 1) {
        // More than the answer's own range: nothing of it can be trusted to be the file's.
        st->bad_answer = true;
        st->why = QStringLiteral("the answer runs past its range %1-%2").arg(st->seg_start).arg(st->span_end);
        return false;
    }
    qint64 left = std::min<qint64>(static_cast<qint64>(n), st->end + 1 - st->pos - st->pending);
    const bool over = left < static_cast<qint64>(n);
    while (left > 0) {
        if (st->mapping && !st->through_handle) {
            // Into a mapped file a new piece goes through the handle when a turn is free, else
            // the bytes go straight into the mapping, the rest of this call's with them.
            if (st->pending == 0) st->through_handle = t->_begin_turn();
            if (!st->through_handle) {
                if (!_copy_in(*st, data, left)) return false;
                break;
            }
        }
        if (st->cap == 0) {
            // No piece to collect: libcurl's buffer is written as it is.
            st->pending = left;
            if (!_write_piece(*st, data)) return false;
            break;
        }
        if (st->pending == 0) st->first_pending = Clock::now();
        const qint64 take = std::min(left, st->cap - st->pending);
        std::memcpy(st->buf + st->pending, data, static_cast<size_t>(take));
        st->pending += take;
        data += take;
        left -= take;
        if (st->pending == st->cap && !_write_piece(*st)) return false;
    }
    if (over) {
        st->full = true;  // never past the segment's end
        _write_piece(*st);
        return false;
    }
    // A slow answer still shows progress (and reaches the journal) a few times a second.
    if (st->pending > 0 && Clock::now() - st->first_pending >= 100ms && !_write_piece(*st)) return false;
    return true;
}

SegmentedTransfer::Fetch SegmentedTransfer::_fetch_item(CurlSession& session, platform::PartFile& file, char* buffer,
                                                        qint64 capacity, const Item& item, QString& why, double& bps,
                                                        std::chrono::milliseconds& wait) {
    SegmentFetch st{this, &file, item.start, 0, 0, total_};
    const auto began = Clock::now();
    const std::optional<SegmentScheduler::Range> range = scheduler_.begin_fetch(item.start, &st.cut_off, began);
    if (!range) return Fetch::Complete;
    const qint64 next = range->next;
    st.pos = next;
    st.end = range->end;
    const struct Unregister {
        SegmentScheduler& scheduler;
        qint64 start;
        ~Unregister() { scheduler.end_fetch(start); }
    } unregister{scheduler_, item.start};
    st.buf = buffer;
    st.cap = capacity;
    if (mapping_.is_mapped()) {
        st.mapping = &mapping_;
        st.prepared_to = st.released_to = next;
    }
    CurlRequest rq;
    rq.url = run_.url;
    rq.range = QStringLiteral("bytes=%1-%2").arg(next).arg(range->end);
    rq.if_range = if_range_;
    rq.timeout_s = REQUEST_TIMEOUT_S;
    rq.on_start = &SegmentedTransfer::_on_segment_start;
    rq.on_data = &SegmentedTransfer::_on_segment_data;
    rq.should_abort = [](void* ctx) {
        auto* f = static_cast<SegmentFetch*>(ctx);
        SegmentedTransfer* t = f->transfer;
        if (!f->leaving) f->leaving = t->_leave_if_over();
        return t->engine_.is_stopping() || t->ranges_ignored_ || t->changed_ || f->cut_off.load() || f->leaving;
    };
    rq.ctx = &st;
    const CurlResponse r = session.perform(rq);
    if (r.status == 416) {
        // "bytes */N" (an answer without a body, which no callback sees): the file is N bytes now.
        const QString cr = r.header("content-range").trimmed();
        bool ok = false;
        const qint64 now = cr.mid(cr.lastIndexOf(QLatin1Char('/')) + 1).toLongLong(&ok);
        if (ok && now != total_) changed_ = true;
    }
    // What arrived before the answer ended (or broke off) is good data of this segment.
    if (!st.bad_answer && !st.write_failed) _write_piece(st);
    _end_turn(st);  // a piece dropped unwritten gives its turn back too
    if (st.mapping) st.mapping->release(st.released_to, std::max(st.pos, st.prepared_to) - st.released_to);
    st.end = scheduler_.end_of(item.start);  // a split may have ended it where it stands
    if (st.pos > next) bps = static_cast<double>(st.pos - next) / std::max(0.001, seconds(Clock::now() - began));
    if (st.stopped || engine_.is_stopping() || ranges_ignored_ || changed_) return Fetch::Stopped;
    if (st.leaving) return Fetch::Leave;
    if (turned_away(r, st.pos > next)) {
        why = st.bad_answer && !st.why.isEmpty() ? st.why
              : r.status ? QStringLiteral("HTTP %1").arg(r.status)
                         : QString::fromStdString(curl_failure_kind(r.code)) + QStringLiteral(": ") + r.error;
        wait = retry_after(r.header("retry-after"));
        return Fetch::Busy;
    }
    if (is_auth_fail(r.status)) {
        why = QStringLiteral("HTTP %1").arg(r.status);
        return Fetch::Auth;
    }
    if (st.write_failed && st.no_space) {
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

bool SegmentedTransfer::_next_item(Item& out, double bps) {
    for (;;) {
        if (engine_.is_paused() && !engine_.wait_if_paused()) return false;
        SegmentScheduler::Wait later;
        SegmentScheduler::SplitNote note;
        switch (scheduler_.claim(out, bps, later, &note)) {
            case SegmentScheduler::Claim::Queued:
                return true;
            case SegmentScheduler::Claim::Split: {
                const auto rate = [](double v) {
                    return v < 0 ? std::string("?") : std::to_string(std::llround(v / 1024));
                };
                log()->info(
                    "job {}: split the segment at {} ({} bytes in): its connection ({} KiB/s) stops at {}, another "
                    "({} KiB/s) fetches {}-{}",
                    run_.job_id(), note.kept_start, note.kept_claimed, rate(note.kept_bps), note.kept_end, rate(bps),
                    note.new_start, note.new_end);
                return true;
            }
            case SegmentScheduler::Claim::None:
                return false;
            case SegmentScheduler::Claim::Later:
                break;
        }
        // Any fetch that ends may leave nothing to wait for; a stop or pause shows within a slice.
        scheduler_.wait_for_fetch_end(later, 50ms);
        if (engine_.is_stopping() || ranges_ignored_ || changed_) return false;
    }
}

bool SegmentedTransfer::_back_off(const QString& why) {
    // In one step, so that two connections turned away at once take two away, not one; the
    // line is written in the same step, so the log names the counts in the order they fell.
    std::lock_guard g(alive_lock_);
    if (working_ <= 1) return false;
    const int working = --working_;
    const int left = std::min(allowed_.load(), working);
    allowed_ = left;
    log()->warn("job {}: the server turned a connection away ({}); {} connection{} to it for the rest of this run",
                run_.job_id(), s(why), left, left == 1 ? "" : "s");
    return true;
}

bool SegmentedTransfer::_leave_if_over() {
    // What the server takes, and the share of its connections the job has been given since.
    // Polled many times a second by every connection: the common answer (none has to leave)
    // comes from the atomics alone, and only a connection that may leave takes the lock.
    const int share = engine_.max_connections();
    const auto over = [&] {
        const int allowed = allowed_.load();
        const int cap = share > 0 ? std::min(allowed, share) : allowed;
        const int working = working_.load();
        return working > cap && working > 1;
    };
    if (!over()) return false;
    std::lock_guard g(alive_lock_);
    if (!over()) return false;
    --working_;
    return true;
}

bool SegmentedTransfer::_after_failure(Fetch result, const Item& item, const QString& why,
                                       std::chrono::milliseconds wait, bool served) {
    const qint64 job_id = run_.job_id();
    if (result == Fetch::Busy) {
        // More connections than the server takes: this one goes and its range waits for
        // another. The last one waits as the server asks (or as after any failure) and tries
        // again, spending retries, so a server busy for good ends the run.
        if (served) {
            scheduler_.retry_same(item);
            engine_.sleep_unless_stopped(static_cast<int>(std::max<qint64>(wait.count(), 250)));
            return true;
        }
        if (_back_off(why)) {
            scheduler_.give_back(item);
            return false;
        }
        if (wait > 0ms)
            log()->warn("job {}: the server is busy ({}); it asks for {} s before the next try", job_id, s(why),
                        (wait.count() + 999) / 1000);
    }
    if (result == Fetch::NoSpace) {
        // No retry fills a full disk: every connection ends and the journal is kept.
        log()->warn("job {}: segment {}: {}", job_id, scheduler_.index_of(item.start), s(why));
        no_space_ = true;
        engine_.BaseEngine::stop();
        return false;
    }
    if (result == Fetch::Auth) {
        const size_t index = scheduler_.index_of(item.start);
        const int count = scheduler_.note_auth_failure(why);
        log()->warn("job {}: segment {} refused: {} (authorisation failure {}/{})", job_id, index, s(why), count,
                    AUTH_FAIL_THRESHOLD);
        if (count >= AUTH_FAIL_THRESHOLD) {
            expired_ = true;
            engine_.BaseEngine::stop();
            return false;
        }
        scheduler_.retry_same(item);
        engine_.sleep_unless_stopped(500 * (item.retries + 1));
        return true;
    }
    if (!engine_.is_stopping()) scheduler_.note_failure(why);
    if (item.retries < MAX_SEG_RETRIES && !engine_.is_stopping()) {
        const size_t index = scheduler_.retry(item);
        log()->warn("job {}: segment {} failed (retry {}/{}): {}", job_id, index, item.retries + 1, MAX_SEG_RETRIES,
                    s(why));
        engine_.sleep_unless_stopped(static_cast<int>(std::max<qint64>(wait.count(), 500 * (item.retries + 1))));
    } else if (!engine_.is_stopping()) {
        log()->warn("job {}: segment {} given up: {}", job_id, scheduler_.index_of(item.start), s(why));
    }
    return true;
}

void SegmentedTransfer::_worker() {
    std::unique_ptr<CurlSession> session;
    platform::PartFile file;
    // The piece collected before a write: never larger than the file, and left unfilled, so a
    // small file touches only the memory its bytes need. Into a mapped file most bytes go
    // straight from libcurl's buffer, and this is how many are counted at a time. The only
    // connection of a run collects none: fewer, larger writes only matter where connections
    // take turns at the file, and a fresh buffer costs a page fault for every page it fills.
    const bool mapped = mapping_.is_mapped();
    // A file in memory has no disk to start writing to.
    if (!mapped) file.write_back_every(WRITE_BACK_BYTES);
    const qint64 capacity =
        alone_ && !mapped ? 0 : std::max<qint64>(1, std::min(mapped ? CHUNK : piece_bytes(run_.connections), total_));
    const std::unique_ptr<char[]> buffer(capacity > 0 ? new char[static_cast<size_t>(capacity)] : nullptr);
    double bps = -1;  // this connection's speed on its last fetch that brought anything
    // The server has answered this connection with data, and it was not turned away since.
    bool served = false;
    try {
        while (!engine_.is_stopping() && !ranges_ignored_ && !changed_) {
            if (engine_.is_paused() && !engine_.wait_if_paused()) break;
            Item item;
            if (_leave_if_over()) break;
            if (!_next_item(item, bps)) break;
            if (!session) {
                session = run_.session();  // one session per connection, reused for every segment
                if (mapped) session->set_receive_buffer(MAPPED_RECEIVE_BUFFER);
            }
            QString why;
            Fetch result;
            std::chrono::milliseconds wait{0};
            if (!file.is_open() && !file.open(run_.partial_path, false)) {
                why = QStringLiteral("could not open %1: %2").arg(run_.partial_path, file.error());
                result = Fetch::Failed;
            } else {
                result = _fetch_item(*session, file, buffer.get(), capacity, item, why, bps, wait);
            }
            if (result == Fetch::Complete) {
                served = true;
                continue;
            }
            if (result == Fetch::Stopped) break;
            if (result == Fetch::Leave) {
                // What is left of the segment goes to a connection that stays.
                scheduler_.give_back(item);
                break;
            }
            const bool stays = served && result == Fetch::Busy;
            if (result == Fetch::Busy) served = false;
            if (!_after_failure(result, item, why, wait, stays)) break;
        }
    } catch (const std::exception& e) {
        log()->warn("job {}: connection ended by a failure: {}", run_.job_id(), e.what());
    }
    std::lock_guard g(alive_lock_);
    --alive_;
    alive_changed_.notify_all();
}

}  // namespace tolv
