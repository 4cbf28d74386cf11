/*
 * Builds a small set of media with ffmpeg, keeps it under the build folder for later runs, and
 * serves a folder over HTTP while noting what was asked for. The set is found or generated once
 * per process; tests then use it in place or take their own copy to change. The server's handler
 * records counts and headers per path on the server's threads, and tests read them from their own,
 * so both sides go through the same lock. Content must be in the set before its last page is
 * written, because that page marks the set as complete.
 */
#include "support/test_media.h"

#include <chrono>

#include <httplib.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace tolv::test {

namespace {

// Bump when the set changes, so stale caches are not used.
constexpr const char* MEDIA_VERSION = "media-v1";

// Waits up to 60 seconds. A program that never started, a timeout, a crash and a nonzero exit code
// all count as failure, and `error` gets the first 500 characters of stderr, which may be empty.
// After a timeout the QProcess destructor kills ffmpeg.
bool run_ffmpeg(const QString& cwd, const QStringList& args, QString& error) {
    QProcess p;
    p.setWorkingDirectory(cwd);
    p.setProgram(QStringLiteral("ffmpeg"));
    // "-y" makes ffmpeg overwrite instead of asking, as nobody answers its prompt here; "-loglevel
    // error" keeps progress text out of the message built from stderr.
    p.setArguments(QStringList{QStringLiteral("-loglevel"), QStringLiteral("error"), QStringLiteral("-y")} + args);
    p.start();
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        error = QStringLiteral("ffmpeg failed: ") + QString::fromUtf8(p.readAllStandardError()).left(500);
        return false;
    }
    return true;
}

// A short write counts as failure, as does write() returning -1.
bool write_text(const QString& path, const QByteArray& text) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(text) == text.size();
}

