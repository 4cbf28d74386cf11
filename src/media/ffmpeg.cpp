/*
 * Finds the folder that holds the FFmpeg executable and, on Windows, downloads a build when there
 * is none. A lookup tries the remembered folder, then PATH, then whatever was unpacked under
 * FFMPEG_DIR. A fetch goes in a fixed order: published checksum, archive into a temporary file,
 * hash comparison, unpacking, search for the executable. g_lock guards the remembered folder and
 * the changes to PATH; it is not held during a download, so other lookups need not wait for the
 * network.
 */
#include "media/ffmpeg.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <thread>

#include <curl/curl.h>
#include <zip.h>

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryFile>

#include "core/config.h"
#include "core/fsutil.h"
#include "core/helpers.h"
#include "core/logging.h"

namespace tolv {

namespace {

// The build passes the configured host (the TOLV_FFMPEG_HOST cache variable); a compile
// outside that build gets the usual one.
#ifndef TOLV_FFMPEG_HOST
#define TOLV_FFMPEG_HOST "www.gyan.dev"
#endif

constexpr long CHECKSUM_TIMEOUT_S = 30;  // the checksum is a line of text
// Largest piece handed to one QFile::write call in write_to_file.
constexpr qint64 WRITE_CHUNK = 1048576;
constexpr qint64 PROGRESS_LOG_INTERVAL_MS = 5000;

// Not recursive: find_locked expects it to be held already, and find_ffmpeg takes it, so code
// holding it must call the former.
std::mutex g_lock;
std::optional<QString> g_remembered;

Logger log() {
    return get_logger("ffmpeg");
}

// Caller holds g_lock.
void prepend_to_path(const QString& folder) {
    const QByteArray old = qgetenv("PATH");
    const QByteArray dir = QDir::toNativeSeparators(folder).toLocal8Bit();
    // Changes this process's own PATH, so child processes started later and findExecutable see the
    // folder. The separator is left out when PATH was empty, since an empty entry can mean the
    // current directory.
    qputenv("PATH", old.isEmpty() ? dir : dir + QDir::listSeparator().toLatin1() + old);
}

std::optional<QString> on_search_path() {
    const QString exe = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    if (exe.isEmpty()) return std::nullopt;
    return QFileInfo(exe).absolutePath();
}

// Caller holds g_lock. A remembered folder that has since disappeared is forgotten and the search
// starts over. PATH is only extended for an unpacked build, as a folder found through PATH is
// already on it.
std::optional<QString> find_locked() {
    if (g_remembered && QFileInfo(*g_remembered).isDir()) return g_remembered;
    g_remembered.reset();
    if (auto dir = on_search_path()) {
        g_remembered = dir;
        return dir;
    }
    if (auto dir = _find_unpacked(FFMPEG_DIR(), ffmpeg_exe_name())) {
        prepend_to_path(*dir);
        g_remembered = dir;
        return dir;
    }
    return std::nullopt;
}

// Depth-first in name order, the folder itself before its subfolders: with both a/bin/ffmpeg and
// b/ffmpeg present, a/bin wins. Skipping symbolic links and stopping below depth 16 keep the
// search finite. Once `found` is set, the pending levels return without looking further.
void walk(const QDir& dir, const QString& exe_name, std::optional<QString>& found, int depth) {
    if (found || depth > 16) return;
    if (QFileInfo(dir.filePath(exe_name)).isFile()) {
        found = dir.absolutePath();
        return;
    }
    const auto subs = dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::Name);
    for (const QString& sub : subs) {
        walk(QDir(dir.filePath(sub)), exe_name, found, depth + 1);
        if (found) return;
    }
}

size_t write_to_bytes(char* data, size_t size, size_t n, void* user) {
    auto* b = static_cast<QByteArray*>(user);
    // Returning fewer bytes than were offered makes libcurl abort the transfer with a write error.
    // The size is checked before appending, so the body can pass 4096 by one delivery before the
    // next is refused.
    if (b->size() > 4096) return 0;  // a checksum file is tiny
    const size_t bytes = size * n;
    b->append(data, static_cast<qsizetype>(bytes));
    return bytes;
}

// Redirects followed within http(s); an HTTP error status fails; connecting is bounded.
void common_options(CURL* curl, const QByteArray& url) {
    curl_easy_setopt(curl, CURLOPT_URL, url.constData());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    // A program we are going to run, and the checksum that vouches for it, come over https
    // only, redirects included: on plain http anyone on the way could swap both.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // Without this, an error page would arrive as a successful body and be taken for the checksum
    // or the archive.
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, FFMPEG_CONNECT_TIMEOUT_S);
    // Keeps libcurl from using signals for timeouts, which does not go with threads;
    // ensure_ffmpeg_async runs this on one.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
}

