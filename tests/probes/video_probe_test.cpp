/*
 * Checks the probe in three layers: _shape() turns a JSON format list into a quality menu,
 * build_probe_opts() picks the yt-dlp options, and probe_formats_local() runs end to end. The
 * first two layers get hand-written input and start no probe. The fixture tests probe a local
 * media server and skip when yt-dlp or the test media is missing. The settings and PATH belong to
 * the whole process, so a test that changes them sets them again before it ends.
 */
#include "probes/video_probe.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "core/config.h"
#include "core/helpers.h"
#include "media/ytdlp_locate.h"
#include "support/test_media.h"

using namespace tolv;
using json = nlohmann::json;

namespace {

// A null codec pointer leaves the key out, which is a different input from the string "none". A
// null height or approx is left out too, while filesize is always written, if need be as JSON
// null.
json fmt(const char* vcodec, const char* acodec, json height, json filesize, json approx = nullptr) {
    json f = json::object();
    if (vcodec) f["vcodec"] = vcodec;
    if (acodec) f["acodec"] = acodec;
    if (!height.is_null()) f["height"] = height;
    f["filesize"] = filesize;
    if (!approx.is_null()) f["filesize_approx"] = approx;
    return f;
}

// "id label height ext filesize kind" per entry, for compact comparisons.
std::vector<std::string> menu(const nlohmann::ordered_json& r) {
    std::vector<std::string> out;
    for (const auto& e : r["formats"]) {
        // The typed get calls throw on null or on a wrong type such as a string in a number's
        // place, so an unknown height or size has to arrive here as 0.
        out.push_back(e["id"].get<std::string>() + " | " + e["label"].get<std::string>() + " | " +
                      std::to_string(e["height"].get<long long>()) + " | " + e["ext"].get<std::string>() + " | " +
                      std::to_string(e["filesize"].get<long long>()) + " | " + e["kind"].get<std::string>());
    }
    return out;
}

// Hidden files are not listed, and a folder that does not exist gives an empty list just like an
// empty one.
QStringList files_in(const QString& dir) {
    return QDir(dir).entryList(QDir::Files | QDir::NoDotAndDotDot);
}

}  // namespace

TEST(FormatShape, MenusFromFormatLists) {
    struct Case {
        const char* what;
        json formats;
        std::vector<std::string> expected;
    };
    // In the first case 1080p is 60000000 plus 5000000 of audio, while 360p has its own audio and
    // stays at 10000000. In the second, 50000000 plus the larger audio of 4000000 beats 40000000.
    // In the third, the first 480p entry has audio, so 7000000 stays; had the second won, it would
    // read 7000100. The 240p entry has no acodec and no size, giving 0 + 100. The audio entry
    // appears only in the cases with a format that has audio and no video.
    const std::vector<Case> cases = {
        {"video-only pairs get the best audio size added",
         json::array({fmt("avc1", "none", 1080, 60000000), fmt("avc1", "none", 720, 30000000),
                      fmt("avc1", "mp4a", 360, 10000000), fmt("none", "mp4a", nullptr, 5000000)}),
         {"best | Best (1080p) | 1080 | mp4 | 65000000 | video", "1080p | 1080p | 1080 | mp4 | 65000000 | video",
          "720p | 720p | 720 | mp4 | 35000000 | video", "360p | 360p | 360 | mp4 | 10000000 | video",
          "audio | Audio only (MP3) | 0 | mp3 | 0 | audio"}},
        {"the larger of two formats of one height wins",
         json::array({fmt("avc1", "mp4a", 1080, 40000000), fmt("vp9", "none", 1080, 50000000),
                      fmt("none", "opus", nullptr, 3000000), fmt("none", "mp4a", nullptr, 4000000)}),
         {"best | Best (1080p) | 1080 | mp4 | 54000000 | video", "1080p | 1080p | 1080 | mp4 | 54000000 | video",
          "audio | Audio only (MP3) | 0 | mp3 | 0 | audio"}},
        {"equal sizes keep the first; approximate sizes count; no size is 0",
         json::array({fmt("avc1", "mp4a", 480, nullptr, 7000000.0), fmt("vp9", "none", 480, nullptr, 7000000),
                      fmt("avc1", nullptr, 240, nullptr), fmt("none", "mp4a", nullptr, 100)}),
         {"best | Best (480p) | 480 | mp4 | 7000000 | video", "480p | 480p | 480 | mp4 | 7000000 | video",
          "240p | 240p | 240 | mp4 | 100 | video", "audio | Audio only (MP3) | 0 | mp3 | 0 | audio"}},
        {"only audio formats",
         json::array({fmt("none", "mp4a", nullptr, 5000000), fmt(nullptr, "opus", nullptr, nullptr)}),
         {"best | Best available | 0 | mp4 | 0 | video", "audio | Audio only (MP3) | 0 | mp3 | 0 | audio"}},
        {"video without height and formats without codecs are ignored",
         json::array({fmt("avc1", "mp4a", nullptr, 100), fmt(nullptr, nullptr, 720, 100), fmt("avc1", "none", 0, 5)}),
         {"best | Best available | 0 | mp4 | 0 | video"}},
        {"no formats at all", json::array(), {"best | Best available | 0 | mp4 | 0 | video"}},
    };
    for (const auto& c : cases) {
        // Adds the case's description to any failure in this round of the loop.
        SCOPED_TRACE(c.what);
        const auto r = _shape(json{{"title", "Clip"}, {"formats", c.formats}}, QStringLiteral("https://m.test/v"));
        const std::string head = R"({"ok":true,"title":"Clip","page_url":"https://m.test/v","formats":)";
        // Comparing the start of the dumped text also pins the order of the top-level keys, which
        // a key-by-key comparison would miss.
        EXPECT_EQ(r.dump().substr(0, head.size()), head);
        EXPECT_EQ(menu(r), c.expected);
    }
    // Key order of an entry, and a missing title.
    const auto r = _shape(json::object(), QStringLiteral("https://m.test/v"));
    EXPECT_EQ(r["title"], "https://m.test/v");
    EXPECT_EQ(r["formats"][0].dump(),
              R"({"id":"best","label":"Best available","height":0,"ext":"mp4","filesize":0,"kind":"video"})");
    // An empty title falls back to the URL like a missing one, and null formats are accepted like
    // an absent list.
    EXPECT_EQ(_shape(json{{"title", ""}, {"formats", nullptr}}, QStringLiteral("u"))["title"], "u");
}

