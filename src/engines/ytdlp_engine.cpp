#include "engines/ytdlp_engine.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QStandardPaths>

#include "core/categories.h"
#include "core/checksum.h"
#include "core/config.h"
#include "core/errors.h"
#include "core/fsutil.h"
#include "core/helpers.h"
#include "core/logging.h"
#include "engines/finish_record.h"
#include "media/ffmpeg.h"
#include "media/ytdlp_locate.h"
#include "media/ytdlp_run.h"
#include "platform/process.h"

namespace tolv {

namespace {

Logger log() {
    return get_logger("ytdlp");
}

// Least time between two progress reports of the same stream (yt-dlp reports every block).
constexpr qint64 PROGRESS_EVERY_MS = 250;

QString header_value(const QMap<QString, QString>& headers, const QString& a, const QString& b) {
    const QString first = headers.value(a);
    return first.isEmpty() ? headers.value(b) : first;
}

double num(const nlohmann::json& rec, const char* key) {
    auto it = rec.find(key);
    if (it == rec.end() || !it->is_number()) return 0;
    return it->get<double>();
}

QString str(const nlohmann::json& rec, const char* key) {
    auto it = rec.find(key);
    if (it == rec.end() || !it->is_string()) return {};
    return QString::fromStdString(it->get<std::string>());
}

}  // namespace

const QString YtDlpEngine::_PAUSE = QStringLiteral("__PAUSE__");
const QString YtDlpEngine::_STOP = QStringLiteral("__STOP__");
const QString YtDlpEngine::_ANTIBOT_HINT = QStringLiteral(
    "This site blocked the download \u2014 it uses anti-bot protection or rate-limiting and needs your browser "
    "session. Use the browser extension while the video is playing (it forwards your cookies), or grab the "
    "site's direct file/download link.");
const QString YtDlpEngine::FFMPEG_MESSAGE =
    QStringLiteral("FFmpeg is required and could not be installed automatically. Check your connection and retry.");

const QStringList& YtDlpEngine::YOUTUBE_CLIENTS() {
    static const QStringList c{QStringLiteral("default"), QStringLiteral("tv_embedded"), QStringLiteral("android")};
    return c;
}

YtDlpEngine::YtDlpEngine(Job j, LaunchParams l, QObject* parent) : BaseEngine(std::move(j), std::move(l), parent) {
    quality_ = job.options.quality_or_best();
}

QString YtDlpEngine::format_selector(const QString& quality, bool has_ffmpeg) {
    QString q = quality.trimmed().toLower();
    if (q.isEmpty()) q = QStringLiteral("best");
    if (q == QLatin1String("audio")) return QStringLiteral("bestaudio/best");
    if (q.size() > 1 && q.endsWith(QLatin1Char('p'))) {
        const QString digits = q.chopped(1);
        bool all_digits = !digits.isEmpty();
        for (QChar c : digits) all_digits = all_digits && c >= QLatin1Char('0') && c <= QLatin1Char('9');
        if (all_digits) {
            const QString h = QString::number(digits.toLongLong());
            if (has_ffmpeg) {
                return QStringLiteral("bestvideo[height<=%1]+bestaudio/best[height<=%1]/bestvideo+bestaudio/best")
                    .arg(h);
            }
            return QStringLiteral("best[height<=%1]/best[height<=%1]/best").arg(h);
        }
    }
    return has_ffmpeg ? QStringLiteral("bestvideo+bestaudio/best") : QStringLiteral("best");
}

std::optional<QString> YtDlpEngine::_impersonate_for(const QString& url, const QString& user_agent) {
    if (user_agent.isEmpty()) return std::nullopt;
    const QString u = url.toLower();
    for (const char* d : {"youtube.com", "youtu.be", "googlevideo.com"}) {
        if (u.contains(QLatin1String(d))) return std::nullopt;
    }
    if (user_agent.contains(QLatin1String("Edg/"))) return QStringLiteral("edge");
    if (user_agent.contains(QLatin1String("Firefox/"))) return QStringLiteral("firefox");
    if (user_agent.contains(QLatin1String("Chrome/"))) return QStringLiteral("chrome");
    return std::nullopt;
}

bool YtDlpEngine::_is_antibot(const QString& message) {
    const QString m = message.toLower();
    for (const char* s : {"no video formats", "http error 403", "403: forbidden", "cloudflare", "anti-bot",
                          "sign in to confirm", "unable to download webpage"}) {
        if (m.contains(QLatin1String(s))) return true;
    }
    return false;
}

QString YtDlpEngine::_clean(const QString& message) {
    QString s = message;
    s.remove(QChar(27));
    s = s.trimmed();
    if (s.size() > 200) s = s.left(200) + QStringLiteral("\u2026");
    return s;
}

QString YtDlpEngine::_categorize(const QString& name) {
    return categorize(name);
}

YtDlpEngine::Plan YtDlpEngine::_plan(const Job& job, const LaunchParams& launch, const std::optional<QString>& ffmpeg,
                                     const std::optional<QString>& aria2c, bool impersonation_supported) {
    Plan p;
    const QString quality = job.options.quality_or_best().trimmed().toLower();
    const bool audio = quality == QLatin1String("audio");
    const QMap<QString, QString> headers = job.options.headers.value_or(QMap<QString, QString>());
    const QString cookie_header = header_value(headers, QStringLiteral("Cookie"), QStringLiteral("cookie"));
    const QString user_agent = header_value(headers, QStringLiteral("User-Agent"), QStringLiteral("user-agent"));
    const bool youtube = is_youtube(job.url);

    p.out_dir = job.save_folder();
    const QString dir = QDir::cleanPath(p.out_dir);
    const QString name = job.filename && !job.filename->trimmed().isEmpty()
                             ? escape_template(sanitize_filename(*job.filename))
                             : QStringLiteral("%(title)s.%(ext)s");
    p.outtmpl = escape_template(dir) + QLatin1Char('/') + name;

    auto& o = p.opts;
    o["format"] = format_selector(quality, ffmpeg.has_value()).toStdString();
    o["outtmpl"] = p.outtmpl.toStdString();
    o["continuedl"] = true;
    o["quiet"] = true;
    o["no_warnings"] = true;
    o["noprogress"] = true;
    o["noplaylist"] = true;
    o["retries"] = 5;
    o["fragment_retries"] = 5;
    // A stream with a fragment that cannot be fetched fails instead of completing with a hole.
    o["skip_unavailable_fragments"] = false;
    o["progress_hooks"] = true;
    if (ffmpeg) {
        if (audio) {
            o["postprocessors"] = nlohmann::ordered_json::array(
                {{{"key", "FFmpegExtractAudio"}, {"preferredcodec", "mp3"}, {"preferredquality", "192"}}});
        } else {
            o["merge_output_format"] = "mp4";
            o["postprocessor_args"] = {{"merger", {"-movflags", "+faststart"}}};
        }
        o["ffmpeg_location"] = ffmpeg->toStdString();
        p.uses_ffmpeg = true;
    }
    if (launch.speed_limit_bps > 0) o["ratelimit"] = launch.speed_limit_bps;
    nlohmann::ordered_json http = nlohmann::ordered_json::object();
    for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
        const QString& v = it.value();
        if (v.isEmpty() || it.key().compare(QLatin1String("cookie"), Qt::CaseInsensitive) == 0) continue;
        http[it.key().toStdString()] = v.toStdString();
    }
    if (!http.empty()) o["http_headers"] = http;
    if (auto target = _impersonate_for(job.url, user_agent); target && impersonation_supported) {
        o["impersonate"] = target->toStdString();
    }
    if (youtube) {
        nlohmann::ordered_json clients = nlohmann::ordered_json::array();
        for (const QString& c : YOUTUBE_CLIENTS()) clients.push_back(c.toStdString());
        o["extractor_args"] = {{"youtube", {{"player_client", clients}}}};
    } else {
        std::optional<QVariantList> cookies;
        if (job.options.cookies) cookies = json_to_variant(*job.options.cookies).toList();
        p.cookiefile = TempCookieFile(
            write_cookiefile(cookies, cookie_header.isEmpty() ? std::nullopt : std::optional<QString>(cookie_header),
                             job.url, cookies_dir()));
        if (!p.cookiefile.path()) {
            // yt-dlp writes its cookie jar back into the file it is given: it only ever sees a
            // private copy of the user's own file.
            const QString& user_file = launch.cookies_file;
            if (!user_file.isEmpty() && QFileInfo(user_file).isFile()) {
                p.cookiefile = TempCookieFile(private_cookie_copy(user_file, cookies_dir()));
                if (!p.cookiefile.path()) log()->warn("could not copy the cookie file {}", user_file.toStdString());
            }
        }
        if (p.cookiefile.path()) {
            o["cookiefile"] = p.cookiefile.path()->toStdString();
        } else if (auto store = cookies_from_browser_spec(launch.cookies_from_browser)) {
            o["cookiesfrombrowser"] =
                nlohmann::ordered_json::array({store->browser.toStdString(), nullptr, nullptr, nullptr});
        }
    }
    if (aria2c) {
        o["external_downloader"] = "aria2c";
        o["external_downloader_args"] = {{"aria2c", {"-x", "16", "-s", "16", "-k", "1M"}}};
    }
    return p;
}