// Output names are relative to `dir`, which run_ffmpeg makes the working directory. Stops at the
// first failure with `error` set, leaving the caller to discard what was made so far.
bool generate(const QString& dir, QString& error) {
    const QStringList av{QStringLiteral("-f"), QStringLiteral("lavfi"),
                         QStringLiteral("-i"), QStringLiteral("testsrc2=size=320x180:rate=10"),
                         QStringLiteral("-f"), QStringLiteral("lavfi"),
                         QStringLiteral("-i"), QStringLiteral("sine=frequency=440:sample_rate=22050")};
    // "-g 10" at 10 frames a second puts a keyframe at least every second, so the one-second HLS
    // segments below have a place to cut.
    const QStringList enc{QStringLiteral("-c:v"),      QStringLiteral("libx264"), QStringLiteral("-preset"),
                          QStringLiteral("ultrafast"), QStringLiteral("-g"),      QStringLiteral("10"),
                          QStringLiteral("-pix_fmt"),  QStringLiteral("yuv420p"), QStringLiteral("-c:a"),
                          QStringLiteral("aac"),       QStringLiteral("-b:a"),    QStringLiteral("32k"),
                          QStringLiteral("-shortest")};
    if (!run_ffmpeg(dir,
                    av + QStringList{QStringLiteral("-t"), QStringLiteral("2")} + enc +
                        QStringList{QStringLiteral("direct.mp4")},
                    error))
        return false;
    // The folder has to exist before ffmpeg opens its segment files in it.
    QDir(dir).mkpath(QStringLiteral("hls"));
    // Ten seconds cut at one second give about ten segments, numbered from seg00.ts. A list size
    // of 0 keeps them all in the playlist; the default would list just the newest few.
    if (!run_ffmpeg(dir,
                    av + QStringList{QStringLiteral("-t"), QStringLiteral("10")} + enc +
                        QStringList{QStringLiteral("-f"), QStringLiteral("hls"), QStringLiteral("-hls_time"),
                                    QStringLiteral("1"), QStringLiteral("-hls_list_size"), QStringLiteral("0"),
                                    QStringLiteral("-hls_segment_filename"), QStringLiteral("hls/seg%02d.ts"),
                                    QStringLiteral("hls/index.m3u8")},
                    error))
        return false;
    QDir(dir).mkpath(QStringLiteral("dash"));
    // One video source is split into 1080, 720 and 480 lines, so the manifest offers three
    // qualities in one adaptation set and the sound in another. With templates on and the timeline
    // off, a client works out segment names from number and duration instead of reading a list.
    const QStringList dash{QStringLiteral("-f"),
                           QStringLiteral("lavfi"),
                           QStringLiteral("-i"),
                           QStringLiteral("testsrc2=size=1920x1080:rate=10"),
                           QStringLiteral("-f"),
                           QStringLiteral("lavfi"),
                           QStringLiteral("-i"),
                           QStringLiteral("sine=frequency=440:sample_rate=22050"),
                           QStringLiteral("-t"),
                           QStringLiteral("3"),
                           QStringLiteral("-filter_complex"),
                           QStringLiteral("[0:v]split=3[a][b][c];[b]scale=1280:720[b2];[c]scale=854:480[c2]"),
                           QStringLiteral("-map"),
                           QStringLiteral("[a]"),
                           QStringLiteral("-map"),
                           QStringLiteral("[b2]"),
                           QStringLiteral("-map"),
                           QStringLiteral("[c2]"),
                           QStringLiteral("-map"),
                           QStringLiteral("1:a"),
                           QStringLiteral("-c:v"),
                           QStringLiteral("libx264"),
                           QStringLiteral("-preset"),
                           QStringLiteral("ultrafast"),
                           QStringLiteral("-crf"),
                           QStringLiteral("40"),
                           QStringLiteral("-g"),
                           QStringLiteral("10"),
                           QStringLiteral("-pix_fmt"),
                           QStringLiteral("yuv420p"),
                           QStringLiteral("-c:a"),
                           QStringLiteral("aac"),
                           QStringLiteral("-b:a"),
                           QStringLiteral("32k"),
                           QStringLiteral("-seg_duration"),
                           QStringLiteral("1"),
                           QStringLiteral("-use_template"),
                           QStringLiteral("1"),
                           QStringLiteral("-use_timeline"),
                           QStringLiteral("0"),
                           QStringLiteral("-adaptation_sets"),
                           QStringLiteral("id=0,streams=v id=1,streams=a"),
                           QStringLiteral("-f"),
                           QStringLiteral("dash"),
                           QStringLiteral("dash/manifest.mpd")};
    if (!run_ffmpeg(dir, dash, error)) return false;
    // page.html names the clip by a relative address, so it works from whatever port serves the
    // folder. nomedia.html must stay the last file written: test_media() takes its presence as
    // proof of a whole set.
    if (!write_text(QDir(dir).filePath(QStringLiteral("page.html")),
                    "<!DOCTYPE html><html><head><title>Probe page with video</title></head>"
                    "<body><h1>Clip</h1><video controls src=\"direct.mp4\"></video></body></html>\n") ||
        !write_text(
            QDir(dir).filePath(QStringLiteral("nomedia.html")),
            "<!DOCTYPE html><html><head><title>Nothing here</title></head><body><p>Just text.</p></body></html>\n")) {
        error = QStringLiteral("could not write the pages");
        return false;
    }
    return true;
}

// QFile::copy does not overwrite, so a file already present under the same name in `to` makes this
// return false, with the files copied before it left in place.
bool copy_tree(const QString& from, const QString& to) {
    QDir().mkpath(to);
    QDirIterator it(from, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString src = it.next();
        const QString rel = QDir(from).relativeFilePath(src);
        const QString dst = QDir(to).filePath(rel);
        if (it.fileInfo().isDir()) {
            QDir().mkpath(dst);
        } else {
            // The iterator does not promise a folder before its contents, so the parent is made
            // here too.
            QDir().mkpath(QFileInfo(dst).absolutePath());
            if (!QFile::copy(src, dst)) return false;
        }
    }
    return true;
}

}  // namespace

