#include "manager/manager.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <vector>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QUrl>

#include "core/categories.h"
#include "core/checksum.h"
#include "core/config.h"
#include "core/database.h"
#include "core/errors.h"
#include "core/fsutil.h"
#include "core/helpers.h"
#include "core/logging.h"
#include "engines/base.h"
#include "engines/finish_record.h"
#include "engines/http_engine.h"
#include "engines/isolation/isolated_engine.h"
#include "engines/real_engine.h"
#include "platform/process.h"

namespace tolv {

namespace {

// The server a job's HTTP connections go to, as "host:port" (the scheme's port when the link
// names none); empty for a job the video engine runs, whose connections are yt-dlp's.
QString server_of(const Job& job) {
    if (uses_video_engine(job)) return {};
    const QUrl url(job.url);
    const QString host = url.host().toLower();
    if (host.isEmpty()) return {};
    const int port = url.port(url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443 : 80);
    return host + QLatin1Char(':') + QString::number(port);
}

Logger log() {
    return get_logger("manager");
}

#ifdef _WIN32
constexpr Qt::CaseSensitivity FS_CASE = Qt::CaseInsensitive;
#else
constexpr Qt::CaseSensitivity FS_CASE = Qt::CaseSensitive;
#endif

// A folder as compared for the expired-link refresh and for sorting: absolute and normalised.
QString absolute_dir(const QString& dir) {
    return normalise_dir(QFileInfo(dir).absoluteFilePath());
}

// The file name without its last extension; a name that only begins with dots has none.
QString file_stem(const QString& name) {
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0) return name;
    bool only_dots_before = true;
    for (int i = 0; i < dot; ++i) {
        if (name[i] != QLatin1Char('.')) {
            only_dots_before = false;
            break;
        }
    }
    return only_dots_before ? name : name.left(dot);
}

// The temporary files of a job saved as `name`, as a pattern over the names in its folder: its
// partial file, journal, the journal's temporary copy and the partial file's claim ("name.part",
// "name.part.meta", "name.part.meta.tmp", "name.part.lock"); yt-dlp's state file, fragments and
// outside-downloader files, for the name itself and for the streams of a merge, which carry a
// format tag ("stem.f137.mp4.part", "stem.f251.webm.part-Frag3.part"); and, for a job yt-dlp downloads (`by_ytdlp`),
// the post-processors' "stem.temp.ext". Nothing else matches, so a sibling sharing the stem
// ("report.pdf" and "report.docx.part") keeps its files. Suffix letter case is ignored; the names
// themselves compare as the file system does.
QRegularExpression temp_files_pattern(const QString& name, bool by_ytdlp) {
    const QString own = QRegularExpression::escape(name);
    const QString stem = QRegularExpression::escape(file_stem(name));
    // Format ids are short tokens with a digit in them ("137", "hls-720p", "dash-1"); the digit
    // keeps a sibling such as "report.final.mp4.part" out of the match.
    const QString stream = stem + QStringLiteral(R"(\.f[A-Za-z0-9_+-]*[0-9][A-Za-z0-9_+-]*\.[A-Za-z0-9]{1,5})");
    const QString ytdlp_suffixes =
        QStringLiteral(R"(\.(?i:ytdl|part(?:-frag[0-9]+(?:\.part)?|\.frag\.urls|\.aria2)?))");
    QString alternatives = own + QStringLiteral(R"(\.(?i:part\.meta|part\.meta\.tmp|part\.lock))") + QLatin1Char('|') +
                           own + ytdlp_suffixes + QLatin1Char('|') + stream + ytdlp_suffixes;
    if (by_ytdlp && file_stem(name) != name)
        alternatives += QLatin1Char('|') + stem + QStringLiteral(R"(\.(?i:temp)\.)") +
                        QRegularExpression::escape(name.mid(name.lastIndexOf(QLatin1Char('.')) + 1));
    QRegularExpression::PatternOptions options = QRegularExpression::NoPatternOption;
    if (FS_CASE == Qt::CaseInsensitive) options |= QRegularExpression::CaseInsensitiveOption;
    return QRegularExpression(QStringLiteral("^(?:") + alternatives + QStringLiteral(")$"), options);
}

// The streams a merge was made from, beside the merged file `name`: "stem.f137.mp4",
// "stem.f251.webm" (the same format tags as above, nothing else).
QRegularExpression merged_streams_pattern(const QString& name) {
    const QString stem = QRegularExpression::escape(file_stem(name));
    QRegularExpression::PatternOptions options = QRegularExpression::NoPatternOption;
    if (FS_CASE == Qt::CaseInsensitive) options |= QRegularExpression::CaseInsensitiveOption;
    return QRegularExpression(
        QStringLiteral("^") + stem + QStringLiteral(R"(\.f[A-Za-z0-9_+-]*[0-9][A-Za-z0-9_+-]*\.[A-Za-z0-9]{1,5}$)"),
        options);
}

// File names the other jobs saving into `job`'s folder hold: their partial files (or the names
// they will finish under) belong to them, and so do the files finished jobs ended as.
QStringList names_held_by_others(const QHash<qint64, Job>& jobs, const Job& job) {
    QStringList out;
    out.reserve(jobs.size());
    const QString folder = absolute_dir(job.output_path);
    // The jobs share a handful of folder texts: each is made absolute once here, not once a job
    // (every launch asks, so a long list would cost each launch its length in path work).
    // Neighbours in the table mostly share the very same text, so the last one met is compared
    // before the table is asked.
    QHash<QString, bool> in_folder;
    QString last_text;
    bool last_same = false;
    bool have_last = false;
    for (const Job& other : jobs) {
        if (other.id == job.id || !other.filename || other.filename->isEmpty()) continue;
        // The same shared text is the same folder without comparing its characters.
        const bool as_last = have_last && (other.output_path.constData() == last_text.constData()
                                               ? other.output_path.size() == last_text.size()
                                               : other.output_path == last_text);
        if (!as_last) {
            auto same = in_folder.constFind(other.output_path);
            if (same == in_folder.constEnd())
                same = in_folder.insert(other.output_path, absolute_dir(other.output_path) == folder);
            last_text = other.output_path;
            last_same = *same;
            have_last = true;
        }
        if (last_same) out << *other.filename;
    }
    return out;
}

QString class_name(const QObject* o) {
    QString name = QString::fromLatin1(o->metaObject()->className());
    const int sep = name.lastIndexOf(QLatin1String("::"));
    return sep >= 0 ? name.mid(sep + 2) : name;
}

}  // namespace

