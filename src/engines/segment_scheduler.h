#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QString>

#include "core/segment.h"
#include "engines/segment_journal.h"

namespace tolv {

// Hands out and takes back the segments of one download. It keeps the segment table (the resume
// journal in memory), the byte count, the work queue, the segments being fetched with how far
// each connection has claimed its bytes, and the failure counts; it splits the slowest remainder
// for a connection that found the queue empty. One lock guards all of it, and nothing under it
// does input or output. A segment is named by its start, which never changes, while indexes move
// when a split inserts a segment.
class SegmentScheduler {
  public:
    using Clock = std::chrono::steady_clock;

    // Work for one connection: what is left of the segment starting at `start`.
    struct Item {
        qint64 start = 0;
        qint64 next = 0;
        qint64 end = 0;
        int retries = 0;
    };
    // What a connection got when it asked for work.
    enum class Claim {
        Queued,  // the next queue item
        Split,   // the back of another connection's remainder
        Later,   // nothing yet: a request too young to show its speed may be worth a split soon
        None,    // nothing left for it
    };
    // A split, for the log: the running segment kept up to `kept_end`, the new one after it.
    struct SplitNote {
        qint64 kept_start = 0;
        qint64 kept_claimed = 0;  // bytes of the kept segment claimed or done when it was cut
        qint64 kept_end = 0;
        double kept_bps = -1;  // its connection's speed, below 0 unknown
        qint64 new_start = 0;
        qint64 new_end = 0;
    };
    // With Later: when asking again may find a split, and the fetches ended by then.
    struct Wait {
        int ms = 0;
        unsigned long long ended = 0;
    };
    // A fetch about to begin: the segment's next byte and its last byte now.
    struct Range {
        qint64 next = 0;
        qint64 end = 0;
    };

    // How long a request must have run before its rate counts as its connection's speed.
    static constexpr double SPEED_SAMPLE_S = 0.25;

    // Takes the table of `journal` and queues every unfinished segment in offset order (finished
    // ones get no item); the byte count becomes the sum of the segments' `done`. Forgets the queue,
    // running fetches and failures of before.
    void load(Journal journal);

    qint64 total() const { return total_; }
    qint64 bytes_done() const;
    size_t queued() const;
    // The byte count and a copy of every segment, taken together.
    qint64 snapshot(std::vector<Segment>& segments) const;
    // The journal as it stands; `vouches` says whether it counts any byte as done.
    QByteArray journal_text(bool& vouches) const;
    // The segment's place in the table now (for the log); the table's size when none starts there.
    size_t index_of(qint64 start) const;

    // Work for a connection whose last fetch ran at `bps` bytes a second (below 0 unknown): the
    // next queue item, else a split of the remainder expected to take longest. With Later,
    // `later` says when to ask again; wait_for_fetch_end() waits for that.
    Claim claim(Item& out, double bps, Wait& later, SplitNote* note = nullptr, Clock::time_point now = Clock::now());
    // Waits until a fetch ends after the claim that gave `later`, or until its time is up, but no
    // longer than `most`.
    void wait_for_fetch_end(const Wait& later, std::chrono::milliseconds most);

    // Registers the fetch of the item's segment, beginning now; nothing when the segment is
    // finished or gone (a split may have left it nothing). `cut_off` is set when a split takes
    // all that is left of it. Every begin_fetch that returns a range is matched by end_fetch.
    std::optional<Range> begin_fetch(qint64 start, std::atomic<bool>* cut_off, Clock::time_point now = Clock::now());
    void end_fetch(qint64 start);
    // How many of `n` bytes at `pos` the fetch of the segment at `start` may write: those up to its
    // current end, which it claims (a split never hands them out again). `end` becomes that end.
    qint64 claim_bytes(qint64 start, qint64 pos, qint64 n, qint64& end);
    // The fetch wrote `n` bytes ending before `pos_after`: the segment's done and the byte count grow.
    void wrote(qint64 start, qint64 pos_after, qint64 n);
    // The segment's last byte now (a split may have moved it).
    qint64 end_of(qint64 start) const;
    // The fetch's speed is measured afresh from now (after a pause, which says nothing about it).
    void restart_speed(qint64 start, Clock::time_point now = Clock::now());

    // A failed item goes back to the end of the queue at the segment's recorded offset with one
    // retry more. Returns the segment's index (for the log).
    size_t retry(const Item& item);
    // A refused item (authorisation) goes back with the same offsets and one retry more.
    void retry_same(const Item& item);
    // An item whose connection went (no failure of its own) goes back from the segment's
    // recorded offset, with no retry more.
    void give_back(const Item& item);
    // Counts an authorisation failure; returns the count of this run.
    int note_auth_failure(const QString& why);
    // Remembers why the latest segment attempt failed (for the final message).
    void note_failure(const QString& why);
    QString last_failure() const;

  private:
    struct Running {
        qint64 claimed;              // the first byte not claimed for writing yet
        qint64 first;                // where its request (or its speed sample) began, in bytes written
        Clock::time_point since;     // when it began
        std::atomic<bool>* cut_off;  // set when a split leaves it nothing more to fetch
    };
    Segment* segment_at(qint64 start);  // lock_ held; null when no segment starts there
    const Segment* segment_at(qint64 start) const;
    bool split_for_idle(Item& out, double idle_bps, int& retry_ms, SplitNote* note, Clock::time_point now);

    qint64 total_ = 0;
    mutable std::mutex lock_;
    std::condition_variable fetch_ended_;
    Journal journal_;
    qint64 bytes_done_ = 0;
    std::deque<Item> queue_;
    std::map<qint64, Running> running_;
    unsigned long long fetches_ended_ = 0;  // counts end_fetch calls, for the waiters
    int auth_failures_ = 0;
    QString last_failure_;
};

}  // namespace tolv
