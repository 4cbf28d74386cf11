#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <set>

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QVariantMap>

#include "core/add_request.h"
#include "core/job.h"
#include "engines/events.h"
#include "engines/finish_record.h"
#include "engines/isolation/child_pool.h"

namespace tolv {

class BaseEngine;
class Database;
class Settings;

// The one owner of every job: the queue with its concurrency limit, the scheduler, the split of
// the speed limit, the engines and every database write. Lives on the GUI thread; the user
// interface reads the jobs and calls the operations below, but never changes a job itself.
class DownloadManager : public QObject {
    Q_OBJECT
  public:
    static constexpr int TICK_MS = 15000;              // scheduler interval
    static constexpr int AUTO_RESUME_MS = 800;         // delay of the auto-resume after a clean start
    static constexpr double PERSIST_INTERVAL_S = 3.0;  // progress is written at most this often
    static constexpr int REMOVE_WAIT_MS = 2000;        // remove(): wait for a stopped engine
    static constexpr int SHUTDOWN_WAIT_MS = 1500;      // shutdown(): wait per running engine

    // Loads every stored job (interrupted ones are parked as paused), creates the running marker
    // and starts the scheduler. `running_marker` empty means running_marker_path().
    DownloadManager(Database& db, Settings& settings, QString running_marker = QString(), QObject* parent = nullptr);
    ~DownloadManager() override;

    DownloadManager(const DownloadManager&) = delete;
    DownloadManager& operator=(const DownloadManager&) = delete;

    // ---- reading (for the user interface) -------------------------------------------------

    // Every job by id.
    const QHash<qint64, Job>& jobs() const { return jobs_; }
    // Job ids in table order: the stored jobs as loaded (newest first), then the jobs added
    // during this run in the order added.
    const QList<qint64>& job_ids() const { return order_; }
    // The job with this id, or nullptr.
    const Job* job(qint64 job_id) const;
    bool has_job(qint64 job_id) const { return jobs_.contains(job_id); }

    // The setting max_concurrent, at least 1.
    int max_concurrent() const;
    // Jobs downloading or merging.
    int active_count() const { return static_cast<int>(active_.size()); }
    // Jobs waiting as queued.
    int queued_count() const { return static_cast<int>(queued_.size()); }
    // Download children started ahead of need and waiting for a job.
    int children_ahead() const { return children_.size(); }
    // Sum of the speeds of the active jobs, bytes per second.
    qint64 total_speed() const;
    // Whether the job currently has an engine attached (running, or paused in place).
    bool has_engine(qint64 job_id) const { return engines_.contains(job_id); }
    // Whether the job's file is complete and being hashed against its checksum (the status
    // stays as it was meanwhile).
    bool is_verifying(qint64 job_id) const { return verifying_.contains(job_id); }
    // Why a queued job waits although a slot is free ("" when it does not): its server already
    // has as many downloads as it may have connections.
    QString waiting_reason(qint64 job_id) const { return waiting_.value(job_id); }
    // The job's current engine, or nullptr (for inspection only).
    const BaseEngine* engine_of(qint64 job_id) const {
        auto it = engines_.constFind(job_id);
        return it == engines_.constEnd() ? nullptr : it->engine;
    }

    // ---- operations -----------------------------------------------------------------------

    // A new job, or the id of an expired job refreshed in place; -1 when the link or the folder
    // was refused (a notification says why).
    qint64 add(const AddRequest& request);

    void pause(qint64 job_id);
    void resume(qint64 job_id);
    // The user's "Stop": partial data stays, the job can be resumed later.
    void cancel(qint64 job_id);
    void remove(qint64 job_id, bool delete_files = false);
    void pause_all();
    void resume_all();

    // Takes a saved change of the speed limit to the engines running now: the limit is split
    // again as at a launch, and each running engine (in its child too) gets the new share.
    // Nothing happens while the limit is the one last applied.
    void apply_speed_limit();

    // The real quit: stops the scheduler, pauses and stops every running engine (their jobs are
    // written as paused) and removes the running marker. No signal is emitted.
    void shutdown();

    // ---- internal operations (public so that tests and benchmarks can drive them) ----------

    void _tick();
    void _pump();
    qint64 _per_download_limit() const;
    // What a run of `job` gets now: its speed share, the TLS switch, the names other jobs of its
    // folder hold, the cookies file and the aria2 switch.
    LaunchParams _launch_params(const Job& job) const;
    // The engine for a job: the isolated wrapper when isolate_downloads is on, else the real one.
    BaseEngine* _make_engine(const Job& job, const LaunchParams& launch) const;
    // Sets the status, applies `change` to the job in memory, writes the status and `fields` in
    // one update, emits job_updated and stats_changed. An id with no job does nothing.
    void _set_status(qint64 job_id, Status status, std::initializer_list<JobField> fields = {},
                     const std::function<void(Job&)>& change = {});