// ---- construction and loading ---------------------------------------------------------------

DownloadManager::DownloadManager(Database& db, Settings& settings, QString running_marker, QObject* parent)
    : QObject(parent),
      db_(db),
      settings_(settings),
      marker_(running_marker.isEmpty() ? running_marker_path() : std::move(running_marker)) {
    clock_.start();
    applied_limit_ = parse_speed(settings_.get<Key::speed_limit>()).value_or(0);
    _load_existing();
    // Download children are forked from a server of our own program (where the system allows
    // it); starting that now, in the background, spares the session's first download its start.
    if (settings_.get<Key::isolate_downloads>()) prepare_download_children();
    scheduler_.setInterval(TICK_MS);
    connect(&scheduler_, &QTimer::timeout, this, &DownloadManager::_tick);
    scheduler_.start();
}

DownloadManager::~DownloadManager() {
    _commit_writes();
    scheduler_.stop();
    // Every engine thread must have ended before its object goes; a child that ignores the stop
    // is killed by its engine within its grace period.
    const auto engines = living_.keys();
    for (BaseEngine* e : engines) {
        disconnect(e, nullptr, this, nullptr);
        if (e->isRunning()) e->stop();
    }
    for (BaseEngine* e : engines) {
        if (!e->wait(IsolatedEngine::KILL_GRACE_MS * 2 + 2000)) {  // at once for one that has ended
            log()->warn("engine of job {} did not end; leaving it behind", living_.value(e).job_id);
            continue;  // deleting a running thread would abort the program
        }
        delete e;
    }
}

void DownloadManager::_load_existing() {
    const bool crashed = QFileInfo::exists(marker_);
    QList<QPair<qint64, QVariantMap>> parked;
    try {
        db_.read_jobs([this, &parked](Job&& job) {
            if (job.status == Status::DOWNLOADING || job.status == Status::MERGING || job.status == Status::QUEUED) {
                job.status = Status::PAUSED;
                job.speed_bps = 0;
                parked.append({job.id, job_values(job, {JobField::status, JobField::speed_bps})});
            }
            const qint64 id = job.id;
            jobs_.insert(id, std::move(job));
            order_.append(id);
        });
    } catch (const std::exception& e) {
        log()->error("could not read the stored jobs: {}", e.what());
        jobs_.clear();  // all of them or none, as before a read that fails half-way
        order_.clear();
        parked.clear();
    }
    platform::return_free_memory();  // the reader's temporaries of a long history
    // Interrupted jobs are parked in one transaction: one disk flush instead of one per job.
    try {
        db_.update_many(parked);
    } catch (const std::exception& e) {
        log()->warn("could not park the interrupted jobs: {}", e.what());
    }
    // An interrupted job whose download was complete when the run was cut off is done.
    for (const auto& [id, fields] : parked) _complete_found(id, false);

    if (crashed) {
        log()->warn(
            "previous session did not exit cleanly — skipping auto-resume so a crashing download can't loop the app");
    } else if (settings_.get<Key::auto_resume_on_start>()) {
        QTimer::singleShot(AUTO_RESUME_MS, this, [this] {
            if (!shut_down_) resume_all();
        });
    }

    QDir().mkpath(QFileInfo(marker_).absolutePath());
    QFile marker(marker_);
    if (!marker.open(QIODevice::WriteOnly | QIODevice::Truncate))
        log()->warn("could not create the running marker {}", marker_.toStdString());
}

// ---- reading --------------------------------------------------------------------------------

const Job* DownloadManager::job(qint64 job_id) const {
    auto it = jobs_.constFind(job_id);
    return it == jobs_.constEnd() ? nullptr : &*it;
}

int DownloadManager::max_concurrent() const {
    long long n = 1;
    try {
        n = settings_.get<Key::max_concurrent>();
    } catch (...) {
    }
    return static_cast<int>(std::clamp<long long>(n, 1, 1'000'000));
}

qint64 DownloadManager::total_speed() const {
    qint64 sum = 0;
    for (qint64 id : active_) {
        auto it = jobs_.constFind(id);
        if (it != jobs_.constEnd()) sum += it->speed_bps;
    }
    return sum;
}

// ---- status bookkeeping -------------------------------------------------------------------

void DownloadManager::_change_status(Job& job, std::optional<Status> status) {
    if (is_active(job.status)) active_.erase(job.id);
    if (job.status == Status::QUEUED) queued_.erase(job.id);
    if (!status) return;
    job.status = *status;
    if (is_active(*status)) active_.insert(job.id);
    if (*status == Status::QUEUED) queued_.insert(job.id);
}