// The archive's transfer as it goes: ended when no byte has arrived for `stall_ms` (not
// bounded as a whole: a slow line still gets the file), logged every few seconds.
struct Watch {
    qint64 stall_ms = 0;
    QElapsedTimer since_byte, since_log;
    curl_off_t received = 0;
    bool logged = false;
    bool stalled = false;
};

// libcurl calls this regularly, also while nothing arrives, which is what lets a stall be noticed.
// Only growth in the byte count restarts the stall clock.
int watch_transfer(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
    auto* w = static_cast<Watch*>(user);
    if (now > w->received) {
        w->received = now;
        w->since_byte.restart();
    } else if (w->since_byte.elapsed() >= w->stall_ms) {
        w->stalled = true;
        return 1;  // ends the transfer
    }
    // The first call with data logs at once, later ones at most every PROGRESS_LOG_INTERVAL_MS.
    // The total is 0 when the server gives no length, hence the two messages below.
    if (now == 0 || (w->logged && w->since_log.elapsed() < PROGRESS_LOG_INTERVAL_MS)) return 0;
    w->logged = true;
    w->since_log.restart();
    if (total > 0)
        log()->info("FFmpeg download: {} of {} ({}%)", human_size(static_cast<qint64>(now)).toStdString(),
                    human_size(static_cast<qint64>(total)).toStdString(), now * 100 / total);
    else
        log()->info("FFmpeg download: {} so far", human_size(static_cast<qint64>(now)).toStdString());
    return 0;
}

// Why a transfer failed, as the log and the status bar say it.
QString transfer_failure(CURLcode rc, const Watch& watch) {
    // Checked first because libcurl itself would only report that a callback aborted the transfer.
    // A stall_ms of 60000 reads as "60 s".
    if (watch.stalled) return QStringLiteral("the download stalled: nothing arrived for %1 s").arg(watch.stall_ms / 1000);
    return QStringLiteral("the download failed: %1").arg(QString::fromUtf8(curl_easy_strerror(rc)));
}

// The SHA-256 the host publishes beside the archive ("<url>.sha256"), lower-case hex, or ""
// with `why` saying what was wrong.
QByteArray published_sha256(const QString& url, QString& why) {
    const QString where = url + QStringLiteral(".sha256");
    CURL* curl = curl_easy_init();
    if (!curl) {
        why = QStringLiteral("its checksum could not be fetched: the HTTP client could not start");
        return {};
    }
    QByteArray body;
    const QByteArray u = where.toUtf8();
    common_options(curl, u);
    // Bounds the whole request, unlike the archive's transfer, which is only watched for stalls.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, CHECKSUM_TIMEOUT_S);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_to_bytes);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    // A checksum that does not exist is told apart from one that could not be reached, so the user
    // gets the right reason.
    if (rc == CURLE_HTTP_RETURNED_ERROR && (status == 404 || status == 410)) {
        why = QStringLiteral("the download host publishes no checksum for it (%1)").arg(where);
        return {};
    }
    if (rc != CURLE_OK) {
        why = QStringLiteral("its checksum could not be fetched: %1").arg(QString::fromUtf8(curl_easy_strerror(rc)));
        return {};
    }
    // Only the first 64 characters count, so a line with the file name after the digest works too.
    // Lower case is needed because the result is compared with toHex output, which is lower case.
    QByteArray hex = body.trimmed().left(64).toLower();
    const bool is_hex = hex.size() == 64 && std::all_of(hex.begin(), hex.end(), [](char c) {
                            return std::isxdigit(static_cast<unsigned char>(c)) != 0;
                        });
    if (!is_hex) {
        why = QStringLiteral("the checksum the download host publishes (%1) is not a SHA-256 digest").arg(where);
        return {};
    }
    return hex;
}

