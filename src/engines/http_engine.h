#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <QString>
#include <QVariantList>

#include "engines/base.h"
#include "engines/part_target.h"
#include "engines/segment_journal.h"
#include "engines/throttle.h"
#include "net/curl_session.h"
#include "platform/part_file.h"

namespace tolv {

inline constexpr qint64 CHUNK = 262144;
inline constexpr int MAX_SEG_RETRIES = 5;
inline constexpr int AUTH_FAIL_CODES[] = {401, 403, 410};
inline constexpr int AUTH_FAIL_THRESHOLD = 4;
inline const QString EXPIRED_PREFIX = QStringLiteral("[[LINK_EXPIRED]] ");
// Job option the manager sets for a launch: file names other jobs hold in the job's folder.
inline const QString TAKEN_NAMES_OPTION = QStringLiteral("_taken_names");

// What the probe found out about the file.
struct ProbeResult {
    std::optional<qint64> total;
    bool ranges = false;
    QString name;
    QString etag;           // the ETag header ("" when absent)
    QString last_modified;  // the Last-Modified header ("" when absent)
};

// A Content-Range value "bytes a-b/t" (the unit in any case, blanks around its parts) ->
// a, b and t (-1 for "*"). False, with nothing set, when it is malformed, a > b, or a number
// is beyond qint64.
bool parse_content_range(QStringView value, qint64& first, qint64& last, qint64& total);

// The name a Content-Disposition value suggests ("" for none).
QString filename_from_disposition(const QString& value);

// Plain files over HTTP/HTTPS: segmented into a full-size partial file with a resume journal
// when the server gives a size and accepts byte ranges, one stream otherwise.
class HttpEngine : public BaseEngine {
    Q_OBJECT
  public:
    explicit HttpEngine(Job job, QObject* parent = nullptr);
    ~HttpEngine() override;

    int connections() const { return connections_; }
    qint64 speed_limit() const { return speed_limit_; }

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
    // `start` names the segment: its first offset never changes, while indexes move when a
    // split inserts a segment.
    struct WorkItem {
        qint64 start;
        qint64 next;
        qint64 end;
        int retries;
    };
    enum class Fetch { Complete, Auth, Failed, Stopped, NoSpace };

    // The segmented transfer; false when the server turned out to ignore ranges (nothing was
    // signalled then, and the single stream takes over).
    bool _segmented(qint64 total);
    QString _move_into_place();
    void _finish_found(qint64 total);
    QString folder_of_target() const;
    void _reporter(qint64 total);
    void _worker();
    // Fetches what is left of the item's segment. `bps` becomes the speed of this fetch (bytes a
    // second from the request to its last byte) when it brought any.
    Fetch _fetch_item(CurlSession& session, platform::PartFile& file, char* buffer, qint64 capacity,
                      const WorkItem& item, QString& why, double& bps);
    static bool _write_piece(void* ctx);
    // Bytes a connection collects before one write, and libcurl's receive buffer: CHUNK and
    // 64 KiB up to 8 connections; beyond that smaller, so 32 connections stay within ~3 MiB.
    qint64 piece_bytes() const;
    long receive_buffer_bytes() const;
    static bool _on_segment_start(void* ctx, const CurlResponse& so_far);
    static bool _on_segment_data(void* ctx, const char* data, size_t n);
    static bool _should_abort(void* ctx);
    // `durable` false: the journal is not flushed to the disk on its own (see the call sites).
    // True when the journal was written.
    bool _save_meta(bool durable = true);
    // Flushes the partial file's data to the disk; false (logged) when that failed.
    bool _flush_partial();
    std::optional<Journal> _load_meta() const;
    void _single_stream(CurlSession& session, qint64 total_or_0, const QString& name);
    bool _single_stream_once(CurlSession& session, qint64 total_or_0, const QString& name);
    void log_session_choice(const CurlSession& s) const;
    bool take_item(WorkItem& out);
    void put_back(const WorkItem& item);
    // For a connection that found the queue empty: the back of the remainder another connection
    // is expected to take longest over, as a new segment, sized by how fast each of the two has
    // been (`idle_bps`: this connection's speed on its last fetch, below 0 unknown). False when
    // none is worth it; `retry_ms` then says when to ask again because a request too young to
    // know its speed might be worth it by then (0: no point asking again). lock_ held.
    bool _split_for_idle(WorkItem& out, double idle_bps, int& retry_ms);
    // The next piece of work for a connection whose last fetch ran at `bps`: from the queue, else
    // split off another connection's segment. False when there is none for it.
    bool _next_item(WorkItem& out, double bps);
    Segment* segment_at(qint64 start);  // lock_ held; null when no segment starts there
    size_t index_of(qint64 start);      // lock_ held; the segment's place in the table now

    int connections_ = 8;
    bool verify_tls_ = true;
    qint64 speed_limit_ = 0;
    QVariantMap extra_headers_;
    QString resolved_url_;
    QString etag_, last_modified_;  // the probe's validators
    QString if_range_;              // the validator ranged requests carry ("" for none)
    QString final_path_, journal_path_, partial_path_;
    // The probe's session when it is just what a transfer session would be (the plain client:
    // no impersonating libcurl for this target), for the first connection to go on over the
    // connection the probe opened. Guarded by lock_; dropped when the run ends.
    std::unique_ptr<CurlSession> probe_session_;

    // Guarded by lock_: bytes_done_, journal_ (every segment's done and end), auth_failures_,
    // last_failure_, running_.
    mutable std::mutex lock_;
    qint64 bytes_done_ = 0;
    std::optional<Journal> journal_;
    int auth_failures_ = 0;
    QString last_failure_;  // why the latest segment attempt failed (for the final message)
    // Segments being fetched, by their start.
    struct Running {
        // The first byte the connection has not claimed for writing yet: a split never hands
        // out one below it.
        qint64 claimed;
        qint64 first;                                 // where its request began
        std::chrono::steady_clock::time_point since;  // when its request began
        std::atomic<bool>* cut_off;                   // set when a split leaves it nothing more to fetch
    };
    std::map<qint64, Running> running_;
    std::condition_variable fetch_ended_;  // with lock_: a fetch left running_
    std::atomic<bool> expired_{false};
    // Ranged requests answered with the whole file, whether any was answered as a range, and
    // whether the server counts as one that ignores ranges.
    std::atomic<int> whole_file_answers_{0};
    std::atomic<bool> range_answered_{false};
    std::atomic<bool> ranges_ignored_{false};
    std::atomic<bool> no_space_{false};
    PartClaim claim_;  // this run's claim on its partial file
    Throttle throttle_;

    std::mutex queue_lock_;
    std::deque<WorkItem> queue_;

    std::mutex alive_lock_;
    std::condition_variable alive_changed_;
    int alive_ = 0;
    std::atomic<bool> session_logged_{false};
    platform::PartFile sync_handle_;  // the reporter's handle for flushing the partial file
};

}  // namespace tolv