void DownloadManager::_join_batch() {
    if (db_.in_batch()) return;
    try {
        db_.begin_batch();
    } catch (const std::exception& e) {
        log()->warn("could not start a batch of job writes (each is written alone): {}", e.what());
        return;
    }
    // Queued behind what the event loop holds now: the events already waiting join this batch.
    QMetaObject::invokeMethod(this, [this] { _commit_writes(); }, Qt::QueuedConnection);
}

bool DownloadManager::_commit_writes() {
    try {
        db_.commit_batch();
        return true;
    } catch (const std::exception& e) {
        log()->warn("could not save the latest job changes: {}", e.what());
        return false;
    }
}

bool DownloadManager::_write(const Job& job, std::initializer_list<JobField> fields) {
    return _store(job.id, job_values(job, fields));
}

bool DownloadManager::_store(qint64 job_id, const QVariantMap& row) {
    _join_batch();
    try {
        db_.update(job_id, row);
        return true;
    } catch (const std::exception& e) {
        log()->warn("could not save job {}: {}", job_id, e.what());
        return false;
    }
}

void DownloadManager::_set_status(qint64 job_id, Status status, std::initializer_list<JobField> fields,
                                  const std::function<void(Job&)>& change) {
    auto it = jobs_.find(job_id);
    if (it == jobs_.end()) return;
    Job& job = *it;
    _change_status(job, status);
    if (change) change(job);
    QVariantMap row = job_values(job, fields);
    row.insert(QLatin1String(job_column(JobField::status).name), to_text(job.status));
    _store(job_id, row);
    emit job_updated(job_id);
    emit stats_changed();
}

// ---- adding ---------------------------------------------------------------------------------

qint64 DownloadManager::add(const AddRequest& request) {
    const QString link = request.url.trimmed();
    if (!is_downloadable_url(link)) {
        log()->warn("rejected invalid url: '{}'", link.toStdString());
        emit notify(QStringLiteral("Invalid link"), QStringLiteral("That doesn't look like a downloadable URL."));
        return -1;
    }

    // A video site or stream decides the type whatever was asked; otherwise the request does.
    const JobType detected = detect_type(link);
    const JobType type = detected != JobType::HTTP || !request.type ? detected : *request.type;

    QString folder = request.out_dir.value_or(QString());
    if (folder.isEmpty()) folder = settings_.get<Key::download_dir>();
    try {
        ensure_dir_safe(folder);
    } catch (const std::exception& e) {
        QString why = QString::fromLocal8Bit(e.what());
        if (const auto* fe = dynamic_cast<const std::filesystem::filesystem_error*>(&e))
            why = QString::fromLocal8Bit(fe->code().message().c_str());
        log()->error("cannot create download dir {}: {}", folder.toStdString(), why.toStdString());
        emit notify(QStringLiteral("Folder error"), QStringLiteral("Couldn't use the download folder:\n") + why);
        return -1;
    }

    std::optional<QString> name;
    if (request.filename && !request.filename->isEmpty()) name = sanitize_filename(*request.filename);

    if (const qint64 refreshed = _refresh_expired(link, folder, name, request.options); refreshed >= 0)
        return refreshed;

    Job job;
    job.url = link;
    job.jtype = type;
    job.output_path = _shared_folder(folder);
    job.filename = name;
    const auto& category = request.category;
    const bool given_category = category && !category->isEmpty();
    job.category = given_category ? *category : categorize(name ? *name : link);
    job.connections = static_cast<int>(settings_.get<Key::connections>());
    job.options = request.options;
    // A checksum is stored in one form whoever gave it. One that is none is kept as it came, so
    // that the job fails rather than going unchecked; a blank one asks for no check.
    if (job.options.checksum) {
        if (const auto sum = parse_checksum(*job.options.checksum))
            job.options.checksum = sum->text();
        else if (job.options.checksum->trimmed().isEmpty())
            job.options.checksum.reset();
    }
    // Only the user's own pick is kept against the engine's guess; a category derived here or by
    // the caller's detection is still the engine's to correct.
    job.options.category_chosen.reset();
    if (given_category && request.category_chosen) job.options.category_chosen = true;
    job.options.shown_name.reset();
    if (!name && request.shown_name && !request.shown_name->trimmed().isEmpty())
        job.options.shown_name = request.shown_name->trimmed();
    // What the Download box already learned shows until the engine reports its own figures.
    if (request.total_bytes > 0) job.total_bytes = request.total_bytes;
    const bool scheduled = request.scheduled_at && !request.scheduled_at->isEmpty();
    if (scheduled) job.scheduled_at = request.scheduled_at;
    job.status = scheduled ? Status::SCHEDULED : Status::QUEUED;

    _join_batch();
    try {
        job.id = db_.insert(job);
    } catch (const std::exception& e) {
        log()->error("could not store a new job for {}: {}", link.toStdString(), e.what());
        emit notify(QStringLiteral("Download failed"),
                    QStringLiteral("Couldn't save the download list:\n") + QString::fromUtf8(e.what()));
        return -1;
    }
    const qint64 id = job.id;
    jobs_.insert(id, job);
    order_.append(id);
    if (job.status == Status::QUEUED) queued_.insert(id);
    log()->info("added job {} ({}) {}", id, to_text(type).toStdString(), link.toStdString());
    emit job_added(id);

    if (request.autostart && !scheduled) _pump();
    return id;
}

