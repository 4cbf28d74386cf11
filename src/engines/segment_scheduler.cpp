/*
 * Carries each connection through a cycle over one shared table: claim an item, begin its fetch,
 * claim bytes before they are written, record them once written, end the fetch. A fetch that fails
 * puts its item back in the queue. When the queue is empty, a claim cuts a running segment instead
 * and inserts the new one into the table. Claimed bytes therefore run ahead of recorded ones:
 * splits respect the claim, while the journal and the byte count show what was recorded. The table
 * must be loaded before the cycle starts.
 */
#include "engines/segment_scheduler.h"

#include <algorithm>
#include <cmath>

namespace tolv {

namespace {
double seconds(SegmentScheduler::Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}
}  // namespace

void SegmentScheduler::load(Journal journal) {
    std::lock_guard g(lock_);
    journal_ = std::move(journal);
    // total() reads this copy without the lock, so a load must not overlap with other threads
    // asking for it.
    total_ = journal_.total;
    bytes_done_ = 0;
    queue_.clear();
    running_.clear();
    auth_failures_ = 0;
    last_failure_.clear();
    for (const Segment& seg : journal_.segments) {
        bytes_done_ += seg.done;
        if (!seg.finished()) queue_.push_back(Item{seg.start, seg.next(), seg.end, 0});
    }
}

qint64 SegmentScheduler::bytes_done() const {
    std::lock_guard g(lock_);
    return bytes_done_;
}

size_t SegmentScheduler::queued() const {
    std::lock_guard g(lock_);
    return queue_.size();
}

qint64 SegmentScheduler::snapshot(std::vector<Segment>& segments) const {
    std::lock_guard g(lock_);
    segments = journal_.segments;
    return bytes_done_;
}

QByteArray SegmentScheduler::journal_text(bool& vouches) const {
    std::lock_guard g(lock_);
    // Computed under the same lock as the text, so the flag and the journal describe the same
    // moment.
    vouches =
        std::any_of(journal_.segments.begin(), journal_.segments.end(), [](const Segment& s) { return s.done > 0; });
    return journal_.to_json();
}

// The binary search needs the table sorted by start, which a split keeps by inserting right after
// the segment it cuts. The pointer holds only while the lock does, since an insertion may move the
// elements.
Segment* SegmentScheduler::segment_at(qint64 start) {
    auto& segs = journal_.segments;
    const auto it =
        std::lower_bound(segs.begin(), segs.end(), start, [](const Segment& g, qint64 s) { return g.start < s; });
    return it != segs.end() && it->start == start ? &*it : nullptr;
}

const Segment* SegmentScheduler::segment_at(qint64 start) const {
    return const_cast<SegmentScheduler*>(this)->segment_at(start);
}

size_t SegmentScheduler::index_of(qint64 start) const {
    std::lock_guard g(lock_);
    const Segment* seg = segment_at(start);
    return seg ? static_cast<size_t>(seg - journal_.segments.data()) : journal_.segments.size();
}

SegmentScheduler::Claim SegmentScheduler::claim(Item& out, double bps, Wait& later, SplitNote* note,
                                                Clock::time_point now) {
    std::lock_guard g(lock_);
    later = Wait{};
    if (!queue_.empty()) {
        out = queue_.front();
        queue_.pop_front();
        return Claim::Queued;
    }
    int retry_ms = 0;
    if (split_for_idle(out, bps, retry_ms, note, now)) return Claim::Split;
    if (retry_ms == 0) return Claim::None;
    // The count is read under the same lock as the failed split, so a fetch that ends before the
    // caller starts waiting already differs from it and the wait returns at once.
    later = Wait{retry_ms, fetches_ended_};
    return Claim::Later;
}

void SegmentScheduler::wait_for_fetch_end(const Wait& later, std::chrono::milliseconds most) {
    std::unique_lock lk(lock_);
    fetch_ended_.wait_for(lk, std::min(most, std::chrono::milliseconds(later.ms)),
                          [&] { return fetches_ended_ != later.ended; });
}

bool SegmentScheduler::split_for_idle(Item& out, double idle_bps, int& retry_ms, SplitNote* note,
                                      Clock::time_point now) {
    retry_ms = 0;
    std::map<qint64, RunningFetch> fetches;
    for (const auto& [start, r] : running_) {
        // A fresh request says little about its connection's speed yet. The speed counts the
        // bytes written: ones claimed as they arrive may wait a while for the write that counts them.
        const double elapsed = seconds(now - r.since);
        const Segment* seg = segment_at(start);
        const qint64 written = seg ? seg->next() : r.claimed;
        // With 500000 bytes written since the sample began and 0.5 s elapsed, the speed is 1000000
        // bytes a second; before 0.25 s it is passed as -1, unknown.
        fetches[start] = RunningFetch{r.claimed, elapsed >= SPEED_SAMPLE_S ? (written - r.first) / elapsed : -1};
    }
    const std::optional<size_t> added = split_slowest(journal_, fetches, idle_bps);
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
        // Left at the full sample time, the wait means no young request is worth waiting for, and
        // the zero makes the claim end with None. A request 0.125 s old gives 126 ms, the extra
        // one putting the next try past the threshold.
        if (wait < SPEED_SAMPLE_S) retry_ms = std::max(5, static_cast<int>(std::ceil(wait * 1000)) + 1);
        return false;
    }
    // These references are taken after the split, whose insertion may have moved the table.
    const Segment& kept = journal_.segments[*added - 1];
    const Segment& seg = journal_.segments[*added];
    const Running& from = running_.at(kept.start);
    if (note) {
        const RunningFetch& f = fetches.at(kept.start);
        *note =
            SplitNote{kept.start, std::max(f.claimed, kept.next()) - kept.start, kept.end, f.bps, seg.start, seg.end};
    }
    // Nothing of its own left to fetch: that request ends rather than wait for bytes that are not its.
    if (kept.end < from.claimed) from.cut_off->store(true);
    out = Item{seg.start, seg.next(), seg.end, 0};
    return true;
}

