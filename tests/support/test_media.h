#pragma once

// Small media made with ffmpeg for the video tests, and a static file server for it.
//
//   const tolv::test::MediaSet& m = tolv::test::test_media();   // generated once, then cached
//   tolv::test::MediaServer srv(m.root);                        // 127.0.0.1, free port
//   srv.url("hls/index.m3u8")
//
// The set (under the build folder, made once and shared by every test process):
//   direct.mp4           2 s, 320x180, H.264 + AAC
//   hls/index.m3u8       10 s in 10 segments seg00.ts .. seg09.ts (video + audio)
//   dash/manifest.mpd    3 s, video 1080p / 720p / 480p in separate streams + one audio stream
//   page.html            a page with a <video> tag pointing at direct.mp4
//   nomedia.html         a page without media

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <QString>

namespace httplib {
class Server;
}

namespace tolv::test {

struct MediaSet {
    QString root;   // empty when ffmpeg is missing or failed
    QString error;  // why, then
    bool ok() const { return !root.isEmpty(); }
};

// The shared media set, generated on first use.
const MediaSet& test_media();

// Copies the media set into `dir` (so a test may delete or change files without touching the
// shared set). True on success.
bool copy_media(const QString& dir);

// Serves the files under `root` on 127.0.0.1 (byte ranges honoured), with per-path faults.
class MediaServer {
  public:
    explicit MediaServer(const QString& root);
    ~MediaServer();
    MediaServer(const MediaServer&) = delete;
    MediaServer& operator=(const MediaServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>/<path>"
    QString url(const QString& path) const;
    // Paths ("/hls/seg03.ts") answered 403.
    void forbid(const std::string& path);
    // How many GETs arrived for `path` ("/hls/seg03.ts"), and ranged ones among them.
    int gets(const std::string& path) const;
    int ranged_gets(const std::string& path) const;
    void clear_counts();
    // Header `name` (lower case) of the last request for `path`, "" when none.
    std::string last_header(const std::string& path, const std::string& name) const;

  private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex lock_;
    std::set<std::string> forbidden_;
    std::map<std::string, int> gets_;
    std::map<std::string, int> ranged_;
    std::map<std::string, std::map<std::string, std::string>> last_headers_;
};

}  // namespace tolv::test