namespace {

// A checksum given with the job is checked on the finished file, as the HTTP engine checks its
// own. A file that does not match (or a checksum that is none) fails the job, and the file goes
// back under its partial name, so nothing unverified is called done. True when the file may be
// called done; otherwise the run's last event has been sent.
bool verify_finished(BaseEngine& engine, qint64 job_id, const JobOptions& options, const QString& path) {
    const QString given = options.checksum.value_or(QString()).trimmed();
    if (given.isEmpty()) return true;
    QString failure;
    if (const auto sum = parse_checksum(given)) {
        const FileCheck check = check_finished_file(engine, job_id, path, *sum, failure);
        if (check == FileCheck::MATCHES) return true;
        if (check == FileCheck::INTERRUPTED) return false;
    } else {
        failure = not_a_checksum_text(given);
    }
    const QString partial = path + QStringLiteral(".part");
    if (!QFileInfo::exists(partial) && QFile::rename(path, partial))
        log()->warn("job {}: {} kept as {}: {}", job_id, path.toStdString(), partial.toStdString(), failure.toStdString());
    emit engine.sig_error(job_id, failure);
    return false;
}

}  // namespace

std::optional<QString> YtDlpEngine::_resolve_final_path(const QStringList& printed, const QString& outtmpl) {
    for (auto it = printed.crbegin(); it != printed.crend(); ++it) {
        if (!it->trimmed().isEmpty()) return *it;
    }
    if (outtmpl.isEmpty() || template_has_fields(outtmpl)) return std::nullopt;
    const QString prepared = unescape_template(outtmpl);
    const QFileInfo fi(prepared);
    const QString stem = fi.completeSuffix().isEmpty() ? prepared : fi.dir().filePath(fi.completeBaseName());
    for (const char* ext : {".mp4", ".mkv", ".webm", ".mp3", ".m4a"}) {
        const QString candidate = stem + QLatin1String(ext);
        if (QFileInfo(candidate).isFile()) return candidate;
    }
    return prepared;
}

