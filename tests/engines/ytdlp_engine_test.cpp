/*
 * Checks the yt-dlp engine in three layers. The first tests call its helper functions directly:
 * format choice, option map, command line, error texts, progress. The VideoEngineReal tests run
 * real downloads from a local media server, attach an Events collector before the start, wait for
 * the engine to end and then look at the reports and the files left behind. The last ones cover
 * finding yt-dlp, interrupting it and running a job in a child process. Tests that change PATH,
 * the SIGINT handler or the worker executable put it back, because all tests in the process share
 * them.
 */
#include "engines/ytdlp_engine.h"

#include <csignal>
#include <mutex>

#include <gtest/gtest.h>
#include <QCryptographicHash>
#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include "core/categories.h"
#include "core/config.h"
#include "core/errors.h"
#include "engines/isolation/children.h"
#include "media/ffmpeg.h"
#include "media/ytdlp_locate.h"
#include "media/ytdlp_run.h"
#include "support/qt_printers.h"
#include "support/test_jobs.h"
#include "support/test_media.h"

using namespace tolv;
using tolv::test::MediaServer;

namespace {

// The text also contains "Safari", as real Chrome agents do. The tests below expect it to be
// recognised as "chrome".
const char* CHROME_UA =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0 Safari/537.36";

// A missing key gives a null string, so a comparison with the expected text fails instead of
// throwing. A value that is present but not a string does throw.
QString str(const nlohmann::ordered_json& o, const char* key) {
    return o.contains(key) ? QString::fromStdString(o[key].get<std::string>()) : QString();
}

// Everything an engine reported, collected on its own thread.
struct Events {
    // The slots run on the thread that emits, while a test may call downloading_reports during the
    // run. Once wait() has returned, the tests read the fields without the lock, as nothing is
    // emitted any more.
    std::mutex lock;
    QList<ProgressEvent> progress;
    QString done, error;
    // Each of the four closing signals adds to finals: done, error, paused and stopped. A value of
    // 1 therefore shows that the run ended exactly once, and in one way.
    int paused = 0, stopped = 0, finals = 0;

    // Has to be called before start(), or early reports are missed. The direct connections run
    // each slot at once on the emitting thread. A queued slot would need an event loop, and the
    // test thread has none running while it blocks in wait(). The slots keep a pointer to this
    // object, so it has to live as long as the engine may emit.
    void attach(YtDlpEngine& e) {
        QObject::connect(
            &e, &BaseEngine::sig_progress, &e,
            [this](qint64, const ProgressEvent& p) {
                std::lock_guard g(lock);
                progress << p;
            },
            Qt::DirectConnection);
        QObject::connect(
            &e, &BaseEngine::sig_done, &e,
            [this](qint64, const QString& p) {
                std::lock_guard g(lock);
                done = p;
                ++finals;
            },
            Qt::DirectConnection);
        QObject::connect(
            &e, &BaseEngine::sig_error, &e,
            [this](qint64, const QString& m) {
                std::lock_guard g(lock);
                error = m;
                ++finals;
            },
            Qt::DirectConnection);
        QObject::connect(
            &e, &BaseEngine::sig_paused, &e,
            [this](qint64) {
                std::lock_guard g(lock);
                ++paused;
                ++finals;
            },
            Qt::DirectConnection);
        QObject::connect(
            &e, &BaseEngine::sig_stopped, &e,
            [this](qint64) {
                std::lock_guard g(lock);
                ++stopped;
                ++finals;
            },
            Qt::DirectConnection);
    }
    // Counts the reports that carry a percentage and are not about merging. The lock is needed
    // because the pause test polls this while the engine is still working.
    int downloading_reports() {
        std::lock_guard g(lock);
        int n = 0;
        for (const auto& p : progress)
            n += p.progress.has_value() && !p.merging;
        return n;
    }
};

// The id 7 is fixed, since the checks of the finish record below pass the same number. The options
// go through JSON into JobOptions, so a test can give them as a plain map.
Job video_job(const QString& url, const QString& dir, QVariantMap options = {}) {
    Job j;
    j.id = 7;
    j.url = url;
    j.jtype = JobType::HLS;
    j.output_path = dir;
    j.options = JobOptions::from_json(variant_to_json(options));
    return j;
}

// Runs a job to its end (bounded) and returns what it reported.
void run_to_end(YtDlpEngine& engine, Events& ev, int timeout_ms = 60000) {
    ev.attach(engine);
    engine.start();
    // ASSERT_ leaves only this function, not the test that called it. The caller goes on with
    // whatever ev holds, which also means that a test which changed PATH still gets to restore it.
    ASSERT_TRUE(engine.wait(timeout_ms)) << "engine did not finish";
}

// ffprobe prints the bare number of seconds, because nw=1 drops the section lines and nk=1 the
// key. A failure or a timeout gives -1, which lies outside each range the tests accept.
double duration_of(const QString& path) {
    QProcess p;
    p.start(QStringLiteral("ffprobe"),
            {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
             QStringLiteral("format=duration"), QStringLiteral("-of"), QStringLiteral("default=nw=1:nk=1"), path});
    if (!p.waitForFinished(20000) || p.exitCode() != 0) return -1;
    return p.readAllStandardOutput().trimmed().toDouble();
}

// Each stream comes as one line, such as "video,1080". The kinds are sorted, so the order of the
// streams in the file does not matter. If there is no video stream, *height stays as the caller
// set it.
QStringList stream_kinds(const QString& path, int* height = nullptr) {
    QProcess p;
    p.start(QStringLiteral("ffprobe"),
            {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
             QStringLiteral("stream=codec_type,height"), QStringLiteral("-of"), QStringLiteral("csv=p=0"), path});
    // The result is not looked at here: an ffprobe that fails prints no streams, and the empty
    // list does not match what the caller expects.
    p.waitForFinished(20000);
    QStringList kinds;
    for (const QString& line :
         QString::fromUtf8(p.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QStringList f = line.split(QLatin1Char(','));
        kinds << f.value(0);
        // QStringList::value gives an empty string for a missing field, so a line without a height
        // does not read past the end.
        if (f.value(0) == QLatin1String("video") && height) *height = f.value(1).toInt();
    }
    kinds.sort();
    return kinds;
}

// The names come sorted, so tests can compare the whole list. Hidden files are not included, and a
// folder that does not exist gives an empty list.
QStringList files_in(const QString& dir) {
    return QDir(dir).entryList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
}

// Gives each test its own temporary folder, its own copy of the test media and its own server, so
// request counts and changed files do not carry over from one test to the next.
class VideoEngineReal : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so the tests can use server_
        // without checking it.
        if (!ytdlp_available()) GTEST_SKIP() << "yt-dlp is not installed";
        const auto& m = tolv::test::test_media();
        if (!m.ok()) GTEST_SKIP() << m.error.toStdString();
        ASSERT_TRUE(tmp_.isValid());
        root_ = tmp_.filePath(QStringLiteral("site"));
        // The server works on a copy because a test may change the site: one of them deletes a
        // segment.
        ASSERT_TRUE(tolv::test::copy_media(root_));
        // This is only a path; the folder is not created here.
        out_ = tmp_.filePath(QStringLiteral("out"));
        server_ = std::make_unique<MediaServer>(root_);
    }
    QTemporaryDir tmp_;
    QString root_, out_;
    // Declared last and so destroyed first: the server is gone before tmp_ deletes the folder it
    // serves from.
    std::unique_ptr<MediaServer> server_;
};

}  // namespace

// ---- pure parts -------------------------------------------------------------