// ---- queue, launching, engines ----------------------------------------------------------------

void DownloadManager::_tick() {
    if (shut_down_) return;
    const QString now = now_iso();
    std::vector<qint64> due;
    for (auto it = jobs_.cbegin(); it != jobs_.cend(); ++it) {
        if (it->status == Status::SCHEDULED && it->scheduled_at && *it->scheduled_at <= now) due.push_back(it.key());
    }
    std::sort(due.begin(), due.end());
    for (qint64 id : due) _set_status(id, Status::QUEUED);
    _pump();
}

void DownloadManager::_pump() {
    if (shut_down_) return;
    const int limit = max_concurrent();
    if (active_count() < limit) {
        const int cap = _per_server_cap();
        // Oldest first. A launch may change the queue under this loop (even pump it again), so
        // the next id is looked up afresh each time rather than taken from a copy of the queue:
        // a long queue costs each pump only the jobs it visits.
        qint64 id = 0;
        for (auto next = queued_.begin(); next != queued_.end() && active_count() < limit;
             next = queued_.upper_bound(id)) {
            id = *next;
            if (_old_run_alive(id)) continue;
            // One connection each is the least a download takes: a server with as many
            // downloads as its connections keeps the next one waiting.
            const auto job = jobs_.constFind(id);
            const QString server = job != jobs_.constEnd() ? server_of(*job) : QString();
            const int running = server.isEmpty() ? 0 : _running_on(server, id);
            if (running >= cap) {
                const QString why =
                    QStringLiteral("Waiting: %1 downloads from %2 already use all the connections it may have (%3)")
                        .arg(running)
                        .arg(server)
                        .arg(cap);
                if (waiting_.value(id) != why) {
                    waiting_.insert(id, why);
                    emit job_updated(id);
                }
                continue;
            }
            if (waiting_.remove(id)) emit job_updated(id);
            _launch(id);
        }
    }
    // Jobs still waiting get download children started ahead, so that their launch only hands
    // over the job line; with nothing waiting, no child idles. A child takes a few times as long
    // to start as a small download takes to run, so more are kept starting than there are slots.
    const int waiting_now = queued_count();
    if (waiting_now > 0 && settings_.get<Key::isolate_downloads>())
        children_.fill(std::min(waiting_now, ChildPool::ahead_for(limit)));
    else
        children_.clear();
    emit stats_changed();
}

void DownloadManager::apply_speed_limit() {
    const qint64 total = std::max<qint64>(0, parse_speed(settings_.get<Key::speed_limit>()).value_or(0));
    if (total == applied_limit_) return;
    applied_limit_ = total;
    const qint64 share = _per_download_limit();
    log()->info("speed limit changed: {} for each running download",
                share > 0 ? human_speed(share).toStdString() : std::string("no limit"));
    for (auto it = engines_.cbegin(); it != engines_.cend(); ++it) {
        if (it->engine->isRunning()) it->engine->set_speed_limit(share);
    }
}

qint64 DownloadManager::_per_download_limit() const {
    const qint64 total = parse_speed(settings_.get<Key::speed_limit>()).value_or(0);
    if (total <= 0) return 0;
    qint64 n = active_count() + queued_count();
    n = std::max<qint64>(std::min<qint64>(n, max_concurrent()), 1);
    return std::max<qint64>(total / n, 1);
}

LaunchParams DownloadManager::_launch_params(const Job& job) const {
    LaunchParams p;
    p.speed_limit_bps = _per_download_limit();
    p.insecure = !settings_.get<Key::verify_tls>();
    // The registry of claimed targets: the names the other jobs of this folder hold go with the
    // launch, so the engine never takes over another job's file.
    p.taken_names = names_held_by_others(jobs_, job);
    p.cookies_file = settings_.get<Key::cookies_file>();
    p.use_aria2 = settings_.get<Key::use_aria2>();
    p.cookies_from_browser = settings_.get<Key::cookies_from_browser>();
    return p;
}

BaseEngine* DownloadManager::_make_engine(const Job& job, const LaunchParams& launch) const {
    if (settings_.get<Key::isolate_downloads>()) return new IsolatedEngine(job, launch);
    return _real_engine(job, launch).release();
}

bool DownloadManager::_old_run_alive(qint64 job_id) const {
    const auto current = engines_.constFind(job_id);
    for (auto it = living_.cbegin(); it != living_.cend(); ++it) {
        if (it->job_id != job_id || it->reported) continue;
        if (current != engines_.constEnd() && current->engine == it.key()) continue;
        if (it.key()->isRunning()) return true;
    }
    return false;
}