QByteArray file_sha256(QFile& f) {
    // After the download the position is at the end of the file; hashing reads from the current
    // position, so it must go back to the start.
    if (!f.seek(0)) return {};
    QCryptographicHash h(QCryptographicHash::Sha256);
    if (!h.addData(&f)) return {};
    return h.result().toHex();
}

size_t write_to_file(char* data, size_t size, size_t n, void* user) {
    auto* f = static_cast<QFile*>(user);
    const size_t bytes = size * n;
    const qint64 len = static_cast<qint64>(bytes);
    qint64 done = 0;
    // Writes in pieces of at most WRITE_CHUNK: 2621440 bytes go out as 1048576, 1048576 and
    // 524288. A short write returns 0, which ends the transfer with a write error.
    while (done < len) {
        const qint64 part = std::min(WRITE_CHUNK, len - done);
        if (f->write(data + done, part) != part) return 0;
        done += part;
    }
    return static_cast<size_t>(len);
}

}  // namespace

QString FFMPEG_DIR() {
    return ffmpeg_dir();
}

QString ffmpeg_exe_name() {
#ifdef _WIN32
    return QStringLiteral("ffmpeg.exe");
#else
    return QStringLiteral("ffmpeg");
#endif
}

// An empty root is refused up front, since QDir("") would search the current directory.
std::optional<QString> _find_unpacked(const QString& root, const QString& exe_name) {
    if (root.isEmpty() || !QFileInfo(root).isDir()) return std::nullopt;
    std::optional<QString> found;
    walk(QDir(root), exe_name, found, 0);
    return found;
}

std::optional<QString> find_ffmpeg() {
    std::lock_guard g(g_lock);
    return find_locked();
}

// Turns an archive entry's name into a relative path with no way up or out. ".." steps are
// dropped, not resolved: "C:\bin\..\ffmpeg.exe" becomes "bin/ffmpeg.exe". An empty result means
// there is nothing to write.
QString _safe_member_path(const QString& member) {
    QString p = member;
    p.replace(QLatin1Char('\\'), QLatin1Char('/'));
    // A drive letter ("C:") at the front of the path or of any step.
    QStringList out;
    for (QString part : p.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        // The drive prefix goes before the check for dots, so "C:.." is reduced to ".." and then
        // dropped. A colon left elsewhere becomes an underscore: "ab:c" gives "ab_c".
        if (part.size() >= 2 && part.at(1) == QLatin1Char(':') && part.at(0).isLetter()) part = part.mid(2);
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String("..")) continue;
        if (part.contains(QLatin1Char(':'))) part.replace(QLatin1Char(':'), QLatin1Char('_'));
        out << part;
    }
    return out.join(QLatin1Char('/'));
}