const MediaSet& test_media() {
    // A local static is initialised once, even with several threads calling, so a failure is also
    // remembered and not tried again in this process.
    static const MediaSet set = [] {
        MediaSet m;
        if (QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty()) {
            m.error = QStringLiteral("ffmpeg is not installed");
            return m;
        }
        const QString final_dir = QStringLiteral(TOLV_BINARY_DIR "/test-media/") + QLatin1String(MEDIA_VERSION);
        if (QFileInfo(final_dir + QStringLiteral("/nomedia.html")).isFile()) {
            m.root = final_dir;
            return m;
        }
        // The temporary folder is made beside the final one, so the rename stays on one file
        // system; its parent must exist first.
        QDir().mkpath(QStringLiteral(TOLV_BINARY_DIR "/test-media"));
        // Made in a private folder and moved into place in one step: parallel test processes
        // either see the whole set or make their own.
        QTemporaryDir work(QStringLiteral(TOLV_BINARY_DIR "/test-media/tmp-XXXXXX"));
        work.setAutoRemove(true);
        if (!work.isValid() || !generate(work.path(), m.error)) {
            // generate() sets an error whenever it fails, so an empty one means the temporary
            // folder itself was not made.
            if (m.error.isEmpty()) m.error = QStringLiteral("no temporary folder");
            return m;
        }
        // The rename fails when another process has already placed its set. This copy is then
        // deleted with `work`, and the check below accepts the other one.
        if (QDir().rename(work.path(), final_dir)) {
            work.setAutoRemove(false);
        }
        if (QFileInfo(final_dir + QStringLiteral("/nomedia.html")).isFile()) {
            m.root = final_dir;
        } else {
            m.error = QStringLiteral("could not place the media set");
        }
        return m;
    }();
    return set;
}

bool copy_media(const QString& dir) {
    const MediaSet& m = test_media();
    return m.ok() && copy_tree(m.root, dir);
}

MediaServer::MediaServer(const QString& root) : server_(std::make_unique<httplib::Server>()) {
    server_->set_mount_point("/", QFile::encodeName(root).toStdString());
    // Runs before httplib looks for a file, so refused requests are counted as well. HEAD requests
    // leave their headers but no count. Keys are request paths with the leading slash and without
    // the query.
    server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard g(lock_);
        if (req.method == "GET") {
            ++gets_[req.path];
            if (req.has_header("Range")) ++ranged_[req.path];
        }
        auto& h = last_headers_[req.path];
        // Drops the previous request's headers, so one missing from the latest request is not
        // reported from an earlier one.
        h.clear();
        for (const auto& [k, v] : req.headers) {
            std::string lower = k;
            // tolower() is undefined for negative values, hence the cast through unsigned char.
            for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            h[lower] = v;
        }
        if (forbidden_.count(req.path)) {
            res.status = 403;
            res.set_content("Forbidden", "text/plain");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server_->set_file_extension_and_mimetype_mapping("mpd", "application/dash+xml");
    server_->set_file_extension_and_mimetype_mapping("m3u8", "application/vnd.apple.mpegurl");
    server_->set_file_extension_and_mimetype_mapping("ts", "video/mp2t");
    server_->set_file_extension_and_mimetype_mapping("m4s", "video/iso.segment");
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Waits at most 200 times 10 ms, two seconds, for the listening thread to come up.
    for (int i = 0; i < 200 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

MediaServer::~MediaServer() {
    // Stopping makes the listen call return so the join can end; the thread uses `this` and must
    // be gone before the members are.
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

// `path` is given without a leading slash, unlike the keys of the counts: url("direct.mp4") is
// counted under "/direct.mp4". It is filled in last, so an escape such as %20 in it is not taken
// for a placeholder.
QString MediaServer::url(const QString& path) const {
    return QStringLiteral("http://127.0.0.1:%1/%2").arg(port_).arg(path);
}

void MediaServer::forbid(const std::string& path) {
    std::lock_guard g(lock_);
    forbidden_.insert(path);
}

int MediaServer::gets(const std::string& path) const {
    std::lock_guard g(lock_);
    auto it = gets_.find(path);
    return it == gets_.end() ? 0 : it->second;
}

// These are included in gets() too: one plain and two range requests give 3 there and 2 here.
int MediaServer::ranged_gets(const std::string& path) const {
    std::lock_guard g(lock_);
    auto it = ranged_.find(path);
    return it == ranged_.end() ? 0 : it->second;
}

// Forbidden paths and the last headers stay as they are.
void MediaServer::clear_counts() {
    std::lock_guard g(lock_);
    gets_.clear();
    ranged_.clear();
}

// `name` must be lower case, as the names are stored that way. An empty result can mean no
// request, no such header, or an empty value.
std::string MediaServer::last_header(const std::string& path, const std::string& name) const {
    std::lock_guard g(lock_);
    auto it = last_headers_.find(path);
    if (it == last_headers_.end()) return {};
    auto h = it->second.find(name);
    return h == it->second.end() ? std::string() : h->second;
}

}  // namespace tolv::test