TEST(VideoEngine, FormatSelector) {
    struct Case {
        const char* quality;
        bool ffmpeg;
        const char* expected;
    };
    // The quality is trimmed and its case ignored, so " 1080p " and "720P" both count. A height
    // needs digits followed by "p"; "hd", "p" and "72x0p" fall back to the choice without a cap.
    // Without FFmpeg no "video+audio" pair is offered, since joining the two streams needs it. The
    // capped choices end in uncapped ones, so a video that has nothing under the limit still gives
    // a file.
    const Case cases[] = {
        {"720P", true, "bestvideo[height<=720]+bestaudio/best[height<=720]/bestvideo+bestaudio/best"},
        {" 1080p ", true, "bestvideo[height<=1080]+bestaudio/best[height<=1080]/bestvideo+bestaudio/best"},
        {"720p", false, "best[height<=720]/best[height<=720]/best"},
        {"", true, "bestvideo+bestaudio/best"},
        {"best", false, "best"},
        {"hd", false, "best"},
        {"hd", true, "bestvideo+bestaudio/best"},
        {"p", true, "bestvideo+bestaudio/best"},
        {"72x0p", true, "bestvideo+bestaudio/best"},
        {"audio", true, "bestaudio/best"},
        {"Audio", false, "bestaudio/best"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(YtDlpEngine::format_selector(QString::fromLatin1(c.quality), c.ffmpeg),
                  QString::fromLatin1(c.expected))
            << c.quality << " ffmpeg=" << c.ffmpeg;
    }
}

TEST(VideoEngine, ImpersonationAntibotAndCleaning) {
    // An Edge agent contains "Chrome" and "Safari" too. "Edg/" therefore has to be looked for
    // before "Chrome", or this case would give "chrome".
    const QString edge = QStringLiteral("Mozilla/5.0 ... Chrome/124.0 Safari/537.36 Edg/124.0");
    const QString firefox = QStringLiteral("Mozilla/5.0 (X11; Linux x86_64; rv:125.0) Gecko/20100101 Firefox/125.0");
    struct Case {
        QString url, ua;
        std::optional<QString> target;
    };
    const std::vector<Case> cases = {
        {QStringLiteral("https://media.test/v/1"), QString::fromLatin1(CHROME_UA), QStringLiteral("chrome")},
        {QStringLiteral("https://media.test/v/1"), edge, QStringLiteral("edge")},
        {QStringLiteral("https://media.test/v/1"), firefox, QStringLiteral("firefox")},
        {QStringLiteral("https://media.test/v/1"), QStringLiteral("curl/8.0"), std::nullopt},
        {QStringLiteral("https://media.test/v/1"), QString(), std::nullopt},
        {QStringLiteral("https://www.YouTube.com/watch?v=x"), QString::fromLatin1(CHROME_UA), std::nullopt},
        {QStringLiteral("https://youtu.be/x"), QString::fromLatin1(CHROME_UA), std::nullopt},
        {QStringLiteral("https://r1.googlevideo.com/videoplayback"), QString::fromLatin1(CHROME_UA), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(YtDlpEngine::_impersonate_for(c.url, c.ua), c.target) << c.url.toStdString();

    // These messages are treated as a site turning the program away. The match is by parts of the
    // text, so "403: Forbidden" counts with or without "HTTP Error" before it.
    for (const char* m : {"ERROR: No video formats found", "HTTP Error 403: Forbidden", "403: Forbidden",
                          "Cloudflare anti-bot challenge", "Sign in to confirm you're not a bot",
                          "[generic] x: Unable to download webpage: timed out"}) {
        EXPECT_TRUE(YtDlpEngine::_is_antibot(QString::fromLatin1(m))) << m;
    }
    // An unsupported address and a missing page have a plain cause of their own. If they counted
    // as well, the general hint would hide that cause from the user.
    EXPECT_FALSE(YtDlpEngine::_is_antibot(QStringLiteral("Unsupported URL: http://x/")));
    EXPECT_FALSE(YtDlpEngine::_is_antibot(QStringLiteral("HTTP Error 404: Not Found")));

    // Just the escape byte is taken out, together with the white space at both ends. The printable
    // rest of a colour code, such as "[0;31m", stays in the text.
    EXPECT_EQ(YtDlpEngine::_clean(QStringLiteral("  \x1b[0;31mERROR:\x1b[0m boom \n")),
              QStringLiteral("[0;31mERROR:[0m boom"));
    // The limit is 200 characters: 300 are cut to 200 plus an ellipsis, which makes 201, while a
    // text of exactly 200 stays as it is.
    const QString long_msg = QString(300, QLatin1Char('x'));
    EXPECT_EQ(YtDlpEngine::_clean(long_msg), QString(200, QLatin1Char('x')) + QStringLiteral("\u2026"));
    EXPECT_EQ(YtDlpEngine::_clean(QString(200, QLatin1Char('y'))), QString(200, QLatin1Char('y')));
}

TEST(VideoEngine, PlanForYoutubeAndOtherSites) {
    QTemporaryDir tmp;
    const QVariantList cookies{QVariantMap{{QStringLiteral("domain"), QStringLiteral(".media.test")},
                                           {QStringLiteral("name"), QStringLiteral("sid")},
                                           {QStringLiteral("value"), QStringLiteral("1")}}};
    // The two spellings of the cookie header are separate keys, as QVariantMap is case-sensitive.
    // It is also sorted, and capitals come first, so "Cookie" with a=1 is met before "cookie" with
    // b=2.
    QVariantMap headers{{QStringLiteral("User-Agent"), QString::fromLatin1(CHROME_UA)},
                        {QStringLiteral("Cookie"), QStringLiteral("a=1")},
                        {QStringLiteral("cookie"), QStringLiteral("b=2")},
                        {QStringLiteral("Referer"), QStringLiteral("https://media.test/page")},
                        {QStringLiteral("X-Empty"), QString()}};
    const QVariantMap opts{{QStringLiteral("headers"), headers}, {QStringLiteral("cookies"), cookies}};

    {  // YouTube: player clients, no cookies of either kind, no impersonation.
        Job j = video_job(QStringLiteral("https://www.youtube.com/watch?v=abc"), tmp.path(), opts);
        // After the job and the launch parameters come the FFmpeg folder, the path of aria2c and
        // whether impersonation is supported. Passing them in makes the plan independent of what
        // this machine has installed.
        auto plan = YtDlpEngine::_plan(j, LaunchParams{.cookies_from_browser = QStringLiteral("chrome")},
                                       QStringLiteral("/usr/bin"), std::nullopt, true);
        EXPECT_EQ(plan.opts["extractor_args"].dump(),
                  R"({"youtube":{"player_client":["default","tv_embedded","android"]}})");
        EXPECT_FALSE(plan.opts.contains("cookiefile"));
        EXPECT_FALSE(plan.opts.contains("cookiesfrombrowser"));
        EXPECT_FALSE(plan.opts.contains("impersonate"));
        EXPECT_FALSE(plan.cookiefile.path().has_value());
        // The cookie folder may not exist yet, which is fine as well. What must not happen is that
        // planning a YouTube job leaves a file in it.
        EXPECT_FALSE(QDir(cookies_dir()).exists() && !files_in(cookies_dir()).isEmpty());
    }
    {  // Elsewhere: forwarded cookies in a temporary file, impersonation when supported.
        Job j = video_job(QStringLiteral("https://media.test/v/1"), tmp.path(), opts);
        // The name holds two characters that need care, "%" and ":". The expected template below
        // shows what happens to each of them.
        j.filename = QStringLiteral("100% real: clip.mp4");
        auto plan = YtDlpEngine::_plan(j, {}, QStringLiteral("/opt/ff"), std::nullopt, true);
        EXPECT_EQ(str(plan.opts, "impersonate"), QStringLiteral("chrome"));
        // The path is an optional that the next lines dereference, so the test has to stop here if
        // it is empty.
        ASSERT_TRUE(plan.cookiefile.path().has_value());
        EXPECT_EQ(str(plan.opts, "cookiefile"), *plan.cookiefile.path());
        EXPECT_EQ(QFileInfo(*plan.cookiefile.path()).absolutePath(), QDir(cookies_dir()).absolutePath());
        EXPECT_FALSE(plan.opts.contains("extractor_args"));
        // No cookie header, no empty header, the rest kept.
        EXPECT_EQ(plan.opts["http_headers"].size(), 2u);
        // Of the five headers, User-Agent and Referer are left. Both cookie spellings go, because
        // cookies travel in the cookie file, and X-Empty has no value to send.
        EXPECT_EQ(str(plan.opts["http_headers"], "Referer"), QStringLiteral("https://media.test/page"));
        // "%" in the name is taken literally by yt-dlp; forbidden characters are replaced.
        EXPECT_EQ(plan.outtmpl, QDir::cleanPath(tmp.path()) + QStringLiteral("/100%% real_ clip.mp4"));
        EXPECT_EQ(str(plan.opts, "format"), QStringLiteral("bestvideo+bestaudio/best"));
        EXPECT_EQ(str(plan.opts, "merge_output_format"), QStringLiteral("mp4"));
        // The faststart flag makes FFmpeg put the index at the front of the MP4 file, so a player
        // can begin before it has the whole file.
        EXPECT_EQ(plan.opts["postprocessor_args"].dump(), R"({"merger":["-movflags","+faststart"]})");
        EXPECT_EQ(str(plan.opts, "ffmpeg_location"), QStringLiteral("/opt/ff"));
        // With false, a missing fragment ends the run with an error instead of giving a video with
        // a hole in it. FailuresGiveTheirMessages checks this with a deleted segment.
        EXPECT_FALSE(plan.opts["skip_unavailable_fragments"].get<bool>());
        const QString cookie_path = *plan.cookiefile.path();
        EXPECT_TRUE(QFileInfo::exists(cookie_path));
        // The plan owns the file with the cookies, and it stays on disk until it is removed.
        // yt-dlp reads it by path, so that must not happen before the run is over.
        plan.cookiefile.remove();
        EXPECT_FALSE(QFileInfo::exists(cookie_path));
    }
    {  // Unsupported impersonation is left out; audio without FFmpeg: no conversion, no merge.
        QVariantMap o = opts;
        o[QStringLiteral("quality")] = QStringLiteral("audio");
        // Without the cookie list, the cookie headers are the only source left, so the file read
        // below shows how a header is turned into cookies.
        o.remove(QStringLiteral("cookies"));
        Job j = video_job(QStringLiteral("https://media.test/v/1"), tmp.path(), o);
        auto plan = YtDlpEngine::_plan(j, LaunchParams{.speed_limit_bps = 50000}, std::nullopt,
                                       QStringLiteral("/usr/bin/aria2c"), false);
        EXPECT_FALSE(plan.opts.contains("impersonate"));
        EXPECT_FALSE(plan.opts.contains("postprocessors"));
        EXPECT_FALSE(plan.opts.contains("merge_output_format"));
        EXPECT_FALSE(plan.opts.contains("ffmpeg_location"));
        EXPECT_EQ(str(plan.opts, "format"), QStringLiteral("bestaudio/best"));
        EXPECT_EQ(plan.opts["ratelimit"].get<long long>(), 50000);
        EXPECT_EQ(plan.outtmpl, QDir::cleanPath(tmp.path()) + QStringLiteral("/%(title)s.%(ext)s"));
        // aria2c was given by its full path, but the option carries just the name of the program.
        EXPECT_EQ(str(plan.opts, "external_downloader"), QStringLiteral("aria2c"));
        // The cookie header "Cookie" wins over "cookie".
        ASSERT_TRUE(plan.cookiefile.path().has_value());
        QFile f(*plan.cookiefile.path());
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(f.readAll());
        // Fields in the cookie file are separated by tabs, with the name and the value at the end
        // of the line. The cookie a=1 therefore shows up as a tab, "a", a tab and "1".
        EXPECT_TRUE(text.contains(QStringLiteral("\ta\t1")));
        EXPECT_FALSE(text.contains(QStringLiteral("\tb\t2")));
    }
    {  // Audio with FFmpeg converts to mp3 at 192 kbit/s.
        Job j = video_job(QStringLiteral("https://media.test/v/1"), tmp.path(),
                          {{QStringLiteral("quality"), QStringLiteral("audio")}});
        auto plan = YtDlpEngine::_plan(j, {}, QStringLiteral("/usr/bin"), std::nullopt, false);
        EXPECT_EQ(plan.opts["postprocessors"].dump(),
                  R"([{"key":"FFmpegExtractAudio","preferredcodec":"mp3","preferredquality":"192"}])");
        // With audio there is a single stream, so there is nothing to merge and no container to
        // choose.
        EXPECT_FALSE(plan.opts.contains("merge_output_format"));
    }
}

TEST(VideoEngine, OptionMapBecomesCommandLine) {
    // The map keeps the order in which keys are added, and the arguments come out in that order. A
    // plain nlohmann::json would sort the keys, and the list below would not match.
    nlohmann::ordered_json o;
    o["format"] = "bestaudio/best";
    o["outtmpl"] = "/d/%(title)s.%(ext)s";
    o["continuedl"] = true;
    o["quiet"] = true;
    // This adds no argument: in the expected list "--quiet" is followed directly by "--retries".
    o["noprogress"] = true;
    o["retries"] = 5;
    // A false value is not just left out here: it becomes the opposite flag,
    // "--abort-on-unavailable-fragments".
    o["skip_unavailable_fragments"] = false;
    // One entry becomes five arguments, and the quality gets its unit on the way: "192" turns into
    // "192K".
    o["postprocessors"] = nlohmann::ordered_json::array(
        {{{"key", "FFmpegExtractAudio"}, {"preferredcodec", "mp3"}, {"preferredquality", "192"}}});
    // The program's name gets its capital, "Merger", and the list is joined with spaces into one
    // argument.
    o["postprocessor_args"] = {{"merger", {"-movflags", "+faststart"}}};
    o["http_headers"] = {{"Referer", "https://x.test/a b"}};
    o["extractor_args"] = {{"youtube", {{"player_client", {"default", "tv_embedded", "android"}}}}};
    // The array has four places, and the null ones are dropped, which leaves just "firefox".
    o["cookiesfrombrowser"] = nlohmann::ordered_json::array({"firefox", nullptr, nullptr, nullptr});
    o["external_downloader_args"] = {{"aria2c", {"-x", "16", "-k", "1M"}}};
    o["ratelimit"] = 204800;
    // The list starts with two fixed arguments that come from no key. "--ignore-config" keeps a
    // user's own yt-dlp settings from changing the run, and "--no-colors" keeps colour codes out
    // of the text that is parsed.
    const QStringList expected{"--ignore-config",
                               "--no-colors",
                               "-f",
                               "bestaudio/best",
                               "-o",
                               "/d/%(title)s.%(ext)s",
                               "--continue",
                               "--quiet",
                               "--retries",
                               "5",
                               "--abort-on-unavailable-fragments",
                               "--extract-audio",
                               "--audio-format",
                               "mp3",
                               "--audio-quality",
                               "192K",
                               "--postprocessor-args",
                               "Merger:-movflags +faststart",
                               "--add-headers",
                               "Referer:https://x.test/a b",
                               "--extractor-args",
                               "youtube:player_client=default,tv_embedded,android",
                               "--cookies-from-browser",
                               "firefox",
                               "--downloader-args",
                               "aria2c:-x 16 -k 1M",
                               "--limit-rate",
                               "204800"};
    EXPECT_EQ(ytdlp_args(o), expected);

    // The real yt-dlp accepts every flag we produce (an unknown flag or value ends it with exit 2).
    if (ytdlp_available()) {
        // These keys are not in the list above. They are added so that their flags, too, are put
        // before the real program.
        o["progress_hooks"] = true;
        o["merge_output_format"] = "mp4";
        o["ffmpeg_location"] = "/usr/bin";
        o["external_downloader"] = "aria2c";
        o["noplaylist"] = true;
        o["no_warnings"] = true;
        o["fragment_retries"] = 5;
        QStringList args = ytdlp_args(o);
        // With this flag yt-dlp prints its version and ends, so no address and no network are
        // needed. It goes last, so the flags before it are parsed first.
        args << QStringLiteral("--version");
        QByteArray out;
        const YtDlpExit r = run_ytdlp(
            ytdlp_command(), args, [&](const QByteArray& l) { out += l; }, nullptr, 30000);
        EXPECT_EQ(r.exit_code, 0) << r.stderr_text.toStdString();
        EXPECT_FALSE(out.trimmed().isEmpty());
    }

    // A key without a known flag throws. Dropping it silently would let a new option in the plan
    // go without effect.
    nlohmann::ordered_json bad;
    bad["no_such_option"] = 1;
    EXPECT_THROW(ytdlp_args(bad), TolvError);
}

TEST(VideoEngine, ErrorLinesAndFinalPath) {
    // The line that starts with "ERROR: " is taken and that prefix removed; warnings and empty
    // lines before it do not count.
    EXPECT_EQ(ytdlp_error_message("WARNING: x\n\nERROR: Unsupported URL: http://h/a\n"),
              QStringLiteral("Unsupported URL: http://h/a"));
    // Without such a line the last line is kept whole, here the complaint that follows the usage
    // text. The traceback below is handled in the same way.
    EXPECT_EQ(ytdlp_error_message("Usage: yt-dlp [OPTIONS] URL\n\nyt-dlp: error: no such option: --impersonate\n"),
              QStringLiteral("yt-dlp: error: no such option: --impersonate"));
    EXPECT_EQ(
        ytdlp_error_message("Traceback (most recent call last):\n  File \"x\", line 1\nFileNotFoundError: no db\n"),
        QStringLiteral("FileNotFoundError: no db"));
    struct Escaped {
        QByteArray err;
        std::optional<std::pair<QString, QString>> expected;  // kind, message
    };
    // The kind is the last part of the exception's name, so http.cookiejar.LoadError gives
    // LoadError. The message is what follows the colon, without the line ending, and is empty for
    // a bare KeyboardInterrupt. The first case also has a source line that names the exception,
    // which must not be taken for the result.
    const Escaped escaped[] = {
        {"Traceback (most recent call last):\n  File \"x\", line 1\n    raise FileNotFoundError(f'no db')\n"
         "FileNotFoundError: could not find firefox cookies database in /h/.mozilla/firefox\n",
         std::pair{QStringLiteral("FileNotFoundError"),
                   QStringLiteral("could not find firefox cookies database in /h/.mozilla/firefox")}},
        {"Traceback (most recent call last):\n  File \"x\"\nhttp.cookiejar.LoadError: bad line: 'x'\r\n",
         std::pair{QStringLiteral("LoadError"), QStringLiteral("bad line: 'x'")}},
        {"Traceback (most recent call last):\n  File \"x\"\nKeyboardInterrupt\n",
         std::pair{QStringLiteral("KeyboardInterrupt"), QString()}},
        // yt-dlp's own report, even with a traceback printed before it (--verbose), is a download error.
        {"Traceback (most recent call last):\n  File \"x\"\nERROR: Unsupported URL: http://h/a\n", std::nullopt},
        {"ERROR: [generic] None: Unable to download webpage: HTTP Error 403: Forbidden\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : escaped) {
        SCOPED_TRACE(c.err.toStdString());
        const auto got = ytdlp_escaped_failure(c.err);
        // Both optionals are used below, so a difference in presence has to end the test first.
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            EXPECT_EQ(got->kind, c.expected->first);
            EXPECT_EQ(got->message, c.expected->second);
        }
    }
    // NaN and Infinity are not valid JSON, but Python's json module writes them. A strict parser
    // would reject the record, and the progress in it would be lost.
    EXPECT_TRUE(parse_progress_record(R"({"status": "downloading", "speed": NaN, "eta": Infinity})").is_object());

    QTemporaryDir tmp;
    const QString printed = tmp.filePath(QStringLiteral("a.mp4"));
    // A path that yt-dlp printed is used ahead of the template, although no such file exists here.
    // The line "x" before it is passed over.
    EXPECT_EQ(YtDlpEngine::_resolve_final_path({QStringLiteral("x"), printed}, QStringLiteral("ignored")), printed);
    // With nothing printed and fields still in the template, the name cannot be worked out, so the
    // answer is no path rather than a wrong one.
    EXPECT_FALSE(YtDlpEngine::_resolve_final_path({}, tmp.path() + QStringLiteral("/%(title)s.%(ext)s")).has_value());
    QFile f(tmp.filePath(QStringLiteral("50% clip.mkv")));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    // "50%% clip.mp4" stands for the name "50% clip.mp4", which does not exist. The file with the
    // same base name and another suffix is found instead, as happens when the container differs
    // from the one asked for.
    EXPECT_EQ(YtDlpEngine::_resolve_final_path({}, tmp.path() + QStringLiteral("/50%% clip.mp4")),
              tmp.filePath(QStringLiteral("50% clip.mkv")));
    // If there is no file of that base name either, the literal name is returned. The caller
    // cannot take a result as proof that the file exists.
    EXPECT_EQ(YtDlpEngine::_resolve_final_path({}, tmp.path() + QStringLiteral("/none.mp4")),
              tmp.filePath(QStringLiteral("none.mp4")));
    EXPECT_EQ(YtDlpEngine::_resolve_final_path(
                  {}, tmp.path() + QLatin1Char('/') + escape_template(QStringLiteral("$HOME %(x)s.mp4"))),
              tmp.filePath(QStringLiteral("$HOME %(x)s.mp4")));

    // Literal text in a template: round trip, and no fields of its own.
    for (const char* text : {"plain", "100% $HOME ${PATH} $$ %(title)s %%", "%(tolv_literal|$)s", "$", "%"}) {
        // Three rules hold for each text: unescaping gives it back unchanged, it is not seen as
        // having fields, and no "$" is followed by a word character or "{", which is the form an
        // environment variable is expanded from.
        const QString t = QString::fromLatin1(text);
        EXPECT_EQ(unescape_template(escape_template(t)), t) << text;
        EXPECT_FALSE(template_has_fields(escape_template(t))) << text;
        EXPECT_FALSE(escape_template(t).contains(QRegularExpression(QStringLiteral(R"(\$[\w{])")))) << text;
    }
    // Escaped text may stand in front of real fields, and those still have to be recognised.
    EXPECT_TRUE(template_has_fields(escape_template(QStringLiteral("50% $X")) + QStringLiteral("%(title)s.%(ext)s")));
}

TEST(VideoEngine, ProgressFromBytesOrFragments) {
    // The engine is not started; the records are handed to it directly. The same object takes all
    // three, because the last one depends on what the second left behind.
    YtDlpEngine e(video_job(QStringLiteral("http://127.0.0.1/x.m3u8"), QStringLiteral("/tmp")));
    auto p = e._on_downloading(nlohmann::json::parse(
        R"({"downloaded_bytes": 500, "total_bytes_estimate": 2000.0, "speed": 1234.9, "eta": 3, "filename": "/o/a: b.mp4"})"));
    // Without an exact total the estimate is used: 500 of 2000 bytes is 25 %. The speed is cut to
    // a whole number, so 1234.9 becomes 1234.
    EXPECT_DOUBLE_EQ(p.progress.value_or(-1), 25.0);
    EXPECT_EQ(p.speed_bps, 1234);
    EXPECT_EQ(p.total_bytes, 2000);
    // The record names the stream being written (for a merge an intermediate): never the job's name.
    EXPECT_FALSE(p.filename.has_value());
    p = e._on_downloading(
        nlohmann::json::parse(R"({"downloaded_bytes": 900, "fragment_index": 3, "fragment_count": 4, "speed": null})"));
    // There is no total here, so the fragments decide: 3 of 4 is 75 %. A null speed reads as 0 and
    // does not raise an error.
    EXPECT_DOUBLE_EQ(p.progress.value_or(-1), 75.0);
    EXPECT_EQ(p.speed_bps, 0);
    EXPECT_FALSE(p.filename.has_value());
    p = e._on_downloading(nlohmann::json::parse(R"({"downloaded_bytes": 950})"));
    EXPECT_DOUBLE_EQ(p.progress.value_or(-1), 75.0);  // nothing to go by: the last value stays
    EXPECT_EQ(p.downloaded_bytes, 950);
}

// ---- with the real yt-dlp and ffmpeg ------------------------------------------

TEST_F(VideoEngineReal, DirectFileAndWebPage) {
    struct Case {
        const char* path;
        const char* name;
        const char* job_name = nullptr;  // the job's own file name
    };
    // A name is taken literally: no variable in it is expanded (or could lead into another folder).
    for (const Case& c : {Case{"direct.mp4", "direct.mp4"}, Case{"page.html", nullptr},
                          Case{"direct.mp4", "Cost $HOME ${PATH} $$USER 100% \u00e9t\u00e9.mp4",
                               "Cost $HOME ${PATH} $$USER 100% \u00e9t\u00e9.mp4"}}) {
        SCOPED_TRACE(c.job_name ? c.job_name : c.path);
        // Two cases load the same path. The suffix gives the second a folder of its own, so the
        // exact list of files below is not disturbed by the first.
        const QString dir = out_ + QLatin1Char('/') + QString::fromLatin1(c.path) + (c.job_name ? "-named" : "");
        Job j = video_job(server_->url(QString::fromLatin1(c.path)), dir);
        if (c.job_name) j.filename = QString::fromUtf8(c.job_name);
        YtDlpEngine engine(j);
        Events ev;
        run_to_end(engine, ev);
        ASSERT_TRUE(ev.error.isEmpty()) << ev.error.toStdString();
        // finals has to be 1 before anything else is read: a second closing report would make done
        // and error unclear.
        ASSERT_EQ(ev.finals, 1);
        ASSERT_FALSE(ev.done.isEmpty());
        EXPECT_TRUE(QFileInfo(ev.done).isFile());
        // If "${PATH}" or "$HOME" in the name were expanded, the slashes in their values would
        // move the file out of this folder.
        EXPECT_EQ(QFileInfo(ev.done).absolutePath(), QDir(dir).absolutePath());
        // The page case gives no name, so there it is only required that the file exists in the
        // right place.
        if (c.name) {
            EXPECT_EQ(QFileInfo(ev.done).fileName(), QString::fromUtf8(c.name));
        }
        EXPECT_NEAR(duration_of(ev.done), 2.0, 0.3);
        const ProgressEvent last = ev.progress.last();
        EXPECT_EQ(last.filename.value_or(QString()), QFileInfo(ev.done).fileName());
        EXPECT_EQ(last.category.value_or(QString()), Category::VIDEO);
        EXPECT_GE(ev.downloading_reports(), 1);
        // No partial files left; the finish record stays until the manager has stored the job.
        const QString name = QFileInfo(ev.done).fileName();
        // files_in sorts by name, so the video comes before the record whose name extends it.
        EXPECT_EQ(files_in(dir), (QStringList{name, name + ".part.meta"}));
        EXPECT_TRUE(test::left_finish_record(ev.done, 7, QFileInfo(ev.done).size()));
    }
}

// A checksum given with a video job is checked on the finished file: a match ends done, and a
// mismatch (or a checksum that is none) fails the job with the file back under its partial name.
TEST_F(VideoEngineReal, AGivenChecksumIsCheckedOnTheFinishedFile) {
    QFile src(root_ + QStringLiteral("/direct.mp4"));
    ASSERT_TRUE(src.open(QIODevice::ReadOnly));
    // The digest is taken from the file the server hands out, so it matches only if the download
    // arrives unchanged.
    const QString right = QString::fromLatin1(QCryptographicHash::hash(src.readAll(), QCryptographicHash::Sha256).toHex());
    // A well-formed digest of 64 hex digits, given without a prefix. The error text expected below
    // calls it sha256, so a bare digest of this length is read as SHA-256.
    const QString wrong = QString(64, QLatin1Char('0'));
    struct Case {
        QString checksum;
        QString error;  // empty: ends done
    };
    // The first case is in capitals and has to match all the same. The last is too short for the
    // kind it names and gives its own message, not the one for a mismatch.
    const Case cases[] = {
        {QStringLiteral("sha256:") + right.toUpper(), QString()},
        {wrong, QStringLiteral("The downloaded file does not match its checksum (expected sha256:%1, got sha256:%2).").arg(wrong, right)},
        {QStringLiteral("sha256:abc"), QStringLiteral("The checksum \"sha256:abc\" is not a SHA-256, SHA-1 or MD5 digest.")},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.checksum.toStdString());
        const QString dir = out_ + QStringLiteral("/sum%1").arg(n++);
        YtDlpEngine engine(video_job(server_->url(QStringLiteral("direct.mp4")), dir, {{"checksum", c.checksum}}));
        Events ev;
        run_to_end(engine, ev);
        ASSERT_EQ(ev.finals, 1);
        if (c.error.isEmpty()) {
            EXPECT_TRUE(ev.error.isEmpty()) << ev.error.toStdString();
            EXPECT_EQ(QFileInfo(ev.done).fileName(), QStringLiteral("direct.mp4"));
            // The checking is reported in between, so it is enough that one of the events has the
            // flag.
            bool verifying = false;
            for (const ProgressEvent& p : ev.progress) verifying = verifying || p.verifying;
            EXPECT_TRUE(verifying);
        } else {
            EXPECT_TRUE(ev.done.isEmpty());
            EXPECT_EQ(ev.error, c.error);
            EXPECT_FALSE(QFileInfo::exists(dir + QStringLiteral("/direct.mp4")));
            EXPECT_TRUE(QFileInfo(dir + QStringLiteral("/direct.mp4.part")).isFile());
        }
    }
}

TEST_F(VideoEngineReal, DashPairIsMergedAndHeightCapApplies) {
    struct Case {
        const char* quality;
        int height;
        const char* job_name;  // none: yt-dlp names the file after the title
        const char* name;
    };
    // The first case has its own file name and no useful cap; the second is capped at 720 and
    // named by yt-dlp after the manifest. Between them they cover both sources of the name.
    for (const Case& c : {Case{"best", 1080, "clip.mp4", "clip.mp4"}, Case{"720p", 720, nullptr, "manifest.mp4"}}) {
        SCOPED_TRACE(c.quality);
        const QString dir = out_ + QLatin1Char('/') + QString::fromLatin1(c.quality);
        Job j = video_job(server_->url(QStringLiteral("dash/manifest.mpd")), dir,
                          {{QStringLiteral("quality"), QString::fromLatin1(c.quality)}});
        if (c.job_name) j.filename = QString::fromLatin1(c.job_name);
        YtDlpEngine engine(j);
        Events ev;
        run_to_end(engine, ev);
        ASSERT_TRUE(ev.error.isEmpty()) << ev.error.toStdString();
        ASSERT_EQ(QFileInfo(ev.done).fileName(), QString::fromLatin1(c.name));
        // The merged file's name is known from the start, and no stream's name ever stands in.
        QStringList names;
        for (const auto& p : ev.progress)
            if (p.filename) names << *p.filename;
        ASSERT_FALSE(names.isEmpty());
        // The right side repeats the expected name as often as names were reported, so one event
        // with another name is enough to fail.
        EXPECT_EQ(names, QStringList(names.size(), QString::fromLatin1(c.name)));
        EXPECT_EQ(ev.progress.first().filename.value_or(QString()), QString::fromLatin1(c.name));
        int height = 0;
        // Finding both kinds in the result shows that the two separate downloads were joined. The
        // height then tells which video stream was chosen.
        EXPECT_EQ(stream_kinds(ev.done, &height), (QStringList{QStringLiteral("audio"), QStringLiteral("video")}));
        EXPECT_EQ(height, c.height);
        EXPECT_NEAR(duration_of(ev.done), 3.0, 0.4);
        // The first stream's end already reports merging.
        int merging = 0;
        // The flag counts as 0 or 1, so this is the number of merging reports. How many there are
        // is left open; one is enough.
        for (const auto& p : ev.progress) merging += p.merging;
        EXPECT_GE(merging, 1);
        EXPECT_EQ(files_in(dir), (QStringList{QString::fromLatin1(c.name), QString::fromLatin1(c.name) + ".part.meta"}));
        EXPECT_TRUE(test::left_finish_record(ev.done, 7, QFileInfo(ev.done).size()));
    }
}

TEST_F(VideoEngineReal, AudioQualityGivesMp3) {
    YtDlpEngine engine(video_job(server_->url(QStringLiteral("direct.mp4")), out_,
                                 {{QStringLiteral("quality"), QStringLiteral("audio")}}));
    Events ev;
    run_to_end(engine, ev);
    ASSERT_TRUE(ev.error.isEmpty()) << ev.error.toStdString();
    EXPECT_EQ(QFileInfo(ev.done).suffix(), QStringLiteral("mp3"));
    // The source is the same direct.mp4 that the other tests save as a video, so a single audio
    // stream shows that it was converted and not just renamed.
    EXPECT_EQ(stream_kinds(ev.done), QStringList{QStringLiteral("audio")});
    EXPECT_EQ(ev.progress.last().category.value_or(QString()), Category::AUDIO);
}

TEST_F(VideoEngineReal, HlsProgressFollowsFragments) {
    YtDlpEngine engine(video_job(server_->url(QStringLiteral("hls/index.m3u8")), out_));
    Events ev;
    run_to_end(engine, ev);
    ASSERT_TRUE(ev.error.isEmpty()) << ev.error.toStdString();
    EXPECT_NEAR(duration_of(ev.done), 10.0, 0.5);
    QList<double> values;
    for (const auto& p : ev.progress) {
        // Merging reports are left out, because they say nothing about how many fragments have
        // arrived.
        if (p.progress && !p.merging) values << *p.progress;
    }
    ASSERT_GE(values.size(), 3);
    // The size of a fragmented stream is an estimate during the download, so the values are held
    // to loose bounds and not to an exact 100 at the end. An early value below 50 and a late one
    // above 80 show that the progress follows the run.
    EXPECT_LT(values.first(), 50.0);
    EXPECT_GT(values.last(), 80.0);
    for (double v : values) EXPECT_LE(v, 130.0);
    // The names run from seg00 to seg09, padded to two digits. One request each means that nothing
    // was skipped and nothing fetched twice.
    for (int seg = 0; seg < 10; ++seg)
        EXPECT_EQ(server_->gets(QStringLiteral("/hls/seg%1.ts").arg(seg, 2, 10, QLatin1Char('0')).toStdString()), 1);
}

TEST_F(VideoEngineReal, PauseKeepsPartialFilesAndRelaunchFetchesOnlyTheRest) {
    // The limit stretches the download, so that the pause falls into the middle of it.
    const LaunchParams slow{.speed_limit_bps = 120000};
    const QString url = server_->url(QStringLiteral("hls/index.m3u8"));
    {
        YtDlpEngine engine(video_job(url, out_), slow);
        Events ev;
        ev.attach(engine);
        engine.start();
        // One clock covers both waits below, so together they take no more than about 20 seconds
        // even if nothing arrives.
        QElapsedTimer t;
        t.start();
        while (ev.downloading_reports() < 3 && t.elapsed() < 20000) QThread::msleep(20);
        // Wait until at least two segments are complete.
        while (server_->gets("/hls/seg02.ts") == 0 && t.elapsed() < 20000) QThread::msleep(20);
        engine.pause();
        QElapsedTimer stop_clock;
        stop_clock.start();
        ASSERT_TRUE(engine.wait(10000));
        // The engine has to interrupt yt-dlp and wait for its end; four seconds is the most a user
        // should wait for that.
        EXPECT_LT(stop_clock.elapsed(), 4000);
        EXPECT_EQ(ev.paused, 1);
        EXPECT_EQ(ev.finals, 1);
        EXPECT_TRUE(ev.done.isEmpty());
        bool has_part = false;
        for (const QString& f : files_in(out_)) has_part = has_part || f.contains(QStringLiteral(".part"));
        EXPECT_TRUE(has_part) << files_in(out_).join(QLatin1Char(' ')).toStdString();
    }
    // How often each segment was asked for in the first run. A 0 marks one that is still to come,
    // which the second half needs to know.
    QList<int> first_run;
    for (int seg = 0; seg < 10; ++seg)
        first_run << server_->gets(QStringLiteral("/hls/seg%1.ts").arg(seg, 2, 10, QLatin1Char('0')).toStdString());
    // The test means something only if the pause fell between the two ends: at least one segment
    // requested and at least one not.
    ASSERT_LT(first_run.count(0), 10);
    ASSERT_GT(first_run.count(0), 0) << "the download ended before the pause";
    // From here on the counts belong to the second run alone.
    server_->clear_counts();
    // A new engine with the same address and folder finds the partial files by itself; nothing is
    // handed over from the first.
    YtDlpEngine again(video_job(url, out_));
    Events ev;
    run_to_end(again, ev);
    ASSERT_TRUE(ev.error.isEmpty()) << ev.error.toStdString();
    EXPECT_NEAR(duration_of(ev.done), 10.0, 0.5);
    int refetched = 0;
    for (int seg = 0; seg < 10; ++seg) {
        const int n = server_->gets(QStringLiteral("/hls/seg%1.ts").arg(seg, 2, 10, QLatin1Char('0')).toStdString());
        if (first_run[seg] == 0) {
            EXPECT_EQ(n, 1) << "segment " << seg;
        }
        // Counts the segments that both runs asked for.
        refetched += first_run[seg] > 0 && n > 0;
    }
    EXPECT_LE(refetched, 1);  // at most the segment that was cut off
}

TEST_F(VideoEngineReal, StopEndsTheRunQuicklyEvenWhileYtDlpIsSilent) {
    // A slow start: the first fragment takes a while, so yt-dlp prints nothing for a moment.
    YtDlpEngine engine(
        video_job(server_->url(QStringLiteral("hls/index.m3u8")), out_), LaunchParams{.speed_limit_bps = 20000});
    Events ev;
    ev.attach(engine);
    engine.start();
    // Gives the run time to start, so that the stop meets a running yt-dlp.
    QThread::msleep(900);
    QElapsedTimer t;
    t.start();
    engine.stop();
    ASSERT_TRUE(engine.wait(10000));
    EXPECT_LT(t.elapsed(), 4000);
    // A stop has its own signal. Together with finals it shows that the interrupted run was not
    // reported as an error or a pause as well.
    EXPECT_EQ(ev.stopped, 1);
    EXPECT_EQ(ev.finals, 1);
}

TEST_F(VideoEngineReal, FailuresGiveTheirMessages) {
    server_->forbid("/secret.mp4");
    // Segments are numbered from 0, so seg04 is the fifth one, and yt-dlp reports it as fragment
    // 5.
    QFile::remove(root_ + QStringLiteral("/hls/seg04.ts"));
    struct Case {
        const char* path;
        QString expected;          // exact, or a prefix ending in "*"
        const char* browser = "";  // the run's cookies_from_browser
    };
    const Case cases[] = {
        {"secret.mp4", YtDlpEngine::_ANTIBOT_HINT},
        {"nomedia.html", QStringLiteral("yt-dlp: Unsupported URL: ") + server_->url(QStringLiteral("nomedia.html"))},
        {"hls/index.m3u8", QStringLiteral("yt-dlp: fragment 5 not found*")},
        // A failure that is not one of yt-dlp's download errors (a Python exception: this test's
        // home has no Firefox profile to read cookies from).
        {"direct.mp4", YtDlpEngine::_ANTIBOT_HINT, "firefox"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // The hash turns the path and the browser into one folder name without slashes. The
        // browser is part of it because direct.mp4 could be used in more than one case.
        const QString dir =
            out_ + QLatin1Char('/') + QString::number(qHash(QString::fromLatin1(c.path) + QLatin1String(c.browser)));
        YtDlpEngine engine(video_job(server_->url(QString::fromLatin1(c.path)), dir),
                           LaunchParams{.cookies_from_browser = QString::fromLatin1(c.browser)});
        Events ev;
        run_to_end(engine, ev);
        EXPECT_TRUE(ev.done.isEmpty()) << ev.done.toStdString();
        EXPECT_EQ(ev.finals, 1);
        if (c.expected.endsWith(QLatin1Char('*'))) {
            // chopped(1) takes the star off, so the rest is compared as a prefix. What yt-dlp adds
            // after it may then vary.
            EXPECT_TRUE(ev.error.startsWith(c.expected.chopped(1))) << ev.error.toStdString();
        } else {
            EXPECT_EQ(ev.error, c.expected);
        }
    }
}

TEST_F(VideoEngineReal, MergeThatCannotRunIsNotCompleted) {
    // An "ffmpeg" that does not work, first on the search path.
    const QString fake = tmp_.filePath(QStringLiteral("fakebin"));
    QDir().mkpath(fake);
    // Both programs are found and can be started, but end with exit code 1. This differs from a
    // machine that has no FFmpeg at all.
    for (const char* name : {"ffmpeg", "ffprobe"}) {
        QFile f(fake + QLatin1Char('/') + QLatin1String(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("#!/bin/sh\nexit 1\n");
        f.close();
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    const QByteArray old_path = qgetenv("PATH");
    // The old path stays behind the new folder, because yt-dlp itself still has to be found.
    qputenv("PATH", QFile::encodeName(fake) + ":" + old_path);
    // Has to follow the change of PATH, so that FFmpeg is looked up again. The second call further
    // down does the same for the tests that come later.
    _reset_ffmpeg_for_tests();
    Job j = video_job(server_->url(QStringLiteral("dash/manifest.mpd")), out_);
    j.filename = QStringLiteral("clip.mp4");
    YtDlpEngine engine(j);
    Events ev;
    run_to_end(engine, ev);
    qputenv("PATH", old_path);
    _reset_ffmpeg_for_tests();
    EXPECT_TRUE(ev.done.isEmpty()) << ev.done.toStdString();
    EXPECT_EQ(ev.error, YtDlpEngine::FFMPEG_MESSAGE);
    // A run that could not be merged must not leave anything under the final name, where it would
    // pass for a finished video.
    EXPECT_FALSE(QFileInfo::exists(out_ + QStringLiteral("/clip.mp4")));
}

TEST_F(VideoEngineReal, CookiesReachTheSiteAndNeverOutliveTheRun) {
    // Forwarded cookies: written to a temporary file that is gone afterwards.
    {
        const QVariantList cookies{QVariantMap{{QStringLiteral("domain"), QStringLiteral("127.0.0.1")},
                                               {QStringLiteral("name"), QStringLiteral("sid")},
                                               {QStringLiteral("value"), QStringLiteral("fwd42")}}};
        YtDlpEngine engine(
            video_job(server_->url(QStringLiteral("direct.mp4")), out_, {{QStringLiteral("cookies"), cookies}}));
        Events ev;
        run_to_end(engine, ev);
        ASSERT_TRUE(ev.error.isEmpty()) << ev.error.toStdString();
        // What the server received counts here, so the cookie has gone all the way through the
        // temporary file and yt-dlp.
        EXPECT_NE(server_->last_header("/direct.mp4", "cookie").find("sid=fwd42"), std::string::npos);
        EXPECT_TRUE(files_in(cookies_dir()).isEmpty()) << files_in(cookies_dir()).join(' ').toStdString();
    }
    // The user's own cookie file: yt-dlp sees a private copy; the file itself stays as it was.
    const QString user_file = tmp_.filePath(QStringLiteral("cookies.txt"));
    // The Netscape format separates its fields with tabs. The 0 in the expiry field makes this a
    // session cookie.
    const QByteArray content = "# Netscape HTTP Cookie File\n127.0.0.1\tFALSE\t/\tFALSE\t0\tuser\tmine7\n";
    {
        QFile f(user_file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
    // A failing run must clean up too.
    for (const char* path : {"direct.mp4", "nomedia.html"}) {
        SCOPED_TRACE(path);
        YtDlpEngine engine(video_job(server_->url(QString::fromLatin1(path)), out_ + QStringLiteral("/u")),
                           LaunchParams{.cookies_file = user_file});
        Events ev;
        run_to_end(engine, ev);
        // The cookie is looked for in the failing run too. It shows that yt-dlp got as far as the
        // request, so there was a copy to clean up.
        EXPECT_NE(server_->last_header("/" + std::string(path), "cookie").find("user=mine7"), std::string::npos);
        EXPECT_TRUE(files_in(cookies_dir()).isEmpty());
    }
    QFile f(user_file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // yt-dlp saves its cookies back to the file it was given. Equal bytes show that this did not
    // happen to the user's own file.
    EXPECT_EQ(f.readAll(), content);
}

TEST(VideoEngineLocate, MissingYtDlpNamesIt) {
    const QByteArray old_path = qgetenv("PATH");
    QTemporaryDir empty;
    // An empty folder is the whole search path, so no program can be found by name. The first
    // check below also shows that the answer follows the current PATH.
    qputenv("PATH", QFile::encodeName(empty.path()));
    EXPECT_FALSE(ytdlp_available());
    YtDlpEngine engine(video_job(QStringLiteral("http://127.0.0.1:9/x.m3u8"), empty.path()));
    Events ev;
    run_to_end(engine, ev);
    // Restored before the checks, so that a failing one cannot leave the other tests without a
    // search path.
    qputenv("PATH", old_path);
    EXPECT_EQ(ev.finals, 1);
    EXPECT_TRUE(ev.error.startsWith(QStringLiteral("RuntimeError: yt-dlp is not installed"))) << ev.error.toStdString();
}

TEST(VideoEngineLocate, ReplaceableCopyWinsWhenComplete) {
    const QString system_copy = QStringLiteral("/usr/lib/python3/dist-packages/yt_dlp");
    if (!QFileInfo(system_copy).isDir()) GTEST_SKIP() << "no yt_dlp package to copy";
    const QString dir = ytdlp_dir();
    // The test needs an empty start: a copy left over from an earlier run would count as complete.
    QDir(dir).removeRecursively();
    QDir().mkpath(dir + QStringLiteral("/yt_dlp"));
    {  // Incomplete: only the version file.
        QFile v(dir + QStringLiteral("/yt_dlp/version.py"));
        ASSERT_TRUE(v.open(QIODevice::WriteOnly));
        v.write("__version__ = '2099.01.01'\n");
    }
    EXPECT_FALSE(is_complete_ytdlp_copy(dir));
    // An empty python_path means that the copy is not used. A half-finished copy must not take the
    // place of a working yt-dlp.
    EXPECT_TRUE(ytdlp_command().python_path.isEmpty());

    QDir(dir).removeRecursively();
    QDir().mkpath(dir);
    QProcess cp;
    cp.start(QStringLiteral("cp"), {QStringLiteral("-a"), system_copy, dir + QStringLiteral("/yt_dlp")});
    ASSERT_TRUE(cp.waitForFinished(30000));
    ASSERT_EQ(cp.exitCode(), 0);
    QFile v(dir + QStringLiteral("/yt_dlp/version.py"));
    ASSERT_TRUE(v.open(QIODevice::ReadOnly));
    QByteArray text = v.readAll();
    v.close();
    // The real version text is replaced by one that no installed yt-dlp has, so the output below
    // can come only from this copy. If the text were not found, the version check after it would
    // fail.
    text.replace(QByteArray("__version__ = '") + ytdlp_copy_version(dir).toUtf8() + "'", "__version__ = '2099.01.01'");
    ASSERT_TRUE(v.open(QIODevice::WriteOnly | QIODevice::Truncate));
    v.write(text);
    v.close();
    EXPECT_TRUE(is_complete_ytdlp_copy(dir));
    EXPECT_EQ(ytdlp_copy_version(dir), QStringLiteral("2099.01.01"));
    const YtDlpCommand cmd = ytdlp_command();
    EXPECT_EQ(cmd.python_path, dir);
    // Python runs the package as a module with "-m yt_dlp", and python_path tells it where to find
    // that package.
    EXPECT_EQ(cmd.prefix_args, (QStringList{QStringLiteral("-m"), QStringLiteral("yt_dlp")}));
    QByteArray out;
    const YtDlpExit r = run_ytdlp(
        cmd, {QStringLiteral("--version")}, [&](const QByteArray& l) { out += l; }, nullptr, 30000);
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text.toStdString();
    EXPECT_EQ(out.trimmed(), QByteArray("2099.01.01"));
    EXPECT_FALSE(ytdlp_supports_impersonation(cmd));  // this version has no --impersonate
    // Removed again, or later tests in this process would run the copy instead of the installed
    // yt-dlp.
    QDir(dir).removeRecursively();
}

TEST(VideoEngineLocate, InterruptReachesYtDlpStartedWithSigintIgnored) {
    // A background job's children start with SIGINT ignored; the engine must still be able to
    // interrupt yt-dlp. Simulate it by ignoring SIGINT in this process while the child starts.
    if (!ytdlp_available()) GTEST_SKIP() << "yt-dlp is not installed";
    // A small script stands in for yt-dlp. It reports "up", sleeps for 30 seconds and ends with
    // code 3 if the interrupt reaches it as KeyboardInterrupt.
    YtDlpCommand sleeper{
        QStringLiteral("/usr/bin/python3"),
        {QStringLiteral("-c"), QStringLiteral("import time,sys\ntry:\n print('up',flush=True)\n time.sleep(30)\nexcept "
                                              "KeyboardInterrupt:\n print('interrupted',flush=True); sys.exit(3)\n")},
        {}};
    // An ignored signal stays ignored across fork and exec, and Python installs its
    // KeyboardInterrupt handler only if SIGINT is not ignored at its start. Unless the child's
    // setting is put back, the script would sleep on.
    auto old = std::signal(SIGINT, SIG_IGN);
    bool seen_up = false;
    QByteArray out;
    QElapsedTimer t;
    t.start();
    const YtDlpExit r = run_ytdlp(
        sleeper, {},
        [&](const QByteArray& l) {
            out += l + '\n';
            seen_up = seen_up || l == "up";
        },
        [&] { return seen_up; }, 0, 5000);
    // Put back before the checks, because the setting belongs to the whole test process.
    std::signal(SIGINT, old);
    EXPECT_TRUE(r.interrupted);
    // Code 3 comes from the script's own handler. A child that was killed, or that slept to its
    // end, would not give it.
    EXPECT_EQ(r.exit_code, 3) << out.toStdString();
    EXPECT_TRUE(out.contains("interrupted"));
    EXPECT_LT(t.elapsed(), 5000);
}

TEST_F(VideoEngineReal, DownloadChildRunsAVideoJob) {
    // The test program itself serves as the child, started with "--tolv-download".
    set_worker_executable_for_tests(QCoreApplication::applicationFilePath());
    struct Case {
        const char* path;
        double duration;
    };
    for (const Case& c : {Case{"hls/index.m3u8", 10.0}, Case{"dash/manifest.mpd", 3.0}}) {
        SCOPED_TRACE(c.path);
        Job j =
            video_job(server_->url(QString::fromLatin1(c.path)), out_ + QLatin1Char('/') + QString::number(c.duration));
        const QStringList cmd = worker_cmd(QStringLiteral("--tolv-download"));
        QProcess child;
        child.start(cmd.first(), cmd.mid(1));
        ASSERT_TRUE(child.waitForStarted(5000));
        // The child gets its job as a single line of JSON on its standard input, and the line
        // break marks the end.
        child.write(QByteArray::fromStdString(j.to_json().dump()) + "\n");
        ASSERT_TRUE(child.waitForFinished(60000));
        QList<QJsonObject> events;
        for (const QByteArray& line : child.readAllStandardOutput().split('\n')) {
            // Event lines carry MARKER; the JSON starts right after it. Lines without it are other
            // output and are passed over.
            const int at = line.indexOf(MARKER);
            if (at >= 0) events << QJsonDocument::fromJson(line.mid(at + int(qstrlen(MARKER)))).object();
        }
        ASSERT_FALSE(events.isEmpty());
        // The result has to be the last event, so nothing may follow "done". Printing the whole
        // event on failure shows the error it carries instead.
        const QJsonObject last = events.last();
        ASSERT_EQ(last.value(QStringLiteral("t")).toString(), QStringLiteral("done"))
            << QJsonDocument(last).toJson().toStdString();
        const QString path = last.value(QStringLiteral("path")).toString();
        EXPECT_NEAR(duration_of(path), c.duration, 0.5);
        EXPECT_EQ(QFileInfo(path).suffix(), QStringLiteral("mp4"));
        bool fraction = false, merging = false;
        for (const auto& e : events) {
            const QJsonObject p = e.value(QStringLiteral("payload")).toObject();
            const double v = p.value(QStringLiteral("progress")).toDouble();
            fraction = fraction || (v > 0 && v < 100);
            merging = merging || p.value(QStringLiteral("status")).toString() == QLatin1String("merging");
        }
        EXPECT_TRUE(fraction);
        EXPECT_TRUE(merging);
    }
    // The empty string takes the setting back, so later tests do not start this program as their
    // worker.
    set_worker_executable_for_tests(QString());
}