// The arguments of build_probe_opts() are, in order, the page URL, the cookie header, the user
// agent, the referer and whether impersonation is supported.
TEST(FormatProbeOptions, PresentsItselfLikeTheDownload) {
    const QString chrome_default = default_headers().value(QStringLiteral("User-Agent")).toString();
    {  // Off YouTube, no user agent: the default one, and a chrome impersonation when supported.
        auto p = build_probe_opts(QStringLiteral("https://media.test/v/1"), {}, {},
                                  QStringLiteral("https://media.test/"), true);
        EXPECT_EQ(p.opts["http_headers"]["User-Agent"], chrome_default.toStdString());
        EXPECT_EQ(p.opts["http_headers"]["Referer"], "https://media.test/");
        EXPECT_EQ(p.opts["impersonate"], "chrome");
        EXPECT_TRUE(p.opts["skip_download"].get<bool>());
        EXPECT_FALSE(p.opts.contains("cookiefile"));
        EXPECT_FALSE(p.opts.contains("cookiesfrombrowser"));
        EXPECT_FALSE(
            build_probe_opts(QStringLiteral("https://media.test/v/1"), {}, {}, {}, false).opts.contains("impersonate"));
    }
    {  // YouTube with a cookie header: no cookie file, player clients, no impersonation.
        auto p = build_probe_opts(QStringLiteral("https://youtu.be/abc"), QStringLiteral("SID=1"), {}, {}, true);
        EXPECT_FALSE(p.opts.contains("cookiefile"));
        EXPECT_FALSE(p.cookiefile.path().has_value());
        EXPECT_FALSE(p.opts.contains("impersonate"));
        EXPECT_EQ(p.opts["extractor_args"].dump(),
                  R"({"youtube":{"player_client":["default","tv_embedded","android"]}})");
    }
    {  // A cookie header off YouTube: a temporary file, gone with the options.
        // Declared outside the inner block so that the name can still be checked after p, which
        // owns the file, is destroyed.
        QString path;
        {
            auto p = build_probe_opts(QStringLiteral("https://media.test/v/1"), QStringLiteral("a=1; b=2"),
                                      QStringLiteral("Mozilla/5.0 Firefox/125.0"), {}, true);
            // Must be an ASSERT: the next line dereferences the optional.
            ASSERT_TRUE(p.cookiefile.path().has_value());
            path = *p.cookiefile.path();
            EXPECT_EQ(p.opts["cookiefile"], path.toStdString());
            // The impersonated browser follows the user agent passed in, here Firefox instead of
            // the default Chrome.
            EXPECT_EQ(p.opts["impersonate"], "firefox");
            EXPECT_TRUE(QFileInfo::exists(path));
        }
        EXPECT_FALSE(QFileInfo::exists(path));
    }
    {  // Without a cookie header, the browser named in the settings.
        // The setting outlives this block. Left in place, it would make later probes without a
        // cookie header ask for Firefox's cookies.
        settings().set<Key::cookies_from_browser>("firefox");
        auto p = build_probe_opts(QStringLiteral("https://media.test/v/1"), {}, {}, {}, false);
        EXPECT_EQ(p.opts["cookiesfrombrowser"].dump(), R"(["firefox",null,null,null])");
        settings().set<Key::cookies_from_browser>("");
    }
}