void DownloadManager::_launch(qint64 job_id) {
    if (shut_down_) return;
    auto it = jobs_.find(job_id);
    if (it == jobs_.end()) return;

    // An engine paused in place continues where it is, with the speed share it was given.
    if (auto e = engines_.constFind(job_id); e != engines_.constEnd() && e->engine->isRunning()) {
        e->engine->resume();
        _set_status(job_id, Status::DOWNLOADING);
        return;
    }
    engines_.remove(job_id);

    // The previous run's engine (stopped, but not yet ended) may still be writing the partial
    // file: the job waits until it has ended, and the pump launches it then.
    if (_old_run_alive(job_id)) {
        log()->info("job {}: waiting for the previous run to end before relaunching", job_id);
        if (it->status != Status::QUEUED) _set_status(job_id, Status::QUEUED);
        return;
    }

    // A run cut off after its download was complete left the finished file: the job ends done
    // on it without fetching anything.
    if (_complete_found(job_id, true)) {
        _pump();
        return;
    }

    Job& job = *it;
    job.connections = static_cast<int>(settings_.get<Key::connections>());
    _share_server(job);
    BaseEngine* engine = _make_engine(job, _launch_params(job));
    if (auto* isolated = qobject_cast<IsolatedEngine*>(engine)) isolated->adopt_child(children_.take());
    const quint64 run = ++runs_;
    connect(engine, &BaseEngine::sig_progress, this, [this, run](qint64 id, const ProgressEvent& progress) {
        progress.hand_over.taken();  // the engine thread's copy, through the event queue
        if (_is_current(id, run)) _on_progress(id, progress);
    });
    connect(engine, &BaseEngine::sig_done, this, [this, run, engine](qint64 id, const QString& path) {
        if (_is_current(id, run))
            _on_done(id, path);
        else
            _stale_end(engine);
    });
    connect(engine, &BaseEngine::sig_error, this, [this, run, engine](qint64 id, const QString& message) {
        if (_is_current(id, run))
            _on_error(id, message);
        else
            _stale_end(engine, message);
    });
    connect(engine, &BaseEngine::sig_paused, this, [this, run, engine](qint64 id) {
        if (_is_current(id, run))
            _on_paused(id);
        else
            _stale_end(engine);
    });
    connect(engine, &BaseEngine::sig_stopped, this, [this, run, engine](qint64 id) {
        if (_is_current(id, run))
            _on_stopped(id);
        else
            _stale_end(engine);
    });
    connect(engine, &QThread::finished, this, [this, engine] { _engine_finished(engine); });

    engines_.insert(job_id, Attached{engine, run});
    living_.insert(engine, Living{job_id, false});
    _set_status(job_id, Status::DOWNLOADING);
    log()->info("launching job {} via {}", job_id, class_name(engine).toStdString());
    engine->start();
}

bool DownloadManager::_is_current(qint64 job_id, quint64 run) const {
    if (shut_down_) return false;
    auto it = engines_.constFind(job_id);
    return it != engines_.constEnd() && it->run == run;
}

int DownloadManager::_per_server_cap() const {
    return static_cast<int>(std::clamp<long long>(settings_.get<Key::connections_per_server>(), 1, 32));
}

int DownloadManager::_running_on(const QString& server, qint64 except) const {
    int n = 0;
    for (auto it = servers_.cbegin(); it != servers_.cend(); ++it)
        if (it.key() != except && it.value() == server) ++n;
    return n;
}

void DownloadManager::_share_server(Job& job) {
    servers_.remove(job.id);
    shares_.remove(job.id);
    const QString server = server_of(job);
    if (server.isEmpty()) return;
    const int cap = _per_server_cap();
    const int others = _running_on(server);  // this job's own entry was taken out above
    const int share = std::max(1, cap / (others + 1));
    job.connections = std::clamp(job.connections, 1, share);
    for (auto it = servers_.cbegin(); it != servers_.cend(); ++it) {
        if (it.value() != server || shares_.value(it.key()) <= share) continue;
        const auto e = engines_.constFind(it.key());
        if (e == engines_.constEnd() || !e->engine->isRunning()) continue;
        e->engine->set_max_connections(share);
        shares_.insert(it.key(), share);
        log()->info("job {}: at most {} connections to {} now that job {} downloads from it too", it.key(), share,
                    server.toStdString(), job.id);
    }
    servers_.insert(job.id, server);
    shares_.insert(job.id, job.connections);
    if (job.connections < share || others > 0)
        log()->info("job {}: {} connections to {} ({} downloads share its {})", job.id, job.connections,
                    server.toStdString(), others + 1, cap);
}

const QString& DownloadManager::_shared_folder(const QString& folder) {
    if (folders_.size() > 4096) folders_.clear();  // for texts that repeat, not for every text
    return *folders_.insert(folder);
}

void DownloadManager::_detach(qint64 job_id, bool reported) {
    verifying_.remove(job_id);
    servers_.remove(job_id);
    shares_.remove(job_id);
    auto it = engines_.find(job_id);
    if (it == engines_.end()) return;
    if (reported) {
        if (auto l = living_.find(it->engine); l != living_.end()) l->reported = true;
    }
    engines_.erase(it);
}

void DownloadManager::_stale_end(BaseEngine* engine, const QString& message) {
    // The final event of a run the manager had already given up (stopped, removed, replaced):
    // it changes no job, but the slot question may have changed.
    if (auto l = living_.find(engine); l != living_.end()) {
        l->reported = true;
        if (!message.isEmpty())
            log()->info("job {}: ignoring the error of an earlier run: {}", l->job_id, message.toStdString());
    }
    _pump();
}

void DownloadManager::_engine_finished(BaseEngine* engine) {
    auto l = living_.find(engine);
    if (l == living_.end()) return;
    // finished() comes while Qt still winds the thread down; this returns as soon as it has.
    engine->wait();
    const qint64 job_id = l->job_id;
    const bool was_unreported = !l->reported;
    living_.erase(l);
    if (auto e = engines_.find(job_id); e != engines_.end() && e->engine == engine) engines_.erase(e);
    engine->deleteLater();
    // A relaunch may have been waiting for this engine to end.
    if (was_unreported && queued_.count(job_id)) _pump();
}

// ---- user operations --------------------------------------------------------------------------

