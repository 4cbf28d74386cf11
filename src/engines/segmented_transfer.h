#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <QString>

#include "engines/http_run.h"
#include "engines/resume_store.h"
#include "engines/segment_scheduler.h"
#include "platform/part_file.h"

namespace tolv {

// The download over several connections into a full-size partial file, with its resume journal:
// the journal acceptance, the reservation of the file, the connection threads that fetch what the
// scheduler hands out, and the reporter on the engine thread. Emits the run's terminal signal.
class SegmentedTransfer {
  public:
    SegmentedTransfer(const HttpRun& run, qint64 total);
    SegmentedTransfer(const SegmentedTransfer&) = delete;
    SegmentedTransfer& operator=(const SegmentedTransfer&) = delete;

    // The whole transfer; false when the server turned out to ignore ranges (nothing was
    // signalled then, and the single stream takes over). Throws FileChangedOnServer (with the
    // journal gone) when an answer shows the file changed on the server.
    bool run();

  private:
    using Item = SegmentScheduler::Item;
    // Busy: the server turned the connection away (429, 503, or reset before any byte).
    // Leave: the job may keep fewer connections now, and this one goes.
    enum class Fetch { Complete, Auth, Failed, Stopped, NoSpace, Busy, Leave };
    struct SegmentFetch;

    // The steps of run(), in order.
    // The journal on disk when it resumes this file, else a new plan; becomes the scheduler's.
    void _accept_journal();
    // Creates the partial file at its full size and reserves its blocks (in memory: checks that
    // they fit, and maps the file). False when there is no room for it (reported); `reserved`
    // says whether the blocks are reserved.
    bool _reserve(bool& reserved);
    // Maps the partial file for the connections to copy into; without a mapping they write.
    void _map(platform::PartFile& file);
    // Writes a new plan's journal at once where that is needed (see the definition).
    void _replace_journal(bool reserved);
    // Runs the connection threads with the reporter until they end; the outcome follows.
    void _start_connections();
    // The terminal signal; false when the single stream is to take over.
    bool _outcome();

    void _reporter();
    void _worker();
    // The next piece of work for a connection whose last fetch ran at `bps`: from the queue, else
    // split off another connection's segment. False when there is none for it.
    bool _next_item(Item& out, double bps);
    // Fetches what is left of the item's segment. `bps` becomes the speed of this fetch (bytes a
    // second from the request to its last byte) when it brought any.
    // `wait` becomes what a busy server's Retry-After asks for (zero without one).
    Fetch _fetch_item(CurlSession& session, platform::PartFile& file, char* buffer, qint64 capacity, const Item& item,
                      QString& why, double& bps, std::chrono::milliseconds& wait);
    // One failed fetch: put back for a retry, given up, or the end of every connection.
    // False when this connection ends. A busy answer to a connection the server has already
    // served once (`served`, and not turned away just before) is a moment at the server's
    // limit, not a connection too many: it waits and tries again.
    bool _after_failure(Fetch result, const Item& item, const QString& why,
                        std::chrono::milliseconds wait = std::chrono::milliseconds(0), bool served = false);
    // A server that turned a connection away gets one connection fewer for the rest of the run:
    // true when this one goes (false for the last one, which stays).
    bool _back_off(const QString& why);
    // True when more connections run than the server takes or the job's share of its
    // connections allows (counting the caller's out: it goes). Never the last one.
    bool _leave_if_over();
    static bool _on_segment_start(void* ctx, const CurlResponse& so_far);
    static bool _on_segment_data(void* ctx, const char* data, size_t n);
    // Writes the pending bytes, which are the piece collected in the connection's buffer, or
    // `from` where the connection collects none.
    static bool _write_piece(SegmentFetch& st, const char* from = nullptr);
    // The mapped file's way: claims the received bytes and copies them straight in.
    static bool _copy_in(SegmentFetch& st, const char* data, qint64 n);
    // Lets go of the mapping's pages behind a connection every so many bytes it counted.
    static void _release_behind(SegmentFetch& st);
    // Into a mapped file, a piece or two at a time go through the handle: a write fills new
    // pages without clearing them first, as a fault in the mapping does, but writes to one file
    // take turns, so the other connections copy into the mapping meanwhile. True when the
    // caller got the turn.
    bool _begin_turn();
    void _end_turn(SegmentFetch& st);
    // `durable` false: the journal is not flushed to the disk on its own (see the call sites).
    bool _save_meta(bool durable = true);

    const HttpRun& run_;
    BaseEngine& engine_;
    const qint64 total_;
    SegmentScheduler scheduler_;
    ResumeStore store_;
    QString if_range_;      // the validator ranged requests carry ("" for none)
    // The validators of the file the partial file's bytes belong to (the journal's).
    QString etag_, last_modified_;
    // An answer showed the file changed on the server: every connection ends, and the run
    // ends with FileChangedOnServer.
    std::atomic<bool> changed_{false};
    bool resumed_ = false;  // the journal on disk was accepted
    // The partial file mapped for the connections (a file in memory only).
    platform::PartMapping mapping_;

    std::atomic<bool> expired_{false};
    // Ranged requests answered with the whole file, whether any was answered as a range, and
    // whether the server counts as one that ignores ranges.
    std::atomic<int> whole_file_answers_{0};
    std::atomic<bool> range_answered_{false};
    std::atomic<bool> ranges_ignored_{false};
    std::atomic<bool> no_space_{false};

    // The connection threads still running; the reporter waits on it.
    std::mutex alive_lock_;
    std::condition_variable alive_changed_;
    int alive_ = 0;
    // The connections meant to run (each one that leaves counts itself out) and how many the
    // server takes, lowered when it turns one away. Changed only under alive_lock_; atomic so
    // the abort poll can see without the lock that no connection has to leave.
    std::atomic<int> working_{0};
    std::atomic<int> allowed_{0};
    // The pieces being written through the handle of a mapped file.
    std::atomic<int> write_turns_{0};
    // A single connection for the whole run: nobody shares the file's writes with it, so it
    // writes what arrives as it arrives instead of collecting pieces (set before it starts).
    bool alone_ = false;
};

}  // namespace tolv