bool extract_zip(const QString& zip_path, const QString& folder) {
    int err = 0;
    zip_t* za = zip_open(QFile::encodeName(zip_path).constData(), ZIP_RDONLY, &err);
    if (!za) return false;
    // Made absolute so that the prefix comparison with each target below compares like with like.
    const QString root = QDir(folder).absolutePath();
    if (!make_dirs(root)) {
        zip_close(za);
        return false;
    }
    bool ok = true;
    const zip_int64_t count = zip_get_num_entries(za, 0);
    for (zip_int64_t i = 0; i < count && ok; ++i) {
        const char* raw = zip_get_name(za, static_cast<zip_uint64_t>(i), 0);
        if (!raw) continue;
        const QString name = QString::fromUtf8(raw);
        const QString rel = _safe_member_path(name);
        if (rel.isEmpty()) continue;
        const QString target = QDir::cleanPath(root + QLatin1Char('/') + rel);
        if (!target.startsWith(root + QLatin1Char('/'))) continue;  // cannot happen after cleaning; kept as a guard
        // The raw name is tested, because _safe_member_path has already removed the trailing slash
        // that marks a folder.
        if (name.endsWith(QLatin1Char('/')) || name.endsWith(QLatin1Char('\\'))) {
            make_dirs(target);
            continue;
        }
        // Archives need not list a folder before the files in it, so the parent is created here.
        if (!make_dirs(QFileInfo(target).absolutePath())) {
            ok = false;
            break;
        }
        zip_file_t* zf = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
        if (!zf) {
            ok = false;
            break;
        }
        QFile out(target);
        // An existing link at the target could redirect the write: replace it with a plain file.
        if (QFileInfo(target).isSymLink()) QFile::remove(target);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            zip_fclose(zf);
            ok = false;
            break;
        }
        char buf[65536];
        zip_int64_t n = 0;
        while ((n = zip_fread(zf, buf, sizeof buf)) > 0) {
            if (out.write(buf, n) != n) {
                ok = false;
                break;
            }
        }
        // zip_fread gives 0 at the end of the entry and a negative value on a read error, so a
        // damaged entry fails the whole extraction. Both handles are still closed below, and the
        // loop then ends through `ok`.
        if (n < 0) ok = false;
        zip_fclose(zf);
        out.close();
        zip_uint8_t opsys = 0;
        zip_uint32_t attr = 0;
        // For entries made on Unix the upper 16 bits of the attributes hold the file mode. A mode
        // of 0755 has bits in common with 0111, so the file is made executable for its owner; 0644
        // has none and is left alone.
        if (zip_file_get_external_attributes(za, static_cast<zip_uint64_t>(i), 0, &opsys, &attr) == 0 &&
            opsys == ZIP_OPSYS_UNIX && ((attr >> 16) & 0111)) {
            QFile::setPermissions(target, QFile::permissions(target) | QFile::ExeOwner | QFile::ExeUser);
        }
    }
    zip_close(za);
    return ok;
}

QString ffmpeg_download_host() {
    return QStringLiteral(TOLV_FFMPEG_HOST);
}

QString ffmpeg_archive_url() {
    return QStringLiteral("https://") + ffmpeg_download_host() + QString::fromLatin1(FFMPEG_ARCHIVE_PATH);
}