void DownloadManager::pause(qint64 job_id) {
    if (!jobs_.contains(job_id)) return;
    if (auto e = engines_.constFind(job_id); e != engines_.constEnd() && e->engine->isRunning()) e->engine->pause();
    _set_status(job_id, Status::PAUSED, {JobField::speed_bps}, [](Job& j) { j.speed_bps = 0; });
    _pump();
}

void DownloadManager::resume(qint64 job_id) {
    auto it = jobs_.constFind(job_id);
    if (it == jobs_.constEnd() || is_active(it->status)) return;
    if (active_count() < max_concurrent())
        _launch(job_id);
    else
        _set_status(job_id, Status::QUEUED);
}

void DownloadManager::cancel(qint64 job_id) {
    if (!jobs_.contains(job_id)) return;
    if (auto e = engines_.constFind(job_id); e != engines_.constEnd()) {
        if (e->engine->isRunning()) e->engine->stop();
        _detach(job_id, false);
    }
    _set_status(job_id, Status::STOPPED, {JobField::speed_bps}, [](Job& j) { j.speed_bps = 0; });
    _pump();
}

void DownloadManager::remove(qint64 job_id, bool delete_files) {
    auto it = jobs_.find(job_id);
    if (it == jobs_.end()) return;
    if (auto e = engines_.constFind(job_id); e != engines_.constEnd()) {
        BaseEngine* engine = e->engine;
        _detach(job_id, false);
        if (engine->isRunning()) {
            engine->stop();
            if (!engine->wait(REMOVE_WAIT_MS))
                log()->warn("job {}: engine still running after stop; removing the job anyway", job_id);
        }
    }
    // An earlier run that was stopped but has not ended yet may still write its journal: give it
    // the same time before the files go.
    QElapsedTimer waited;
    waited.start();
    for (auto l = living_.cbegin(); l != living_.cend(); ++l) {
        if (l->job_id != job_id || l->reported || !l.key()->isRunning()) continue;
        const qint64 left = REMOVE_WAIT_MS - waited.elapsed();
        if (left <= 0 || !l.key()->wait(static_cast<unsigned long>(left))) break;
    }
    const Job job = *it;
    if (delete_files)
        _delete_files(job);
    else
        _cleanup_temp(job);
    _join_batch();
    try {
        db_.delete_job(job_id);
    } catch (const std::exception& e) {
        log()->warn("could not delete job {} from the store: {}", job_id, e.what());
    }
    // Its files are gone: a later start must not find the job again.
    _commit_writes();
    _change_status(*it, std::nullopt);
    jobs_.erase(it);
    order_.removeOne(job_id);
    last_persist_.remove(job_id);
    emit job_removed(job_id);
    _pump();
}

void DownloadManager::pause_all() {
    const QList<qint64> ids = order_;
    for (qint64 id : ids) {
        const Job* j = job(id);
        if (j && (is_active(j->status) || j->status == Status::QUEUED)) pause(id);
    }
}

void DownloadManager::resume_all() {
    const QList<qint64> ids = order_;
    for (qint64 id : ids) {
        const Job* j = job(id);
        if (j && (j->status == Status::PAUSED || j->status == Status::STOPPED || j->status == Status::FAILED))
            resume(id);
    }
}

// ---- engine events ------------------------------------------------------------------------------

void DownloadManager::_persist_progress(Job& job) {
    _write(job, {JobField::status, JobField::downloaded_bytes, JobField::total_bytes, JobField::progress,
                 JobField::speed_bps, JobField::eta_seconds, JobField::filename, JobField::category,
                 JobField::segments});
    last_persist_.insert(job.id, static_cast<double>(clock_.nsecsElapsed()) / 1e9);
}

void DownloadManager::_on_progress(qint64 job_id, const ProgressEvent& progress) {
    auto it = jobs_.find(job_id);
    if (it == jobs_.end()) return;
    Job& job = *it;
    // What the report holds replaces the job's field; what it leaves out stays as it was.
    if (progress.downloaded_bytes) job.downloaded_bytes = *progress.downloaded_bytes;
    if (progress.total_bytes) job.total_bytes = *progress.total_bytes;
    if (progress.progress) job.progress = *progress.progress;
    if (progress.speed_bps) job.speed_bps = *progress.speed_bps;
    if (progress.eta_seconds) job.eta_seconds = *progress.eta_seconds;
    if (progress.filename) job.filename = *progress.filename;
    if (progress.category && !job.options.keeps_category()) job.category = *progress.category;
    if (progress.segments) job.segments = *progress.segments;
    if (progress.verifying)
        verifying_.insert(job_id);
    else
        verifying_.remove(job_id);
    bool changed = false;
    if (progress.merging && job.status == Status::DOWNLOADING) {
        _change_status(job, Status::MERGING);
        changed = true;
    }
    const double now = static_cast<double>(clock_.nsecsElapsed()) / 1e9;
    auto last = last_persist_.constFind(job_id);
    if (changed || last == last_persist_.constEnd() || now - *last >= PERSIST_INTERVAL_S) _persist_progress(job);
    emit job_updated(job_id);
    emit stats_changed();
}

void DownloadManager::_on_done(qint64 job_id, const QString& path) {
    _detach(job_id, true);
    _complete(job_id, path, true);
    _pump();
}

