/*
 * Keeps a newer yt-dlp beside the bundled one, in two stages. update_ytdlp() asks the package
 * index, downloads and verifies an archive, tries the unpacked copy and leaves it in the staging
 * folder. At a later start promote_staged_ytdlp() moves it to the active folder, and a trial run
 * there deletes it if it fails. Copies change place by renaming whole folders, so a half-written
 * one is never found under either name. The trial and the automatic update can run on their own
 * threads; g_trial_stop is how the trial is told to end.
 */
#include "maintenance/ytdlp_updater.h"

#include <QCryptographicHash>
#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

#include "core/config.h"
#include "core/errors.h"
#include "core/json_input.h"
#include "core/logging.h"
#include "maintenance/archive.h"
#include "maintenance/fetch.h"
#include "maintenance/service_hosts.h"
#include "media/ytdlp_locate.h"
#include "platform/process.h"

namespace tolv {

namespace {

Logger log() {
    return get_logger("ytdlp_update");
}

// Private work folders beside the staging folder: a copy being unpacked, an old copy on its way out.
const QString PART_SUFFIX = QStringLiteral(".part-");
const QString OLD_SUFFIX = QStringLiteral(".old-");

// QTemporaryDir replaces the XXXXXX with random characters. The work folder lies beside its target
// so that both are on one file system, where a folder can simply be renamed.
QString sibling_template(const QString& folder, const QString& suffix) {
    return folder + suffix + QStringLiteral("XXXXXX");
}

void remove_tree(const QString& dir) {
    // An empty path means the current directory to QDir, so without this test an empty name would
    // delete the working folder.
    if (!dir.isEmpty()) QDir(dir).removeRecursively();
}

// A fresh unused name beside `folder` (the folder is created and at once removed again, so the
// name is ours; a rename then moves a whole copy onto it).
QString fresh_sibling(const QString& folder, const QString& suffix) {
    QTemporaryDir t(sibling_template(folder, suffix));
    if (!t.isValid()) return {};
    return t.path();  // removed when `t` goes
}

// Work folders a process that was killed mid-way left behind (an hour is far longer than any update).
void sweep_leftovers() {
    const QDir data(user_data_dir());
    const QDateTime cutoff = QDateTime::currentDateTimeUtc().addSecs(-3600);
    // Only the last path component is used, so leftovers are found only while both folders lie
    // directly in the user data folder.
    for (const QString& base : {QFileInfo(ytdlp_dir()).fileName(), QFileInfo(ytdlp_staging_dir()).fileName()}) {
        for (const QFileInfo& fi :
             data.entryInfoList({base + PART_SUFFIX + QLatin1Char('*'), base + OLD_SUFFIX + QLatin1Char('*')},
                                QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden)) {
            // A younger folder may belong to an update still running in another process.
            if (fi.lastModified().toUTC() < cutoff) remove_tree(fi.absoluteFilePath());
        }
    }
}

// Moves the whole copy `from` to `to`, which may hold an older copy: that one is first moved
// aside and deleted afterwards, so `to` always names a whole copy or nothing.
bool replace_copy(const QString& from, const QString& to) {
    QString aside;
    if (QFileInfo::exists(to)) {
        aside = fresh_sibling(to, OLD_SUFFIX);
        if (aside.isEmpty() || !QDir().rename(to, aside)) return false;
    }
    // On failure the older copy goes back to its place. `from` is left where it was and stays the
    // caller's to delete.
    if (!QDir().rename(from, to)) {
        if (!aside.isEmpty()) QDir().rename(aside, to);
        return false;
    }
    remove_tree(aside);
    return true;
}

// Unpacks `archive` into a private folder, checks that it is a whole copy that runs and reports
// its own version, and renames it into place as the staged copy. Throws on any failure.
void stage_archive(const QByteArray& archive, bool tar_gz) {
    const QString staging = ytdlp_staging_dir();
    // Until setAutoRemove(false) below, every throw deletes this folder and with it whatever was
    // unpacked.
    QTemporaryDir work(sibling_template(staging, PART_SUFFIX));
    if (!work.isValid()) throw RuntimeError(QStringLiteral("could not create a folder beside %1").arg(staging));
    // The file count is not needed: an archive without the package leaves the folder empty, and
    // the next check refuses that.
    extract_package(archive, tar_gz, QString::fromLatin1(YTDLP_PACKAGE), work.path());
    if (!is_complete_ytdlp_copy(work.path()))
        throw RuntimeError(std::string("the archive did not contain the yt-dlp package"));
    const QString declared = ytdlp_copy_version(work.path());
    QString why;
    const auto ran = run_copy_version(work.path(), &why);
    if (!ran) throw RuntimeError(QStringLiteral("the downloaded yt-dlp does not run: %1").arg(why));
    // One version is read from the copy's files, the other is printed by the running program. A
    // difference means that the run did not use the copy as declared.
    if (*ran != declared)
        throw RuntimeError(
            QStringLiteral("the downloaded yt-dlp reports version %1 instead of %2").arg(*ran, declared));
    // The folder is about to become the staged copy. From here nothing deletes it automatically,
    // so the failure branch has to.
    work.setAutoRemove(false);
    if (!replace_copy(work.path(), staging)) {
        remove_tree(work.path());
        throw RuntimeError(QStringLiteral("could not move the new copy into %1").arg(staging));
    }
}

QString sha256_hex(const QByteArray& data) {
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

}  // namespace

// Compares part by part as numbers, so "1.10" is newer than "1.9", which a text comparison would
// reverse. A part that is not a number counts as 0. When all shared parts are equal the longer
// version is newer: "1.2" comes before "1.2.0".
int compare_versions(const QString& a, const QString& b) {
    const QStringList pa = a.split(QLatin1Char('.')), pb = b.split(QLatin1Char('.'));
    for (qsizetype i = 0; i < std::min(pa.size(), pb.size()); ++i) {
        bool ok = false;
        long long x = pa[i].toLongLong(&ok);
        if (!ok) x = 0;
        long long y = pb[i].toLongLong(&ok);
        if (!ok) y = 0;
        if (x != y) return x < y ? -1 : 1;
    }
    if (pa.size() == pb.size()) return 0;
    return pa.size() < pb.size() ? -1 : 1;
}

// Tolerates missing or wrongly typed fields by leaving the matching member empty; the caller has
// to test the version, address and digest before using them.
IndexRelease read_index_answer(const nlohmann::json& answer) {
    IndexRelease r;
    if (!answer.is_object()) return r;
    const auto text = [](const nlohmann::json& j, const char* key) {
        return j.is_object() && j.contains(key) && j[key].is_string()
                   ? QString::fromStdString(j[key].get<std::string>())
                   : QString();
    };
    if (answer.contains("info")) r.version = text(answer["info"], "version");
    nlohmann::json files;
    if (!r.version.isEmpty() && answer.contains("releases") && answer["releases"].is_object()) {
        const auto it = answer["releases"].find(r.version.toStdString());
        if (it != answer["releases"].end() && it->is_array()) files = *it;
    }
    // The file list of the named version is preferred; the top-level "urls" list stands in when
    // that one is absent or empty.
    if (!files.is_array() || files.empty()) files = answer.contains("urls") ? answer["urls"] : nlohmann::json::array();
    if (!files.is_array()) return r;
    // The extension is the outer loop, so a wheel anywhere in the list wins over a source archive
    // listed before it.
    for (const char* ext : {".whl", ".tar.gz"}) {
        for (const auto& f : files) {
            const QString name = text(f, "filename");
            if (!name.endsWith(QLatin1String(ext))) continue;
            r.filename = name;
            r.url = text(f, "url");
            // Lower case, because sha256_hex() produces lower case and the two are compared as
            // plain text.
            if (f.contains("digests")) r.sha256 = text(f["digests"], "sha256").toLower();
            return r;
        }
    }
    return r;
}

QString ytdlp_index_url() {
    return QStringLiteral("https://") + package_index_host() + QString::fromLatin1(YTDLP_INDEX_PATH);
}

// Runs the copy in `dir` with --version and returns the first line it prints. On failure it
// returns nullopt and puts the reason in `why`, if given. It blocks the calling thread, so a
// caller that must stay responsive runs it on another one.
std::optional<QString> run_copy_version(const QString& dir, QString* why, int timeout_ms,
                                        const std::atomic<bool>* stop) {
    const auto fail = [why](const QString& w) -> std::optional<QString> {
        if (why) *why = w;
        return std::nullopt;
    };
    const QString python = python_for_copy();
    if (python.isEmpty()) return fail(QStringLiteral("no Python 3 interpreter was found"));
    const YtDlpCommand cmd{python, {QStringLiteral("-m"), QString::fromLatin1(YTDLP_PACKAGE)}, dir};
    QProcess proc;
    cmd.apply(proc, {QStringLiteral("--version")});
    platform::prepare_outside_program(proc);
    proc.start();
    if (!proc.waitForStarted(10000)) return fail(proc.errorString());
    QElapsedTimer waited;
    waited.start();
    // Waits in steps of 100 ms so that `stop` and the time limit are looked at between them; a
    // single long wait would notice neither a quit request nor its own limit in time.
    while (proc.state() != QProcess::NotRunning && !proc.waitForFinished(100)) {
        if (proc.state() == QProcess::NotRunning) break;  // it crashed: the exit status below tells
        const bool stopped = stop && stop->load();
        if (!stopped && waited.elapsed() < timeout_ms) continue;
        // The killed process gets up to 3 s to disappear, since a QProcess should not be destroyed
        // while its program still runs.
        proc.kill();
        proc.waitForFinished(3000);
        if (stopped) return fail(QStringLiteral("stopped"));
        return fail(QStringLiteral("it did not answer within %1 s").arg(timeout_ms / 1000.0));
    }
    const QString out =
        QString::fromUtf8(proc.readAllStandardOutput()).trimmed().section(QLatin1Char('\n'), 0, 0).trimmed();
    // A clean exit with no output is a failure too, as there is no version to compare.
    if (proc.exitStatus() != QProcess::NormalExit || proc.exitCode() != 0 || out.isEmpty()) {
        QString err = QString::fromUtf8(proc.readAllStandardError()).trimmed();
        err = err.section(QLatin1Char('\n'), -1).trimmed();  // a traceback's last line says what went wrong
        return fail(err.isEmpty() ? QStringLiteral("it ended with code %1").arg(proc.exitCode()) : err);
    }
    return out;
}

// Has to run before the active copy is tried or used. An incomplete staged folder is ignored. If
// the move fails the staged copy is deleted, so the same failure does not return at each start.
// Nothing is thrown, so the program's start goes on in any case.
void promote_staged_ytdlp() {
    try {
        sweep_leftovers();
        const QString active = ytdlp_dir(), staging = ytdlp_staging_dir();
        if (is_complete_ytdlp_copy(staging)) {
            if (!replace_copy(staging, active)) {
                log()->warn("could not promote staged yt-dlp");
                remove_tree(staging);
            }
        }
    } catch (...) {
        log()->warn("yt-dlp activation failed; using bundled");
    }
}

namespace {

std::atomic<bool> g_trial_stop{false};  // the background trial is to end (the program quits)

void try_active(int timeout_ms, const std::atomic<bool>* stop) {
    try {
        const QString active = ytdlp_dir();
        // Without an interpreter the copy cannot be judged, so it is left in place rather than
        // deleted.
        if (!is_complete_ytdlp_copy(active) || python_for_copy().isEmpty()) return;
        QString why;
        const auto ran = run_copy_version(active, &why, timeout_ms, stop);
        // A stopped run returns nullopt just as a broken copy does; without this exit, quitting
        // during the trial would delete a good copy.
        if (stop && stop->load()) return;  // cut short: no verdict on the copy
        const QString declared = ytdlp_copy_version(active);
        if (!ran || *ran != declared) {
            log()->warn("updated yt-dlp {} failed to load ({}); using the bundled one instead", declared.toStdString(),
                        (ran ? QStringLiteral("it reports %1").arg(*ran) : why).toStdString());
            // With the folder gone, the completeness test above ends later trials at once.
            remove_tree(active);
        }
    } catch (...) {
        log()->warn("yt-dlp activation failed; using bundled");
    }
}

}  // namespace

void try_active_ytdlp(int timeout_ms) {
    try_active(timeout_ms, nullptr);
}

// The order matters: promoting first means that a freshly staged copy is tried in this same start.
void activate_updated_ytdlp(bool gui) {
    if (!gui) return;
    promote_staged_ytdlp();
    try_active_ytdlp();
}

QThread* try_active_ytdlp_in_background() {
    QThread* t = QThread::create([] { try_active(YTDLP_TRIAL_TIMEOUT_MS, &g_trial_stop); });
    t->setObjectName(QStringLiteral("ytdlp-trial"));
    // The thread object deletes itself some time after it finishes, so a caller that keeps the
    // pointer must not use it beyond that.
    QObject::connect(t, &QThread::finished, t, &QObject::deleteLater);
    // The flag is shared by all trials; one left set by an earlier stop would end the new trial at
    // once.
    g_trial_stop = false;
    t->start();
    return t;
}

// `trial` must still be alive. Once the program has started, the polling loop sees the flag within
// about 100 ms and then waits at most 3 s for the killed process, which fits into the 5 s given
// here.
void stop_ytdlp_trial(QThread* trial) {
    if (!trial) return;
    g_trial_stop = true;
    trial->wait(5000);
}

// Asks whichever yt-dlp the program would use now; every failure gives an empty string without a
// reason. It can block for over a minute (10 s to start, 60 s to answer).
QString installed_version() {
    const YtDlpCommand cmd = ytdlp_command();
    if (!cmd.valid()) return {};
    QProcess proc;
    cmd.apply(proc, {QStringLiteral("--version")});
    platform::prepare_outside_program(proc);
    proc.start();
    if (!proc.waitForStarted(10000)) return {};
    if (!proc.waitForFinished(60000)) {
        proc.kill();
        proc.waitForFinished(3000);
        return {};
    }
    if (proc.exitStatus() != QProcess::NormalExit || proc.exitCode() != 0) return {};
    return QString::fromUtf8(proc.readAllStandardOutput()).trimmed().section(QLatin1Char('\n'), 0, 0).trimmed();
}

// The flag in the result is true only when a new copy was staged; the text is meant for the user
// in either case. `force` skips only the "nothing newer" test, not the digest check or the trial
// run.
std::pair<bool, QString> update_ytdlp(bool force) {
    // A copy is run by Python; without one a staged copy would never be used.
    if (python_for_copy().isEmpty()) {
        log()->warn("yt-dlp update skipped: no Python 3 interpreter to run a newer copy");
        return {false, QStringLiteral("yt-dlp can't be updated here: no Python 3 interpreter was found to run it.")};
    }

    // 1. The best version this data folder already has.
    const QString current = installed_version();
    const QString staged = ytdlp_copy_version(ytdlp_staging_dir());
    QString best = current;
    // Counting the staged copy avoids downloading it again before the restart: with 1.9 in use and
    // 1.10 staged, an index that offers 1.10 has nothing newer. An unknown current version is
    // compared as "0".
    if (!staged.isEmpty() && compare_versions(staged, current.isEmpty() ? QStringLiteral("0") : current) > 0)
        best = staged;

    // 2. The index.
    IndexRelease latest;
    try {
        const FetchResult r =
            fetch_bytes(ytdlp_index_url(), {{QStringLiteral("Accept"), QStringLiteral("application/json")}},
                        YTDLP_INDEX_TIMEOUT_S, YTDLP_INDEX_MAX_BYTES);
        if (!r.ok) throw RuntimeError(r.error);
        // `ok` only says that a complete answer arrived, and an error page is one too, so the
        // status needs its own test.
        if (r.status >= 400) throw RuntimeError(QStringLiteral("HTTP error %1").arg(r.status));
        const auto answer = parse_json_input<nlohmann::json>(r.body);
        if (answer.is_discarded()) throw RuntimeError(std::string("the answer is not JSON"));
        latest = read_index_answer(answer);
        if (latest.version.isEmpty()) throw RuntimeError(std::string("the answer names no version"));
    } catch (const std::exception& e) {
        const QString why = QString::fromUtf8(e.what());
        log()->error("yt-dlp version check failed: {}", why.toStdString());
        return {false, QStringLiteral("Couldn't reach PyPI: %1").arg(why)};
    }

    // 3. Nothing newer.
    if (!force && !best.isEmpty() && compare_versions(latest.version, best) <= 0)
        return {false, QStringLiteral("yt-dlp is up to date (%1).").arg(current.isEmpty() ? best : current)};

    // 4. Something to download.
    if (latest.url.isEmpty()) return {false, QStringLiteral("No downloadable yt-dlp found on PyPI.")};

    // 5. Download, check, stage.
    try {
        // Without a published digest the download could not be verified, so it is not even
        // started.
        if (latest.sha256.isEmpty())
            throw RuntimeError(QStringLiteral("PyPI gives no SHA-256 digest for %1").arg(latest.filename));
        const FetchResult r = fetch_bytes(latest.url, {}, YTDLP_DOWNLOAD_TIMEOUT_S, YTDLP_ARCHIVE_MAX_BYTES);
        if (!r.ok) throw RuntimeError(r.error);
        if (r.status >= 400)
            throw RuntimeError(QStringLiteral("HTTP error %1 for %2").arg(r.status).arg(latest.filename));
        const QString got = sha256_hex(r.body);
        if (got != latest.sha256)
            throw RuntimeError(QStringLiteral("%1 has the SHA-256 digest %2, but PyPI publishes %3")
                                   .arg(latest.filename, got, latest.sha256));
        // read_index_answer() picks only .whl and .tar.gz names, so whatever is not .tar.gz here
        // is a wheel and read as a zip archive.
        stage_archive(r.body, latest.filename.endsWith(QLatin1String(".tar.gz")));
    } catch (const std::exception& e) {
        const QString why = QString::fromUtf8(e.what());
        log()->error("yt-dlp download failed: {}", why.toStdString());
        return {false, QStringLiteral("Update failed: %1").arg(why)};
    }

    // 6. Done; the next start uses it.
    log()->info("staged yt-dlp {} -> {} (active after restart)", current.isEmpty() ? "?" : current.toStdString(),
                latest.version.toStdString());
    return {true, QStringLiteral("Downloaded yt-dlp %1. Restart the app to use it.").arg(latest.version)};
}

// Starts at most one check per calendar day and returns its thread, or nullptr when the option is
// off or today's check was already made. The settings are touched on the calling thread only; the
// worker captures nothing. The returned thread deletes itself after it finishes.
QThread* maybe_auto_update_ytdlp(Settings& settings) {
    if (!settings.get<Key::auto_update_ytdlp>()) return nullptr;
    const QString today = QDate::currentDate().toString(Qt::ISODate);
    if (settings.get<Key::last_ytdlp_check>() == today) return nullptr;
    // Stored first, so a failing check is not repeated the same day.
    settings.set<Key::last_ytdlp_check>(today);
    QThread* t = QThread::create([] {
        try {
            const auto [changed, message] = update_ytdlp(false);
            (void)changed;
            log()->info("auto yt-dlp check: {}", message.toStdString());
        } catch (...) {
            log()->warn("auto yt-dlp update failed");
        }
    });
    t->setObjectName(QStringLiteral("ytdlp-update"));
    QObject::connect(t, &QThread::finished, t, &QObject::deleteLater);
    t->start();
    return t;
}

// findExecutable() searches the PATH and returns an empty string when it finds nothing, which
// becomes nullopt here.
std::optional<QString> find_aria2c() {
    const QString exe = QStandardPaths::findExecutable(QStringLiteral("aria2c"));
    if (exe.isEmpty()) return std::nullopt;
    return exe;
}

}  // namespace tolv