    void _on_progress(qint64 job_id, const ProgressEvent& progress);
    void _on_done(qint64 job_id, const QString& path);
    void _on_error(qint64 job_id, const QString& message);
    void _on_paused(qint64 job_id);
    void _on_stopped(qint64 job_id);

    qint64 _refresh_expired(const QString& url, const QString& out_dir, const std::optional<QString>& filename,
                            const JobOptions& options);
    // Files a finished file into its category folder. A move is written into the job's finish
    // record (`record`, "" for none) before it happens, so a run cut off half-way finds the file.
    QString _maybe_categorize_move(const Job& job, const QString& path, const QString& record = QString());
    // The finish record of the job's download (beside the file it was saved as; "" without a
    // name), and the finished file a run cut off after the download was complete left behind
    // (absent when there is none: the job runs as usual).
    static QString _finish_record(const Job& job);
    static std::optional<FinishedFile> _finished_on_disk(const Job& job);
    // Completes a job on the finished file a cut-off run left (taking the category its record
    // names), without running it; false when there is none.
    bool _complete_found(qint64 job_id, bool announce);
    static void _delete_files(const Job& job);
    static void _cleanup_temp(const Job& job);

  signals:
    void job_added(qint64 job_id);
    void job_updated(qint64 job_id);
    void job_removed(qint64 job_id);
    void stats_changed();
    void notify(const QString& title, const QString& message);

  private:
    struct Attached {
        BaseEngine* engine = nullptr;
        quint64 run = 0;  // launch counter value of this engine: events of older runs are dropped
    };

    struct Living {
        qint64 job_id = 0;
        bool reported = false;  // its final event has arrived: it writes nothing any more
    };

    void _load_existing();
    void _launch(qint64 job_id);
    // Keeps the status indexes in step with a job's status; every status change goes through it
    // (none: the job is being removed and leaves them).
    void _change_status(Job& job, std::optional<Status> status);
    // A database update of these fields of the job, whose failure is logged, never thrown; false
    // when it failed.
    bool _write(const Job& job, std::initializer_list<JobField> fields);
    // Writes those values of the job's row (inside the current batch); false when it failed.
    bool _store(qint64 job_id, const QVariantMap& row);
    // The writes of one pass of the event loop share one transaction: the first write of a pass
    // opens it, and it is committed once the pass has handled what was waiting (or at once, by
    // _commit_writes, where a write must be stored before anything else happens; false when the
    // commit failed and the batch's writes were undone).
    void _join_batch();
    bool _commit_writes();
    // Completes the job on its finished file: the work of _on_done but for forgetting the engine
    // and the pump; `announce` false spares the notification (at loading).
    void _complete(qint64 job_id, const QString& path, bool announce);
    // Whether an event of run `run` for `job_id` comes from the job's current engine.
    bool _is_current(qint64 job_id, quint64 run) const;
    // Forgets the job's engine (`reported`: its final event has arrived).
    void _detach(qint64 job_id, bool reported);
    // An engine of an earlier run of this job that may still be writing (stopped, not ended).
    bool _old_run_alive(qint64 job_id) const;
    void _stale_end(BaseEngine* engine, const QString& message = QString());
    void _engine_finished(BaseEngine* engine);
    void _persist_progress(Job& job);
    int _per_server_cap() const;
    // Running jobs whose connections go to `server`, `except` left out.
    int _running_on(const QString& server, qint64 except = 0) const;
    // Settles the connections of a job about to launch from its server's cap, and takes back
    // from the others running there what is now this one's.
    void _share_server(Job& job);
    // The one copy of this folder text that the jobs share.
    const QString& _shared_folder(const QString& folder);

    Database& db_;
    Settings& settings_;
    QString marker_;

    QHash<qint64, Job> jobs_;
    QList<qint64> order_;
    QHash<qint64, Attached> engines_;
    QHash<qint64, double> last_persist_;
    std::set<qint64> active_;  // ids of jobs downloading or merging
    std::set<qint64> queued_;  // ids of queued jobs, oldest first
    QSet<qint64> verifying_;   // ids of jobs whose engine hashes the finished file
    // Running HTTP jobs: the server ("host:port") each one's connections go to, and the most
    // connections it was given of that server's connections_per_server.
    QHash<qint64, QString> servers_;
    QHash<qint64, int> shares_;
    QHash<qint64, QString> waiting_;  // queued jobs held back for their server, and why
    // Folder texts of the jobs added or finished in this run, one copy of each, which the jobs
    // share: a scan over the jobs tells equal folders by their data (see _shared_folder).
    QSet<QString> folders_;

    // Every engine whose thread may still run, with its job; detached ones stay here until they
    // have ended, so that a relaunch never starts a second writer on the same partial file.
    QHash<BaseEngine*, Living> living_;
    quint64 runs_ = 0;

    QTimer scheduler_;
    ChildPool children_;  // download children started ahead for waiting jobs
    QElapsedTimer clock_;
    bool shut_down_ = false;
    qint64 applied_limit_ = 0;  // the whole limit the running engines' shares come from
};

}  // namespace tolv
