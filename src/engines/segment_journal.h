#pragma once

#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QString>

#include "core/segment.h"

namespace tolv {

inline constexpr qint64 SEG_TARGET_BYTES = 4194304;
inline constexpr qint64 MIN_SEG_BYTES = 1048576;
inline constexpr qint64 MAX_SEGMENTS = 64;
inline constexpr int MAX_CONNECTIONS = 32;  // most connections one download uses
// Splits of a slow connection's remainder may grow the table to this many times MAX_SEGMENTS.
inline constexpr qint64 SPLIT_SEGMENTS_FACTOR = 2;

// The segment table for a file of `total` bytes fetched over `connections` connections:
// about 4 MiB each, never below 1 MiB, at least one per connection, at most 64 from the size.
std::vector<Segment> plan_segment_list(qint64 total, int connections);
// The most segments a plan for `total` bytes has, whatever the connection count.
size_t most_segments(qint64 total);

// The resume journal beside a partial file (".part.meta").
struct Journal {
    Journal() = default;
    Journal(QString url_, qint64 total_, std::vector<Segment> segments_, QString etag_ = {},
            QString last_modified_ = {})
        : url(std::move(url_)),
          total(total_),
          segments(std::move(segments_)),
          etag(std::move(etag_)),
          last_modified(std::move(last_modified_)) {}

    QString url;
    qint64 total = 0;
    std::vector<Segment> segments;
    // The server's validator for the file the segments hold: its ETag, else its Last-Modified
    // ("" when it sent neither; older journals have neither).
    QString etag;
    QString last_modified;

    // {"url", "total", "segments": [{"start","end","done"}...]} in that order, then "etag" or
    // "last_modified" when known.
    QByteArray to_json() const;
    // A journal from its JSON text; absent when it does not parse or its segments do not cover
    // 0..total-1 in order without gap or overlap (or a `done` is out of range).
    static std::optional<Journal> parse(const QByteArray& text);
};

// Most entries a journal for `total` bytes holds, splits included: never more than
// SPLIT_SEGMENTS_FACTOR × MAX_SEGMENTS, and never more than whole MIN_SEG_BYTES pieces fit
// (rounded up). Every plan stays within it.
qint64 max_journal_segments(qint64 total);

// A segment a connection is fetching: the first byte that connection has not claimed for
// writing yet, and how fast it has been bringing bytes in (bytes a second; below 0 when it is
// too early to say).
struct RunningFetch {
    qint64 claimed = 0;
    double bps = -1;
};

// Hands the back of a running segment's remainder to a connection that found nothing left to
// fetch. `running` maps the start of each segment being fetched to its fetch; `idle_bps` is
// how fast the idle connection fetched last (below 0 when unknown). The chosen segment is the
// one expected to finish last, and it is cut where both connections are expected to finish
// together: half-way when their speeds are alike or neither is known, further forward when the
// running one is slower (all of it when that one has stopped bringing anything). A running
// fetch whose speed is not known yet is not cut while the idle connection's is. No segment ends up
// below MIN_SEG_BYTES: the new one {cut, old end, 0} gets at least that many bytes and the
// shortened one keeps at least that many from its start. Returns the new segment's index, or
// nothing when no cut is possible or the table is at max_journal_segments.
std::optional<size_t> split_slowest(Journal& journal, const std::map<qint64, RunningFetch>& running,
                                    double idle_bps = -1);

}  // namespace tolv