std::optional<SegmentScheduler::Range> SegmentScheduler::begin_fetch(qint64 start, std::atomic<bool>* cut_off,
                                                                     Clock::time_point now) {
    std::lock_guard g(lock_);
    // The segment's own state counts, not the item's: a split may have shortened it while the
    // item waited in the queue.
    const Segment* seg = segment_at(start);
    if (!seg || seg->finished()) return std::nullopt;
    // The flag's owner must keep it alive until end_fetch erases this entry, because a split may
    // set it through the pointer until then.
    running_[start] = Running{seg->next(), seg->next(), now, cut_off};
    return Range{seg->next(), seg->end};
}

void SegmentScheduler::end_fetch(qint64 start) {
    {
        std::lock_guard g(lock_);
        running_.erase(start);
        ++fetches_ended_;
    }
    fetch_ended_.notify_all();
}

qint64 SegmentScheduler::claim_bytes(qint64 start, qint64 pos, qint64 n, qint64& end) {
    std::lock_guard g(lock_);
    end = segment_at(start)->end;
    // With an end of 99, 20 bytes at 90 give 10 and move the claim to 100; at 100 they give 0.
    const qint64 w = std::clamp<qint64>(end + 1 - pos, 0, n);
    running_.at(start).claimed = pos + w;
    return w;
}

void SegmentScheduler::wrote(qint64 start, qint64 pos_after, qint64 n) {
    std::lock_guard g(lock_);
    // Set from the position, not added to, so `n` must be exactly the growth or the byte count
    // drifts from the table.
    segment_at(start)->done = pos_after - start;
    bytes_done_ += n;
}

qint64 SegmentScheduler::end_of(qint64 start) const {
    std::lock_guard g(lock_);
    return segment_at(start)->end;
}

void SegmentScheduler::restart_speed(qint64 start, Clock::time_point now) {
    std::lock_guard g(lock_);
    Running& r = running_.at(start);
    const Segment* seg = segment_at(start);
    // Starts from the written offset, as the speed calculation does, so bytes claimed but not yet
    // written count in the new sample.
    r.first = seg ? seg->next() : r.claimed;
    r.since = now;
}

size_t SegmentScheduler::retry(const Item& item) {
    std::lock_guard g(lock_);
    const Segment* seg = segment_at(item.start);
    queue_.push_back(Item{item.start, seg->next(), seg->end, item.retries + 1});
    return static_cast<size_t>(seg - journal_.segments.data());
}

void SegmentScheduler::retry_same(const Item& item) {
    std::lock_guard g(lock_);
    // These offsets may be stale after a split; begin_fetch takes the range from the table
    // instead.
    queue_.push_back(Item{item.start, item.next, item.end, item.retries + 1});
}

void SegmentScheduler::give_back(const Item& item) {
    std::lock_guard g(lock_);
    const Segment* seg = segment_at(item.start);
    queue_.push_back(Item{item.start, seg->next(), seg->end, item.retries});
}

int SegmentScheduler::note_auth_failure(const QString& why) {
    std::lock_guard g(lock_);
    last_failure_ = why;
    // Counted across all segments and not lowered by a success; only a load resets it.
    return ++auth_failures_;
}

void SegmentScheduler::note_failure(const QString& why) {
    std::lock_guard g(lock_);
    last_failure_ = why;
}

QString SegmentScheduler::last_failure() const {
    std::lock_guard g(lock_);
    return last_failure_;
}

}  // namespace tolv