// A skip in SetUp() keeps the test body from running, so the tests can use server_ without a null
// check. Each test builds its own server.
class FormatProbeReal : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!ytdlp_available()) GTEST_SKIP() << "yt-dlp is not installed";
        const auto& m = tolv::test::test_media();
        if (!m.ok()) GTEST_SKIP() << m.error.toStdString();
        server_ = std::make_unique<tolv::test::MediaServer>(m.root);
    }
    std::unique_ptr<tolv::test::MediaServer> server_;
};

TEST_F(FormatProbeReal, DashManifestGivesTheMenu) {
    const QString url = server_->url(QStringLiteral("dash/manifest.mpd"));
    // The spaces around the URL must be trimmed, since page_url is compared with the bare URL
    // below.
    const auto r = probe_formats_local(QStringLiteral("  ") + url + QStringLiteral(" "), QStringLiteral("sid=probe1"));
    ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
    EXPECT_EQ(r["title"], "manifest");
    EXPECT_EQ(r["page_url"], url.toStdString());
    std::vector<std::string> ids;
    for (const auto& e : r["formats"]) ids.push_back(e["id"].get<std::string>());
    EXPECT_EQ(ids, (std::vector<std::string>{"best", "1080p", "720p", "480p", "audio"}));
    EXPECT_EQ(r["formats"][0]["label"], "Best (1080p)");
    // The cookie went along, in a file that is gone now.
    EXPECT_NE(server_->last_header("/dash/manifest.mpd", "cookie").find("sid=probe1"), std::string::npos);
    EXPECT_TRUE(files_in(cookies_dir()).isEmpty());
    // No user agent was passed, so the server must have seen the default Chrome one.
    EXPECT_NE(server_->last_header("/dash/manifest.mpd", "user-agent").find("Chrome/124.0"), std::string::npos);
}

TEST_F(FormatProbeReal, DirectFileAndFailures) {
    auto r = probe_formats_local(server_->url(QStringLiteral("direct.mp4")));
    ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
    EXPECT_EQ(r["title"], "direct");
    // A direct file gives no height to build a menu from, so only the fallback entry remains.
    EXPECT_EQ(menu(r), std::vector<std::string>{"best | Best available | 0 | mp4 | 0 | video"});

    // A URL of spaces counts as missing once trimmed, and this answer has no page_url, unlike the
    // failures below.
    EXPECT_EQ(probe_formats_local(QStringLiteral("   ")).dump(), R"({"ok":false,"error":"missing url"})");
    const QString nomedia = server_->url(QStringLiteral("nomedia.html"));
    r = probe_formats_local(nomedia);
    EXPECT_FALSE(r["ok"].get<bool>());
    EXPECT_EQ(r["error"], ("Unsupported URL: " + nomedia).toStdString());
    EXPECT_EQ(r["page_url"], nomedia.toStdString());
    server_->forbid("/locked.html");
    r = probe_formats_local(server_->url(QStringLiteral("locked.html")));
    EXPECT_FALSE(r["ok"].get<bool>());
    const std::string err = r["error"].get<std::string>();
    EXPECT_NE(err.find("HTTP Error 403"), std::string::npos) << err;
    // Counts UTF-16 units, not bytes, so the limit holds for the text as QString sees it.
    EXPECT_LE(QString::fromStdString(err).size(), 200);
    // A failure that escapes yt-dlp's own reporting reads as its message (this test's home has
    // no Firefox profile).
    settings().set<Key::cookies_from_browser>("firefox");
    r = probe_formats_local(server_->url(QStringLiteral("direct.mp4")));
    // Set again before the checks, so that an exception thrown while reading the result cannot
    // leave Firefox selected.
    settings().set<Key::cookies_from_browser>("");
    EXPECT_FALSE(r["ok"].get<bool>());
    // rfind() with position 0 matches only at the start, so this is a prefix test; the folder that
    // follows depends on the test's home.
    EXPECT_EQ(r["error"].get<std::string>().rfind("could not find firefox cookies database in ", 0), 0u) << r.dump();
}

// Hides yt-dlp by pointing PATH at an empty folder. If earlier tests ran in this process, the
// probe must not rely on a location found then.
TEST(FormatProbe, WithoutYtDlp) {
    const QByteArray old_path = qgetenv("PATH");
    QTemporaryDir empty;
    qputenv("PATH", QFile::encodeName(empty.path()));
    const auto r = probe_formats_local(QStringLiteral("https://media.test/v/1"));
    // Restored straight after the probe, because later tests and child processes need the real
    // PATH.
    qputenv("PATH", old_path);
    EXPECT_EQ(r.dump(), R"({"ok":false,"error":"yt-dlp unavailable"})");
}