// Every failure goes through `fail`, which logs the reason and returns it in `why` with no folder
// set. Standard exceptions are turned into such a failure as well.
FfmpegFetch _fetch_build(const QString& url, const QString& folder, const QString& exe_name, long stall_s) {
    FfmpegFetch out;
    const auto fail = [&out](const QString& why) {
        log()->warn("FFmpeg not fetched: {}", why.toStdString());
        out.why = why;
        return out;
    };
    try {
        // A build unpacked earlier is reused without any network access.
        if (auto dir = _find_unpacked(folder, exe_name)) {
            out.dir = dir;
            return out;
        }
        if (!make_dirs(folder)) return fail(QStringLiteral("its folder %1 could not be created").arg(folder));
        // The build is a program we are going to run: only one that matches the checksum the
        // host publishes beside it is unpacked.
        QString no_checksum;
        // Fetched before the archive, so a host without a usable checksum costs one small request
        // and not the full download.
        const QByteArray expected = published_sha256(url, no_checksum);
        if (expected.isEmpty()) return fail(no_checksum);
        QTemporaryFile tmp(QDir::tempPath() + QStringLiteral("/tolv-ffmpeg-XXXXXX.zip"));
        if (!tmp.open()) return fail(QStringLiteral("no temporary file for the download: %1").arg(tmp.errorString()));
        CURL* curl = curl_easy_init();
        if (!curl) return fail(QStringLiteral("the HTTP client could not start"));
        log()->info("FFmpeg download: fetching {}", url.toStdString());
        const QByteArray u = url.toUtf8();
        Watch watch;
        watch.stall_ms = stall_s * 1000;
        // Started before the transfer, so time spent waiting for the first byte counts towards the
        // stall limit too.
        watch.since_byte.start();
        watch.since_log.start();
        common_options(curl, u);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_to_file);
        // libcurl passes this on as a void pointer and write_to_file casts it back to QFile*, so
        // it must be exactly that type here.
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, static_cast<QFile*>(&tmp));
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, watch_transfer);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &watch);
        // Progress callbacks are off by default; without this line watch_transfer never runs and a
        // stalled download would hang.
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        const CURLcode rc = curl_easy_perform(curl);
        curl_easy_cleanup(curl);
        // Pushes buffered bytes out before the size is reported and the file is hashed.
        tmp.flush();
        if (rc != CURLE_OK) return fail(transfer_failure(rc, watch));
        log()->info("FFmpeg download: {} received", human_size(tmp.size()).toStdString());
        if (file_sha256(tmp) != expected) return fail(QStringLiteral("the archive does not match its published checksum"));
        tmp.close();
        const bool unpacked = extract_zip(tmp.fileName(), folder);
        tmp.remove();
        if (!unpacked) return fail(QStringLiteral("the archive could not be unpacked"));
        // The executable's place inside the archive is not assumed; it is searched for again, and
        // an archive without it counts as a failure.
        out.dir = _find_unpacked(folder, exe_name);
        if (!out.dir) return fail(QStringLiteral("the archive holds no %1").arg(exe_name));
        return out;
    } catch (const std::exception& e) {
        return fail(QStringLiteral("the download failed: %1").arg(QString::fromUtf8(e.what())));
    }
}

// `why` may be null. It is cleared first and filled only when a fetch failed, so on other
// platforms, where nothing is fetched, a missing FFmpeg leaves it empty.
std::optional<QString> ensure_ffmpeg(QString* why) {
    if (why) why->clear();
    if (auto dir = find_ffmpeg()) return dir;
#ifdef _WIN32
    log()->info("FFmpeg not found; fetching a portable build");
    const FfmpegFetch got = _fetch_build(ffmpeg_archive_url(), FFMPEG_DIR(), ffmpeg_exe_name());
    // PATH and the remembered folder change only once the folder is confirmed to exist, so a
    // failed fetch leaves both as they were.
    if (got.dir && QFileInfo(*got.dir).isDir()) {
        std::lock_guard g(g_lock);
        prepend_to_path(*got.dir);
        g_remembered = got.dir;
        log()->info("FFmpeg ready in {}", got.dir->toStdString());
        return got.dir;
    }
    if (why) *why = got.why;
    return std::nullopt;
#else
    return std::nullopt;
#endif
}

// Returns at once. on_failure runs on the detached thread, not the caller's, and nothing waits for
// that thread, so whatever the callback captures must still be valid then. It is called only when
// there is a reason to report.
void ensure_ffmpeg_async(std::function<void(const QString& why)> on_failure) {
    std::thread([on_failure = std::move(on_failure)] {
        try {
            QString why;
            // An exception leaving a thread function would end the whole program, so everything is
            // caught, including what on_failure throws.
            if (!ensure_ffmpeg(&why) && !why.isEmpty() && on_failure) on_failure(why);
        } catch (...) {
        }
    }).detach();
}

// Forgets only the remembered folder; a PATH already extended stays so, and the next lookup may
// find the same folder through it.
void _reset_ffmpeg_for_tests() {
    std::lock_guard g(g_lock);
    g_remembered.reset();
}

}  // namespace tolv