ProgressEvent YtDlpEngine::_on_downloading(const nlohmann::json& rec) {
    double total = num(rec, "total_bytes");
    if (total <= 0) total = num(rec, "total_bytes_estimate");
    const double downloaded = num(rec, "downloaded_bytes");
    const double speed = num(rec, "speed");
    const double eta = num(rec, "eta");
    double progress = last_.progress.value_or(0.0);
    const double index = num(rec, "fragment_index");
    const double count = num(rec, "fragment_count");
    if (total > 0) {
        progress = downloaded / total * 100.0;
    } else if (index > 0 && count > 0) {
        progress = index / count * 100.0;
    }
    last_ = ProgressEvent::report(static_cast<qint64>(downloaded), static_cast<qint64>(total), progress,
                                  static_cast<qint64>(speed), static_cast<qint64>(eta));
    // The record's "filename" is the stream being written, which for a merged download is an
    // intermediate ("clip.f137.mp4"): the job's name comes from the name line instead.
    return last_;
}

void YtDlpEngine::_run() {
    const YtDlpCommand cmd = ytdlp_command();
    if (!cmd.valid()) throw RuntimeError(ytdlp_missing_message());
    const std::optional<QString> ffmpeg = find_ffmpeg();
    std::optional<QString> aria2c;
    if (launch.use_aria2) {
        const QString exe = QStandardPaths::findExecutable(QStringLiteral("aria2c"));
        if (!exe.isEmpty()) aria2c = exe;
    }
    const QMap<QString, QString> headers = job.options.headers.value_or(QMap<QString, QString>());
    const bool wants_impersonation =
        _impersonate_for(job.url, header_value(headers, QStringLiteral("User-Agent"), QStringLiteral("user-agent")))
            .has_value();
    const bool impersonation = wants_impersonation && ytdlp_supports_impersonation(cmd);
    Plan plan = _plan(job, launch, ffmpeg, aria2c, impersonation);
    if (!make_dirs(plan.out_dir)) {
        throw TolvError("OSError", QStringLiteral("could not create the folder %1").arg(plan.out_dir));
    }
    QStringList args = ytdlp_args(plan.opts);
    args << QStringLiteral("--") << job.url;

    QStringList printed;
    QElapsedTimer since_report;
    QString reported_file;
    double reported_fragment = -1;
    auto on_line = [&](const QByteArray& line) {
        if (line.startsWith(PROGRESS_TAG)) {
            const nlohmann::json rec = parse_progress_record(line.mid(int(qstrlen(PROGRESS_TAG))));
            if (!rec.is_object()) return;
            const QString status = str(rec, "status");
            if (status == QLatin1String("downloading")) {
                const ProgressEvent report = _on_downloading(rec);
                const QString file = str(rec, "filename");
                const double fragment = num(rec, "fragment_index");
                if (!since_report.isValid() || since_report.elapsed() >= PROGRESS_EVERY_MS || file != reported_file ||
                    fragment != reported_fragment) {
                    since_report.start();
                    reported_file = file;
                    reported_fragment = fragment;
                    emit sig_progress(job_id, report);
                }
            } else if (status == QLatin1String("finished")) {
                ProgressEvent merging = last_;
                merging.merging = true;
                emit sig_progress(job_id, merging);
            }
        } else if (line.startsWith(NAME_TAG)) {
            // The finished file's name, known before the bytes arrive: the job carries it from now
            // on, so a relaunch after a pause writes to the same partial files again.
            const QString file = QString::fromUtf8(line.mid(int(qstrlen(NAME_TAG)))).trimmed();
            const QString name = sanitize_filename(QFileInfo(file).fileName());
            if (!file.isEmpty() && file != QLatin1String("NA") && !name.isEmpty()) {
                ProgressEvent named;
                named.filename = name;
                emit sig_progress(job_id, named);
            }
        } else if (line.startsWith(FILE_TAG)) {
            printed << QString::fromUtf8(line.mid(int(qstrlen(FILE_TAG))));
        }
    };
    log()->info("job {}: yt-dlp {}", job_id, job.url.toStdString());
    const YtDlpExit r = run_ytdlp(cmd, args, on_line, [this] { return is_stopping() || is_paused(); });
    plan.cookiefile.remove();
    if (!r.started) throw RuntimeError(r.start_error);

    std::optional<QString> path;
    if (!r.crashed && r.exit_code == 0) path = _resolve_final_path(printed, plan.outtmpl);
    const bool finished = path && QFileInfo(*path).isFile();
    if (r.interrupted && !finished) {
        if (is_stopping()) {
            emit sig_stopped(job_id);
        } else {
            emit sig_paused(job_id);
        }
        return;
    }
    if (finished) {
        if (!verify_finished(*this, job_id, job.options, *path)) return;
        const QString name = sanitize_filename(QFileInfo(*path).fileName());
        ProgressEvent settled;
        settled.filename = name;
        settled.category = _categorize(name);
        emit sig_progress(job_id, settled);
        // Until the manager has stored the job as done, the record beside the file lets a run cut
        // off now end done on it without asking the site again.
        write_finish_record(finish_record_path(*path),
                            FinishRecord{job_id, QFileInfo(*path).size(), *path, *settled.category, QString()});
        platform::kill_point("finish-recorded");
        emit sig_done(job_id, *path);
        return;
    }
    // A failure other than one of yt-dlp's own download errors.
    auto other_failure = [&](const QString& kind, const QString& message) {
        if (is_stopping()) {
            emit sig_stopped(job_id);
        } else if (is_paused()) {
            emit sig_paused(job_id);
        } else {
            log()->warn("yt-dlp extractor error for job {}: {}: {}", job_id, kind.toStdString(), message.toStdString());
            emit sig_error(job_id, _ANTIBOT_HINT);
        }
    };
    if (r.crashed) {
        other_failure(QStringLiteral("RuntimeError"), QStringLiteral("yt-dlp ended unexpectedly"));
        return;
    }
    if (r.exit_code == 0) {
        // yt-dlp reports success even when the merge or conversion could not run; the job is
        // only complete when its file is there.
        if (plan.uses_ffmpeg) {
            log()->warn("job {}: yt-dlp finished but {} is missing", job_id,
                        path.value_or(QStringLiteral("the file")).toStdString());
            emit sig_error(job_id, FFMPEG_MESSAGE);
        } else {
            emit sig_error(job_id, QStringLiteral("yt-dlp: the download finished without producing its file"));
        }
        return;
    }
    if (const auto escaped = ytdlp_escaped_failure(r.stderr_text)) {
        other_failure(escaped->kind, escaped->message);
        return;
    }
    QString msg = ytdlp_error_message(r.stderr_text);
    if (msg.isEmpty()) msg = QStringLiteral("exited with code %1").arg(r.exit_code);
    if (msg.contains(_PAUSE)) {
        emit sig_paused(job_id);
    } else if (msg.contains(_STOP)) {
        emit sig_stopped(job_id);
    } else if (msg.toLower().contains(QLatin1String("ffmpeg"))) {
        emit sig_error(job_id, FFMPEG_MESSAGE);
    } else if (_is_antibot(msg)) {
        emit sig_error(job_id, _ANTIBOT_HINT);
    } else {
        emit sig_error(job_id, QStringLiteral("yt-dlp: ") + _clean(msg));
    }
}

}  // namespace tolv