void DownloadManager::_complete(qint64 job_id, const QString& path, bool announce) {
    auto it = jobs_.find(job_id);
    if (it == jobs_.end()) return;
    // Where the download left its finish record, before the job takes the file's final place.
    const QString record = _finish_record(*it);
    // A merge that was cut off after the merged file was in place leaves the streams it was made
    // from; the next run finds the merged file and ends done, and the streams go now.
    if (const QFileInfo merged(path); uses_video_engine(*it) && merged.isFile() && file_stem(merged.fileName()) != merged.fileName()) {
        const QRegularExpression streams = merged_streams_pattern(merged.fileName());
        const QDir dir = merged.absoluteDir();
        for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
            if (name == merged.fileName() || !streams.match(name).hasMatch()) continue;
            if (QFile::remove(dir.filePath(name))) log()->info("job {}: removed the merged stream {}", job_id, name.toStdString());
        }
    }
    const QString final_path = _maybe_categorize_move(*it, path, record);
    Job& job = *it;
    _change_status(job, Status::COMPLETED);
    job.progress = 100.0;
    job.speed_bps = 0;
    job.eta_seconds = 0;
    const QFileInfo fi(final_path);
    if (!final_path.isEmpty() && fi.isFile()) {
        job.filename = sanitize_filename(fi.fileName());
        // The same folder keeps the text it shares with the other jobs saving there.
        if (const QString folder = QDir::toNativeSeparators(fi.absolutePath()); folder != job.output_path)
            job.output_path = _shared_folder(folder);
        if (const qint64 size = fi.size(); size > 0) {
            job.total_bytes = size;
            job.downloaded_bytes = size;
        }
    }
    // The category the engine settled on with the final name (an mp3 is Music) goes too.
    const bool written = _write(
        job, {JobField::status, JobField::progress, JobField::speed_bps, JobField::eta_seconds, JobField::total_bytes,
              JobField::downloaded_bytes, JobField::filename, JobField::output_path, JobField::category});
    // A finished job is stored before anything else happens (the next job's launch among them).
    const bool stored = _commit_writes() && written;
    platform::kill_point("finish-stored");
    // The record goes only once the job is stored as done: until then it lets the next run
    // finish the job on its file.
    if (const auto rec = stored && !record.isEmpty() ? read_finish_record(record) : std::nullopt;
        rec && rec->job == job_id)
        QFile::remove(record);
    const QString name = job.display_name();
    emit job_updated(job_id);
    if (announce && settings_.get<Key::notify_on_complete>()) emit notify(QStringLiteral("Download complete"), name);
}

QString DownloadManager::_finish_record(const Job& job) {
    if (!job.filename || job.filename->isEmpty()) return {};
    return finish_record_path(QDir(job.save_folder()).filePath(*job.filename));
}

std::optional<FinishedFile> DownloadManager::_finished_on_disk(const Job& job) {
    const QString record = _finish_record(job);
    if (record.isEmpty()) return std::nullopt;
    return locate_finished(record, job.id);
}

bool DownloadManager::_complete_found(qint64 job_id, bool announce) {
    auto it = jobs_.find(job_id);
    if (it == jobs_.end()) return false;
    const auto found = _finished_on_disk(*it);
    if (!found) return false;
    log()->info("job {}: {} is complete on disk; finishing the job", job_id, found->path.toStdString());
    // The stored category may be older than the one the engine settled on with the file's name
    // (a category the user picked stays).
    if (!found->category.isEmpty() && !it->options.keeps_category()) it->category = found->category;
    _detach(job_id, true);
    _complete(job_id, found->path, announce);
    return true;
}

void DownloadManager::_on_error(qint64 job_id, const QString& message) {
    _detach(job_id, true);
    QString msg = message;
    auto it = jobs_.find(job_id);
    if (it != jobs_.end()) {
        // A download cut off after its file was complete (its child killed before it could say
        // so) is done.
        if (_complete_found(job_id, true)) {
            log()->info("job {}: the end of its run ({}) does not fail it", job_id, msg.toStdString());
            _pump();
            return;
        }
        Job& job = *it;
        if (job.jtype == JobType::HTTP && !job.options.fallback() && msg.toLower().contains(QLatin1String("web page"))) {
            job.options.ytdlp_fallback = true;
            job.error_message.reset();
            _write(job, {JobField::options, JobField::error_message});
            log()->info("job {}: HTTP link was a web page — retrying via yt-dlp", job_id);
            _launch(job_id);
            return;
        }
        if (msg.startsWith(EXPIRED_PREFIX)) {
            msg = msg.mid(EXPIRED_PREFIX.size());
            job.options.needs_refresh = true;
            _write(job, {JobField::options});
            log()->info("job {}: link expired — awaiting a refreshed URL", job_id);
        }
    }
    log()->error("job {} failed: {}", job_id, msg.toStdString());
    _set_status(job_id, Status::FAILED, {JobField::speed_bps, JobField::error_message}, [&msg](Job& j) {
        j.speed_bps = 0;
        j.error_message = msg;
    });
    emit notify(QStringLiteral("Download failed"), msg);
    _pump();
}

void DownloadManager::_on_paused(qint64 job_id) {
    // A paused event is the last event of its run (an engine paused in place sends none), so
    // the engine is forgotten even while its thread is still winding down: a resume must start
    // a new run rather than wake an engine that will never report again.
    _detach(job_id, true);
    _set_status(job_id, Status::PAUSED, {JobField::speed_bps}, [](Job& j) { j.speed_bps = 0; });
    _pump();
}

void DownloadManager::_on_stopped(qint64 job_id) {
    _detach(job_id, true);
    _set_status(job_id, Status::STOPPED, {JobField::speed_bps}, [](Job& j) { j.speed_bps = 0; });
    _pump();
}

// ---- finishing and files ---------------------------------------------------------------------

QString DownloadManager::_maybe_categorize_move(const Job& job, const QString& path, const QString& record) {
    if (!settings_.get<Key::categorize_into_folders>() || path.isEmpty() || !QFileInfo(path).isFile()) return path;
    try {
        const QFileInfo src(path);
        const QString base = settings_.get<Key::download_dir>();
        if (base.isEmpty()) return path;  // never sort relative to the working folder
        // Only a file that landed in the download folder itself, where a job goes when nothing
        // chose a folder for it, is sorted; one saved anywhere else stays where it was saved.
        if (absolute_dir(src.absolutePath()) != absolute_dir(base)) return path;
        const QString target = category_folder(base, job.category);
        if (absolute_dir(src.absolutePath()) == absolute_dir(target)) return path;
        if (!make_dirs(target)) {
            log()->warn("could not create category folder {}", target.toStdString());
            return path;
        }
        QString dest = unique_path(join_path(target, src.fileName()));
        if (!record.isEmpty()) {
            // The next run looks for the record where the stored job says the file was saved.
            _write(job, {JobField::filename, JobField::output_path, JobField::category});
            _commit_writes();
            write_finish_record(record, FinishRecord{job.id, src.size(), path, job.category, dest});
        }
        platform::kill_point("finish-moving");
        // QDir::rename never replaces an existing file and never falls back to copying.
        if (!QDir().rename(path, dest)) {
            log()->warn("could not move {} to {}", path.toStdString(), dest.toStdString());
            return path;
        }
        platform::kill_point("finish-moved");
        return dest;
    } catch (const std::exception& e) {
        log()->warn("could not sort {} into its category folder: {}", path.toStdString(), e.what());
        return path;
    }
}

qint64 DownloadManager::_refresh_expired(const QString& url, const QString& out_dir,
                                         const std::optional<QString>& filename, const JobOptions& options) {
    if (!filename || filename->isEmpty()) return -1;
    const QString folder = normalise_dir(out_dir);
    for (qint64 id : order_) {
        auto it = jobs_.find(id);
        if (it == jobs_.end()) continue;
        Job& job = *it;
        if (!job.options.refresh()) continue;
        if (job.status != Status::FAILED && job.status != Status::STOPPED && job.status != Status::PAUSED) continue;
        if (job.filename != filename || normalise_dir(job.output_path) != folder) continue;

        job.url = url;
        // The fresh link's request headers, cookies and format choice replace the old ones.
        if (options.headers) job.options.headers = options.headers;
        if (options.cookies) job.options.cookies = options.cookies;
        if (options.quality) job.options.quality = options.quality;
        job.options.needs_refresh = false;
        job.error_message.reset();
        _write(job, {JobField::url, JobField::options, JobField::error_message});
        log()->info("job {}: link refreshed — resuming the existing partial file", id);
        // An engine paused in place still holds the old link: it is ended, and the new run
        // (started once it has ended) fetches with the fresh one.
        if (auto e = engines_.constFind(id); e != engines_.constEnd()) {
            if (e->engine->isRunning()) e->engine->stop();
            _detach(id, false);
        }
        resume(id);
        return id;
    }
    return -1;
}

void DownloadManager::_delete_files(const Job& job) {
    if (job.filename && !job.filename->isEmpty() && !job.output_path.isEmpty()) {
        const QString path = join_path(job.output_path, *job.filename);
        if (QFileInfo(path).isFile() && !QFile::remove(path)) log()->warn("could not delete {}", path.toStdString());
    }
    _cleanup_temp(job);
}

void DownloadManager::_cleanup_temp(const Job& job) {
    if (!job.filename || job.filename->isEmpty() || job.output_path.isEmpty()) return;
    if (file_stem(*job.filename).isEmpty()) return;
    const bool by_ytdlp =
        job.jtype == JobType::YOUTUBE || job.jtype == JobType::HLS || job.options.fallback();
    const QRegularExpression own = temp_files_pattern(*job.filename, by_ytdlp);
    const QDir dir(job.output_path);
    const QStringList names = dir.entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& name : names) {
        if (!own.match(name).hasMatch()) continue;
        const QString path = dir.filePath(name);
        if (QFileInfo(path).isFile()) QFile::remove(path);
    }
}

// ---- shutdown -------------------------------------------------------------------------------------

void DownloadManager::shutdown() {
    scheduler_.stop();
    children_.clear();
    const auto engines = engines_;
    for (auto it = engines.cbegin(); it != engines.cend(); ++it) {
        try {
            BaseEngine* e = it->engine;
            if (!e->isRunning()) continue;
            e->pause();
            // Stored as paused; the job in memory stays as it is (nothing reads it any more).
            Job parked = jobs_.value(it.key());
            parked.id = it.key();
            parked.status = Status::PAUSED;
            parked.speed_bps = 0;
            _write(parked, {JobField::status, JobField::speed_bps});
            e->stop();
            if (!e->wait(SHUTDOWN_WAIT_MS)) log()->warn("job {}: engine did not end in time at shutdown", it.key());
        } catch (const std::exception& ex) {
            log()->warn("job {}: shutdown of its engine failed: {}", it.key(), ex.what());
        }
    }
    _commit_writes();
    // Whatever these engines still report belongs to a run that has been given up.
    shut_down_ = true;
    if (QFileInfo::exists(marker_) && !QFile::remove(marker_))
        log()->warn("could not remove the running marker {}", marker_.toStdString());
}

}  // namespace tolv
