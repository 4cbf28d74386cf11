#include "engines/http_engine.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>
#include <httplib.h>
#include <spdlog/sinks/ostream_sink.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLibrary>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "core/logging.h"
#include "engines/engine_runner.h"
#include "engines/http_probe.h"
#include "platform/part_file.h"
#include "support/qt_printers.h"
#include "support/test_files.h"
#include "support/test_http_server.h"
#include "support/test_sockets.h"

#ifdef __linux__
#include <sys/inotify.h>
#include <unistd.h>
#endif

using namespace tolv;
using namespace tolv::test;
using namespace std::chrono_literals;

namespace {

// A reported count, 0 when the report leaves it out.
qint64 q(const std::optional<qint64>& v) {
    return v.value_or(0);
}

// Starts the job and stops it once some bytes are in: a run broken off part-way.
void stop_once_bytes_arrive(EngineRunner<HttpEngine>& r) {
    r.start();
    ASSERT_TRUE(r.wait_for(
        [](const EngineEvents& e) { return !e.progress.empty() && q(e.progress.back().downloaded_bytes) > 0; }));
    r.engine().stop();
    ASSERT_TRUE(r.wait(5000));
    ASSERT_EQ(r.events().terminal, "stopped");
}

std::vector<RequestRecord> ranged(const TestHttpServer& srv) {
    std::vector<RequestRecord> out;
    for (const auto& r : srv.requests())
        if (r.method == "GET" && !r.range.empty()) out.push_back(r);
    return out;
}

}  // namespace

// ---- pure parts ------------------------------------------------------------------

TEST(ContentDisposition, NameForms) {
    const std::pair<const char*, const char*> cases[] = {
        {"attachment; filename*=UTF-8''na%C3%AFve.txt", "na\u00efve.txt"},
        {"attachment; filename=report.pdf", "report.pdf"},
        {"attachment; filename=\"report.pdf\"", "report.pdf"},
        {"attachment; filename=\"fallback.pdf\"; filename*=utf-8''real%20name.pdf", "real name.pdf"},
        {"attachment; FILENAME = \"x.bin\"", ""},  // blanks before '=' are not the filename= form
        {"attachment; filename*=iso-8859-1'en'caf%E9.txt", "iso-8859-1'en'caf\ufffd.txt"},
        {"attachment; filename*=UTF-8''50%off%20now.pdf", "50%off now.pdf"},  // a lone '%' is no escape
        {"inline", ""},
        {"attachment; FileName=\"Mixed.txt\"", "Mixed.txt"},
        {"", ""},
    };
    for (const auto& [value, name] : cases)
        EXPECT_EQ(filename_from_disposition(QString::fromUtf8(value)), QString::fromUtf8(name)) << value;
}

// The file kept bytes belong to: the kept ETag decides before the date; an answer that leaves
// its validator out names no other file, while a probe without it is not the kept file.
TEST(Validators, KeptFileAgainstTheServers) {
    struct Case {
        const char *kept_etag, *kept_lm, *etag, *lm;
        bool same, other_answer;
    };
    const Case cases[] = {
        {"\"a\"", "", "\"a\"", "", true, false},
        {"\"a\"", "", "\"b\"", "", false, true},
        {"\"a\"", "", "", "Mon, 01 Jan 2024 00:00:00 GMT", false, false},  // no ETag now
        {"\"a\"", "", "\"a\"", "Tue, 02 Jan 2024 00:00:00 GMT", true, false},  // the date is not looked at
        {"", "Mon, 01 Jan 2024 00:00:00 GMT", "", "Mon, 01 Jan 2024 00:00:00 GMT", true, false},
        {"", "Mon, 01 Jan 2024 00:00:00 GMT", "\"x\"", "Tue, 02 Jan 2024 00:00:00 GMT", false, true},
        {"", "Mon, 01 Jan 2024 00:00:00 GMT", "\"x\"", "", false, false},
        {"", "", "\"x\"", "Tue, 02 Jan 2024 00:00:00 GMT", true, false},  // nothing kept tells
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kept_etag) + " " + c.kept_lm + " / " + c.etag + " " + c.lm);
        const QString kept_etag = QString::fromUtf8(c.kept_etag), kept_lm = QString::fromUtf8(c.kept_lm);
        EXPECT_EQ(same_file(kept_etag, kept_lm, QString::fromUtf8(c.etag), QString::fromUtf8(c.lm)), c.same);
        CurlResponse r;
        if (*c.etag) r.headers["etag"] = std::string(" ") + c.etag;
        if (*c.lm) r.headers["last-modified"] = c.lm;
        EXPECT_EQ(answer_names_another_file(r, kept_etag, kept_lm), c.other_answer);
    }
    const std::pair<const char*, const char*> codings[] = {{"", ""}, {"Identity ", ""}, {" gzip", "gzip"}, {"br", "br"}};
    for (const auto& [value, coding] : codings) {
        CurlResponse r;
        r.headers["content-encoding"] = value;
        EXPECT_EQ(content_coding(r), QString::fromUtf8(coding)) << value;
    }
}

TEST(ContentRange, Forms) {
    struct Case {
        const char* value;
        bool ok;
        qint64 first, last, total;
    };
    const Case cases[] = {
        {"bytes 0-99/100", true, 0, 99, 100},
        {"BYTES 5-5/6", true, 5, 5, 6},
        {"ByTeS 10-19/*", true, 10, 19, -1},
        {" \t bytes\t 1 - 2 / 3 \r\n", true, 1, 2, 3},
        {"bytes 007-010/0100", true, 7, 10, 100},
        {"bytes 0-9223372036854775806/9223372036854775807", true, 0, 9223372036854775806, 9223372036854775807},
        {"bytes 9223372036854775807-9223372036854775807/*", true, 9223372036854775807, 9223372036854775807, -1},
        {"bytes 0-9223372036854775808/9223372036854775809", false, 0, 0, 0},  // past qint64: refused
        {"bytes 0-1/99999999999999999999999", false, 0, 0, 0},
        {"bytes 5-4/10", false, 0, 0, 0},  // an empty range
        {"bytes0-1/2", false, 0, 0, 0},
        {"bytes */100", false, 0, 0, 0},  // the form of a 416
        {"bytes 0-1", false, 0, 0, 0},
        {"bytes 0-1/", false, 0, 0, 0},
        {"bytes -1/2", false, 0, 0, 0},
        {"bytes +0-1/2", false, 0, 0, 0},
        {"bytes 0-1/2 x", false, 0, 0, 0},
        {"bytes 0-1/**", false, 0, 0, 0},
        {"items 0-1/2", false, 0, 0, 0},
        {"byte 0-1/2", false, 0, 0, 0},
        {"bytes \xc2\xa0"
         "0-1/2",
         false, 0, 0, 0},                                      // only ASCII blanks count
        {"bytes \xd9\xa1-\xd9\xa2/\xd9\xa3", false, 0, 0, 0},  // only ASCII digits count
        {"", false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        qint64 a = -7, b = -7, t = -7;
        ASSERT_EQ(parse_content_range(QString::fromUtf8(c.value), a, b, t), c.ok) << c.value;
        if (c.ok)
            EXPECT_EQ(std::tuple(a, b, t), std::tuple(c.first, c.last, c.total)) << c.value;
        else
            EXPECT_EQ(std::tuple(a, b, t), std::tuple(-7, -7, -7)) << c.value;  // nothing set
    }
}

TEST(ContentRange, AcceptsWhatTheFormalPatternAccepts) {
    // Random values from the characters that matter, against the pattern the form is defined by
    // (numbers short enough for any qint64).
    const QRegularExpression form(QStringLiteral(R"(^\s*bytes\s+(\d+)\s*-\s*(\d+)\s*/\s*(\d+|\*)\s*$)"),
                                  QRegularExpression::CaseInsensitiveOption);
    // Well-formed values with random blanks, case and numbers, and as many with one character
    // changed, dropped or added.
    const char16_t blanks[] = u" \t\n\v\f\r";
    const char16_t others[] = u"bBsSxy \t-/*09+";
    std::mt19937 rng(13);
    const auto pick = [&](qsizetype n) { return static_cast<qsizetype>(rng() % static_cast<unsigned>(n)); };
    const auto gap = [&](int least) {
        QString g;
        for (int k = least + static_cast<int>(pick(3)) - 1; k >= 0 && (least > 0 || k > 0); --k)
            g += QChar(blanks[pick(6)]);
        return g;
    };
    const auto num = [&] { return QString::number(rng() % 1000000); };
    int accepted = 0;
    for (int round = 0; round < 20000; ++round) {
        QString unit = QStringLiteral("bytes");
        for (QChar& c : unit)
            if (rng() % 2) c = c.toUpper();
        QString v = gap(0) + unit + gap(1) + num() + gap(0) + u'-' + gap(0) + num() + gap(0) + u'/' + gap(0) +
                    (rng() % 4 ? num() : QStringLiteral("*")) + gap(0);
        if (rng() % 2) {
            const qsizetype at = pick(v.size());
            switch (rng() % 3) {
                case 0:
                    v[at] = QChar(others[pick(std::size(others) - 1)]);
                    break;
                case 1:
                    v.remove(at, 1);
                    break;
                default:
                    v.insert(at, QChar(others[pick(std::size(others) - 1)]));
                    break;
            }
        }
        const auto m = form.match(v);
        const bool expected = m.hasMatch() && m.captured(1).toLongLong() <= m.captured(2).toLongLong();
        qint64 a = 0, b = 0, t = 0;
        ASSERT_EQ(parse_content_range(v, a, b, t), expected) << v.toStdString();
        if (!expected) continue;
        ++accepted;
        EXPECT_EQ(a, m.captured(1).toLongLong());
        EXPECT_EQ(b, m.captured(2).toLongLong());
        EXPECT_EQ(t, m.captured(3) == QStringLiteral("*") ? -1 : m.captured(3).toLongLong());
    }
    EXPECT_GT(accepted, 2000);  // both sides of the line were tried often
}

TEST(HttpEngineSetup, ConnectionsLimitTargetAndHeaders) {
    struct Case {
        int conns;
        int expect;
    };
    for (const Case c : {Case{0, 8}, Case{-3, 8}, Case{1, 1}, Case{32, 32}, Case{99, 32}})
        EXPECT_EQ(HttpEngine(http_job("http://127.0.0.1/", "/tmp", c.conns)).connections(), c.expect);

    // A share written as a fraction in the job line is cut to whole bytes.
    const auto launch = LaunchParams::from_json(nlohmann::ordered_json::parse(R"({"speed_limit_bps":1500.7})"));
    EXPECT_EQ(HttpEngine(http_job("u", "/tmp", 1), launch).speed_limit(), 1500);

    const std::pair<const char*, const char*> uas[] = {
        {"Mozilla/5.0 (Windows NT 10.0) AppleWebKit/537.36 Chrome/124.0 Safari/537.36 Edg/124.0", "edge101"},
        {"Mozilla/5.0 (X11; Linux x86_64; rv:125.0) Gecko/20100101 Firefox/125.0", "firefox"},
        {"Mozilla/5.0 Chrome/124.0", "chrome"},
        {"", "chrome"},
    };
    for (const auto& [ua, target] : uas) {
        const QMap<QString, QString> h{{"user-agent", QString::fromLatin1(ua)}};
        EXPECT_EQ(HttpEngine(http_job("u", "/tmp", 1, {}, {.headers = h}))._impersonate_target(),
                  QString::fromLatin1(target));
    }

    // Extra headers replace defaults whatever their case; empty values are left out.
    HttpEngine e(
        http_job("u", "/tmp", 1, {},
                 {.headers = QMap<QString, QString>{{"user-agent", "MyBrowser/1"}, {"Referer", "http://r/"}, {"X-Empty", ""}}}));
    const HeaderList h = e.session_headers();
    int ua_count = 0;
    for (const auto& [n, v] : h) {
        if (n.compare("user-agent", Qt::CaseInsensitive) == 0) {
            ++ua_count;
            EXPECT_EQ(v, "MyBrowser/1");
        }
        EXPECT_NE(n, "X-Empty");
    }
    EXPECT_EQ(ua_count, 1);
}

// ---- which libcurl serves the transfers -------------------------------------------------

namespace {
// Collects the "tolv.http" log lines while it lives.
class HttpLogCapture {
  public:
    HttpLogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
        get_logger("http")->sinks().push_back(sink_);
    }
    ~HttpLogCapture() {
        auto& sinks = get_logger("http")->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
    std::string text() {
        sink_->flush();
        return out_.str();
    }

  private:
    std::ostringstream out_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

int count_of(const std::string& text, const std::string& part) {
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

struct LibraryCandidates {
    explicit LibraryCandidates(const QStringList& names) { set_impersonation_libraries_for_tests(names); }
    ~LibraryCandidates() { set_impersonation_libraries_for_tests({}); }
};

const char* const FIREFOX_UA = "Mozilla/5.0 (X11; Linux x86_64; rv:125.0) Gecko/20100101 Firefox/125.0";
const char* const EDGE_UA = "Mozilla/5.0 (Windows NT 10.0) AppleWebKit/537.36 Chrome/124.0 Safari/537.36 Edg/124.0";
}  // namespace

TEST(HttpLibraryChoice, PlainLibcurlWhenNoImpersonatingBuildLoads) {
    // A missing file, and a libcurl without the impersonation entry point: neither is taken.
    LibraryCandidates libs({QStringLiteral("/nonexistent/libcurl-impersonate.so.4"), QStringLiteral("libcurl.so.4")});
    EXPECT_EQ(impersonating_curl(QStringLiteral("chrome")), nullptr);
    CurlSession plain({}, true, QStringLiteral("chrome"));
    EXPECT_FALSE(plain.impersonating());
    EXPECT_EQ(plain.api().name, "libcurl");

    TestHttpServer srv(3 * 1048576);
    QTemporaryDir dir;
    HttpLogCapture log;
    EngineRunner r(http_job(srv.url("/files/data.bin"), dir.path(), 3, {},
                            {.headers = QMap<QString, QString>{{"User-Agent", QString::fromLatin1(FIREFOX_UA)}}}));
    const auto ev = r.run();
    ASSERT_EQ(ev.terminal, "done") << ev.detail.toStdString();
    EXPECT_TRUE(file_matches_pattern(ev.detail, srv.size()));
    // Logged once per job, however many connections build a session.
    EXPECT_EQ(
        count_of(log.text(), "job 42: transfer sessions use plain libcurl (no impersonating libcurl for firefox)"), 1)
        << log.text();
    EXPECT_EQ(count_of(log.text(), "impersonate "), 0);
    // The transfer sessions are the plain client like the probe's: the first connection goes on
    // over the connection the probe opened.
    const auto all = srv.requests();
    const auto head = std::find_if(all.begin(), all.end(), [](const RequestRecord& q) { return q.method == "HEAD"; });
    ASSERT_NE(head, all.end());
    const auto gets = ranged(srv);
    EXPECT_TRUE(std::any_of(gets.begin(), gets.end(),
                            [&](const RequestRecord& g) { return g.connection == head->connection; }));
}

#ifdef TOLV_FAKE_IMPERSONATE_LIB
TEST(HttpLibraryChoice, ImpersonatingBuildServesTransfersButNeverTheProbe) {
    const QString fake = QStringLiteral(TOLV_FAKE_IMPERSONATE_LIB);
    LibraryCandidates libs({QStringLiteral("/nonexistent/libcurl-impersonate.so.4"), fake});

    // The stand-in knows "edge101", "ff117" and "chrome110": newer names are tried first.
    const std::pair<const char*, const char*> targets[] = {
        {"edge101", "edge101"}, {"firefox", "ff117"}, {"chrome", "chrome110"}};
    for (const auto& [target, used] : targets) {
        CurlSession s({}, true, QString::fromLatin1(target));
        EXPECT_TRUE(s.impersonating()) << target;
        EXPECT_EQ(s.impersonated_as(), QString::fromLatin1(used));
        EXPECT_EQ(QFileInfo(s.api().name).fileName(), QFileInfo(fake).fileName());
    }
    EXPECT_FALSE(CurlSession({}, true).impersonating());  // no target: the plain client

    QLibrary lib(fake);
    ASSERT_TRUE(lib.load());
    auto performs = reinterpret_cast<int (*)()>(lib.resolve("tolv_fake_perform_count"));
    ASSERT_NE(performs, nullptr);

    TestHttpServer srv(12 * 1048576);
    QTemporaryDir dir;
    HttpLogCapture log;
    const int before = performs();
    EngineRunner r(http_job(srv.url("/files/data.bin"), dir.path(), 2, {},
                            {.headers = QMap<QString, QString>{{"user-agent", QString::fromLatin1(EDGE_UA)}}}));
    const auto ev = r.run();
    ASSERT_EQ(ev.terminal, "done") << ev.detail.toStdString();
    EXPECT_TRUE(file_matches_pattern(ev.detail, srv.size()));
    // Every ranged request went through the impersonating build; the probe used plain libcurl.
    const auto gets = ranged(srv);
    EXPECT_GE(gets.size(), 3u);  // three segments, and maybe a split of the last one's remainder
    EXPECT_EQ(performs() - before, static_cast<int>(gets.size()));
    for (const auto& g : gets) EXPECT_EQ(g.headers.at("user-agent"), EDGE_UA);
    EXPECT_EQ(count_of(log.text(), "job 42: transfer sessions impersonate edge101 ("), 1) << log.text();
    EXPECT_EQ(count_of(log.text(), "plain libcurl"), 0);
}
#endif

// ---- transfers against the in-process server ---------------------------------------

TEST(HttpSegmented, DownloadsInRangesOverReusedConnections) {
    TestHttpServer srv(12 * 1048576);
    QTemporaryDir dir;
    EngineRunner r(http_job(srv.url("/files/data.bin"), dir.path(), 2));
    const auto ev = r.run();
    ASSERT_EQ(ev.terminal, "done") << ev.detail.toStdString();
    EXPECT_EQ(ev.terminals, 1);
    EXPECT_EQ(ev.after_terminal, 0);
    EXPECT_EQ(ev.detail, in(dir, "data.bin"));
    EXPECT_TRUE(file_matches_pattern(ev.detail, srv.size()));
    EXPECT_TRUE(left_finish_record(ev.detail, 42, srv.size()));

    ASSERT_FALSE(ev.progress.empty());
    const ProgressEvent first = ev.progress.front();
    EXPECT_EQ(first.filename.value_or(QString()), "data.bin");
    EXPECT_EQ(q(first.total_bytes), 12 * 1048576);
    EXPECT_EQ(first.category.value_or(QString()), "other");
    EXPECT_FALSE(first.downloaded_bytes.has_value());

    // Three segments over two connections: each connection keeps its socket from segment to
    // segment. An idle connection may take over half of the last one's remainder; such a request
    // ends where the planned segment ends, and the connection that stopped short reconnects.
    const auto gets = ranged(srv);
    ASSERT_GE(gets.size(), 3u);
    std::set<std::string> asked;
    std::set<int> ports;
    for (const auto& g : gets) {
        asked.insert(g.range);
        ports.insert(g.remote_port);
        EXPECT_TRUE(g.range.ends_with("-4194303") || g.range.ends_with("-8388607") || g.range.ends_with("-12582911"))
            << g.range;
    }
    for (const char* planned : {"bytes=0-4194303", "bytes=4194304-8388607", "bytes=8388608-12582911"})
        EXPECT_TRUE(asked.count(planned)) << planned;
    EXPECT_EQ(asked.size(), gets.size());
    EXPECT_LE(ports.size(), 2u + (gets.size() - 3u));
}

TEST(HttpSegmented, HeadRefusedFallsBackToGetAndStillUsesRanges) {
    TestHttpServer srv(1'500'000);
    srv.faults().head_status = 405;
    QTemporaryDir dir;
    EngineRunner r(http_job(srv.url("/x.bin"), dir.path(), 2));
    const auto ev = r.run();
    ASSERT_EQ(ev.terminal, "done") << ev.detail.toStdString();
    EXPECT_TRUE(file_matches_pattern(ev.detail, srv.size()));
    const auto reqs = srv.requests();
    ASSERT_GE(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].method, "HEAD");
    EXPECT_EQ(reqs[1].method, "GET");
    EXPECT_TRUE(reqs[1].range.empty());
    EXPECT_EQ(ranged(srv).size(), 2u);
}

TEST(HttpSegmented, NamesFromServerJobAndTakenNames) {
    QTemporaryDir dir;
    {
        TestHttpServer srv(2000);
        srv.set_content_disposition("attachment; filename*=UTF-8''na%C3%AFve.txt");
        EngineRunner r(http_job(srv.url("/dl?id=3"), dir.path(), 1));
        const auto ev = r.run();
        ASSERT_EQ(ev.terminal, "done") << ev.detail.toStdString();
        EXPECT_EQ(ev.detail, in(dir, QString::fromUtf8("na\u00efve.txt")));
        EXPECT_EQ(ev.progress.front().category.value_or(QString()), "documents");
    }
    {
        TestHttpServer srv(2000);
        srv.set_content_disposition("attachment; filename=server.bin");
        EngineRunner r(http_job(srv.url("/dl"), dir.path(), 1, QStringLiteral("mine.iso")));
        EXPECT_EQ(r.run().detail, in(dir, "mine.iso"));
    }
    {
        // A finished a.zip and no partial file: the download takes a (1).zip, partial files included.
        write_file(in(dir, "a.zip"), "old finished file");
        TestHttpServer srv(1'200'000);
        srv.faults().rate_bps = 1'000'000;
        EngineRunner r(http_job(srv.url("/a.zip"), dir.path(), 1));
        r.start();
        ASSERT_TRUE(r.wait_for([](const EngineEvents& e) { return e.progress.size() >= 2; }));
        EXPECT_TRUE(QFile::exists(in(dir, "a (1).zip.part")));
        srv.faults().rate_bps = 0;
        r.wait();
        const auto ev = r.events();
        EXPECT_EQ(ev.detail, in(dir, "a (1).zip"));
        EXPECT_EQ(ev.progress.front().filename.value_or(QString()), "a (1).zip");
        EXPECT_EQ(read_file(in(dir, "a.zip")), "old finished file");
    }
}

TEST(HttpSegmented, FinishedFileOfTheSameNameIsNeverReplaced) {
    // Partial file and journal from an earlier run, and meanwhile a finished file of that name.
    TestHttpServer srv(2'200'000);
    QTemporaryDir dir;
    write_file(in(dir, "b.bin"), "someone else's file");
    Journal j{srv.url("/b.bin"), srv.size(), plan_segment_list(srv.size(), 2)};
    ASSERT_EQ(j.segments.size(), 2u);
    j.segments[0].done = 600'000;
    write_file(in(dir, "b.bin.part"), pattern_bytes(0, 600'000) + QByteArray(1'600'000, '\0'));
    write_file(in(dir, "b.bin.part.meta"), j.to_json());
    EngineRunner r(http_job(srv.url("/b.bin"), dir.path(), 1));
    const auto ev = r.run();
    ASSERT_EQ(ev.terminal, "done") << ev.detail.toStdString();
    EXPECT_EQ(ev.detail, in(dir, "b (1).bin"));
    EXPECT_TRUE(file_matches_pattern(ev.detail, srv.size()));
    EXPECT_EQ(read_file(in(dir, "b.bin")), "someone else's file");
    EXPECT_EQ(srv.bytes_sent(), 1'600'000);  // only the missing part was fetched
}

TEST(HttpSegmented, JournalAcceptanceRules) {
    const qint64 size = 2'200'000;
    struct Case {
        const char* what;
        qint64 journal_total;
        qint64 partial_len;  // -1: no partial file
        bool resumed;
    };
    const Case cases[] = {
        {"same size, other URL: resumed", size, size, true},
        {"another size: planned anew", size + 5, size, false},
        {"partial file missing: planned anew", size, -1, false},
        {"partial file of another length: planned anew", size, size - 10, false},
        {"partial file longer than the file: planned anew and cut to size", size, size + 4096, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestHttpServer srv(size);
        QTemporaryDir dir;
        Journal j{QStringLiteral("http://old.example/expired-link"), c.journal_total,
                  plan_segment_list(c.journal_total, 1)};
        j.segments[0].done = 1'048'576;  // the first segment is complete
        write_file(in(dir, "f.bin.part.meta"), j.to_json());
        if (c.partial_len >= 0) {
            QByteArray data = pattern_bytes(0, 1'048'576);
            data.append(QByteArray(c.partial_len - data.size(), '\0'));
            write_file(in(dir, "f.bin.part"), data);
        }
        EngineRunner r(http_job(srv.url("/f.bin"), dir.path(), 2));
        const auto ev = r.run();
        ASSERT_EQ(ev.terminal, "done") << ev.detail.toStdString();
        EXPECT_TRUE(file_matches_pattern(ev.detail, size));
        EXPECT_EQ(srv.bytes_sent(), c.resumed ? size - 1'048'576 : size);
    }
}

TEST(HttpSegmented, FileChangedOnTheServerAtTheSameSizeIsFetchedAnew) {
    const qint64 size = 3'000'000;
    struct Case {
        const char* what;
        const char* etag_before;
        const char* etag_after;
        const char* modified_before;
        const char* modified_after;
        const char* if_range;  // what resumed requests carry
    };
    const Case cases[] = {
        {"ETag", "\"v1\"", "\"v2\"", "Mon, 01 Jan 2024 00:00:00 GMT", "Mon, 01 Jan 2024 00:00:00 GMT", "\"v1\""},
        {"Last-Modified only", "", "", "Mon, 01 Jan 2024 00:00:00 GMT", "Tue, 02 Jan 2024 00:00:00 GMT",
         "Mon, 01 Jan 2024 00:00:00 GMT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir changed, same, old_journal;
        {
            // A first run, stopped part-way, leaves a journal that names the file's validator.
            TestHttpServer srv(size, 1);
            srv.set_validators(c.etag_before, c.modified_before);
            srv.faults().rate_bps = 1'000'000;
            EngineRunner r(http_job(srv.url("/v.bin"), changed.path(), 2));
            ASSERT_NO_FATAL_FAILURE(stop_once_bytes_arrive(r));
            ASSERT_FALSE(ranged(srv).empty());
            for (auto rq : ranged(srv)) EXPECT_EQ(rq.headers["if-range"], c.if_range);
        }
        const QByteArray part = read_file(in(changed, "v.bin.part"));
        const QByteArray meta = read_file(in(changed, "v.bin.part.meta"));
        const auto j = Journal::parse(meta);
        ASSERT_TRUE(j);
        EXPECT_EQ(j->etag.toStdString(), c.etag_before);
        EXPECT_EQ(j->last_modified.toStdString(), *c.etag_before ? "" : c.modified_before);
        qint64 kept = 0;
        for (const auto& g : j->segments) kept += g.done;
        ASSERT_GT(kept, 0);
        write_file(in(same, "v.bin.part"), part);
        write_file(in(same, "v.bin.part.meta"), meta);
        write_file(in(old_journal, "v.bin.part"), part);
        write_file(in(old_journal, "v.bin.part.meta"), Journal(j->url, j->total, j->segments).to_json());

        struct Next {
            const char* what;
            const QTemporaryDir& dir;
            bool file_changed;
        };
        for (const Next& n :
             {Next{"changed file: planned anew", changed, true}, Next{"same file: resumed", same, false},
              Next{"journal without a validator: resumed", old_journal, false}}) {
            SCOPED_TRACE(n.what);
            const std::uint32_t seed = n.file_changed ? 2 : 1;
            TestHttpServer srv(size, seed);
            srv.set_validators(n.file_changed ? c.etag_after : c.etag_before,
                               n.file_changed ? c.modified_after : c.modified_before);
            EngineRunner r(http_job(srv.url("/v.bin"), n.dir.path(), 2));
            const auto ev = r.run();
            ASSERT_EQ(ev.terminal, "done") << ev.detail.toStdString();
            std::int64_t bad = -1;
            EXPECT_TRUE(file_matches_pattern(ev.detail, size, seed, &bad)) << "first bad byte " << bad;
            EXPECT_EQ(srv.bytes_sent(), n.file_changed ? size : size - kept);
            if (!n.file_changed) {
                for (auto rq : ranged(srv)) EXPECT_EQ(rq.headers["if-range"], c.if_range);
            }
        }
    }
}

TEST(HttpSegmented, AuthorisationFailuresAndExpiry) {
    {
        // Three 403 answers are survived.
        TestHttpServer srv(2'500'000);
        srv.faults().range_403_count = 3;
        QTemporaryDir dir;
        HttpLogCapture logs;
        EngineRunner r(http_job(srv.url("/g.bin"), dir.path(), 3));
        const auto ev = r.run();
        ASSERT_EQ(ev.terminal, "done") << ev.detail.toStdString();
        EXPECT_TRUE(file_matches_pattern(ev.detail, srv.size()));
        for (int n = 1; n <= 3; ++n)
            EXPECT_EQ(count_of(logs.text(), "refused: HTTP 403 (authorisation failure " + std::to_string(n) + "/4)"), 1)
                << logs.text();
    }
    {
        // The fourth marks the link expired; the journal stays, and a fresh link resumes from it.
        const qint64 size = 8 * 1048576;  // two segments, fetched one after the other
        TestHttpServer srv(size);
        srv.faults().rate_bps = 4'000'000;
        QTemporaryDir dir;
        EngineRunner r(http_job(srv.url("/g.bin"), dir.path(), 1));
        r.start();
        ASSERT_TRUE(r.wait_for([](const EngineEvents& e) { return e.progress.size() >= 2; }));
        srv.faults().range_403_count = 100;
        srv.faults().rate_bps = 0;
        r.wait();
        auto ev = r.events();
        EXPECT_EQ(ev.terminal, "error");
        EXPECT_EQ(ev.detail, EXPIRED_PREFIX + QStringLiteral("The download link expired. Re-download it from your "
                                                             "browser (or paste the fresh link) and it will resume "
                                                             "where it left off."));
        EXPECT_EQ(ranged(srv).size(), 5u);  // the first segment, then four refusals
        const auto j = Journal::parse(read_file(in(dir, "g.bin.part.meta")));
        ASSERT_TRUE(j);
        qint64 kept = 0;
        for (const auto& g : j->segments) kept += g.done;
        EXPECT_EQ(kept, 4 * 1048576);

        TestHttpServer fresh(size);
        EngineRunner again(http_job(fresh.url("/g.bin"), dir.path(), 2));
        ev = again.run();
        ASSERT_EQ(ev.terminal, "done") << ev.detail.toStdString();
        EXPECT_TRUE(file_matches_pattern(ev.detail, size));
        EXPECT_EQ(fresh.bytes_sent(), size - kept);
    }
}

TEST(HttpSegmented, ShortBodiesEndIncompleteAndTheNextRunFetchesTheRest) {
    TestHttpServer srv(1'000'000);
    srv.faults().short_range_count = 100;
    srv.faults().short_bytes = 100'000;
    QTemporaryDir dir;
    EngineRunner r(http_job(srv.url("/s.bin"), dir.path(), 1));
    auto ev = r.run(30000);
    EXPECT_EQ(ev.terminal, "error");
    // The message names the last reason a segment attempt failed.
    EXPECT_EQ(ev.detail, QStringLiteral("Download incomplete \u2014 a connection failed. Last error: ConnectionError: "
                                        "transfer closed with 400000 bytes remaining to read"));
    EXPECT_EQ(ranged(srv).size(), 6u);  // the first try and five retries
    ASSERT_TRUE(QFile::exists(in(dir, "s.bin.part.meta")));
    const auto j = Journal::parse(read_file(in(dir, "s.bin.part.meta")));
    ASSERT_TRUE(j);
    EXPECT_EQ(j->segments[0].done, 600'000);  // every cut-off answer still counted its bytes

    srv.faults().short_range_count = 0;
    srv.clear_requests();
    EngineRunner again(http_job(srv.url("/s.bin"), dir.path(), 1));
    ev = again.run();
    ASSERT_EQ(ev.terminal, "done") << ev.detail.toStdString();
    EXPECT_TRUE(file_matches_pattern(ev.detail, srv.size()));
    const auto gets = ranged(srv);
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].range, "bytes=600000-999999");
}

TEST(HttpSegmented, WrongAnswersToARangeAreNeverWritten) {
    struct Case {
        const char* what;
        std::atomic<int> ServerFaults::*fault;
        const char* logged;  // the reason each refused answer leaves in the log
    };
    const Case cases[] = {
        {"200 with the whole file", &ServerFaults::range_as_200_count,
         "HTTP 200 (application/octet-stream) instead of 206 Partial Content"},
        {"HTML page mid-download", &ServerFaults::range_html_count,
         "HTTP 200 (text/html; charset=utf-8) instead of 206 Partial Content"},
        {"206 starting elsewhere", &ServerFaults::wrong_range_count,
         "Content-Range \"bytes 4096-2099999/2100000\" does not match bytes 0-2099999/2100000"},
        {"206 compressed", &ServerFaults::encoded_range_count, "the range came encoded (Content-Encoding gzip)"},
        {"206 promising more than its range", &ServerFaults::long_range_count,
         "Content-Length 2104096 is not the 2100000 bytes of Content-Range \"bytes 0-2099999/2100000\""},
        {"206 whose body runs past its range", &ServerFaults::overrun_range_count,
         "the answer runs past its range 0-2099999"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestHttpServer srv(2'100'000);
        (srv.faults().*(c.fault)) = 2;
        QTemporaryDir dir;
        HttpLogCapture logs;
        EngineRunner r(http_job(srv.url("/w.bin"), dir.path(), 1));
        const auto ev = r.run();
        ASSERT_EQ(ev.terminal, "done") << ev.detail.toStdString();
        std::int64_t bad = -1;
        EXPECT_TRUE(file_matches_pattern(ev.detail, srv.size(), 1, &bad)) << "first bad byte " << bad;
        EXPECT_EQ(ranged(srv).size(), 3u);  // two refused answers, then the one segment
        EXPECT_EQ(count_of(logs.text(), std::string("failed (retry 1/5): ") + c.logged), 1) << logs.text();
        EXPECT_EQ(count_of(logs.text(), std::string("failed (retry 2/5): ") + c.logged), 1) << logs.text();
        // The file's own bytes are asked for, never a compressed form of them.
        for (const auto& q : srv.requests())
            EXPECT_EQ(q.headers.count("accept-encoding") ? q.headers.at("accept-encoding") : "", "identity");
    }
}

// The file changes on the server while it downloads, behind a server that answers ranges
// whatever If-Range says: in place at the same size (a new ETag), or cut shorter (HTTP 416 for
// what lies beyond). The download starts anew on the new file instead of mixing the two.
TEST(HttpSegmented, AFileThatChangesMidDownloadIsStartedAnewNeverMixed) {
    const qint64 size = 16 * 1048576;  // four segments over two connections
    for (const bool shorter : {false, true}) {
        SCOPED_TRACE(shorter ? "cut shorter" : "replaced in place");
        TestHttpServer srv(size, 3);
        srv.set_validators("\"v1\"", "");
        srv.faults().ignore_if_range = true;
        srv.faults().rate_bps = 6'000'000;
        QTemporaryDir dir;
        EngineRunner r(http_job(srv.url("/c.bin"), dir.path(), 2));
        r.start();
        ASSERT_TRUE(r.wait_for(
            [](const EngineEvents& e) { return !e.progress.empty() && q(e.progress.back().downloaded_bytes) > 0; }));
        if (shorter) {
            srv.set_size(5 * 1048576 + 17);
        } else {
            srv.set_seed(4);
            srv.set_validators("\"v2\"", "");
        }
        srv.faults().rate_bps = 0;
        ASSERT_TRUE(r.wait(30000));
        const auto ev = r.events();
        ASSERT_EQ(ev.terminal, "done") << ev.detail.toStdString();
        std::int64_t bad = -1;
        EXPECT_TRUE(file_matches_pattern(ev.detail, srv.size(), shorter ? 3 : 4, &bad)) << "first bad byte " << bad;
        EXPECT_EQ(q(ev.progress.back().total_bytes), srv.size());
        EXPECT_TRUE(left_finish_record(ev.detail, 42, srv.size()));
    }
}

// A resumed run writes its journal with its first report, not a second later: a run cut off
// soon after its first report still keeps what it fetched.
TEST(HttpSegmented, AResumedRunKeepsWhatItFetchedFromItsFirstReport) {
    TestHttpServer srv(8 * 1048576);
    srv.faults().rate_bps = 2'000'000;
    QTemporaryDir dir;
    const QString meta = in(dir, "r.bin.part.meta");
    const auto counted = [&] {
        qint64 n = 0;
        if (const auto j = read_journal_file(meta))
            for (const Segment& g : j->segments) n += g.done;
        return n;
    };
    {
        EngineRunner first(http_job(srv.url("/r.bin"), dir.path(), 2));
        stop_once_bytes_arrive(first);
    }
    const qint64 before = counted();
    ASSERT_GT(before, 0);
    EngineRunner again(http_job(srv.url("/r.bin"), dir.path(), 2));
    again.start();
    ASSERT_TRUE(again.wait_for([&](const EngineEvents& e) {
        return !e.progress.empty() && q(e.progress.back().downloaded_bytes) > before;
    }));
    // The next report is half a second away; the journal must have grown well before.
    bool grew = false;
    for (int i = 0; i < 30 && !(grew = counted() > before); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(grew) << "journal still counts " << counted() << " bytes";
    again.engine().stop();
    ASSERT_TRUE(again.wait(5000));
}

TEST(HttpSegmented, ServerAnsweringEveryRangeWithTheWholeFileIsFetchedOverOneStream) {
    TestHttpServer srv(3'000'000);
    srv.faults().range_as_200_count = 1000;  // advertises ranges, never honours one
    QTemporaryDir dir;
    HttpLogCapture logs;
    EngineRunner r(http_job(srv.url("/all.bin"), dir.path(), 4));
    const auto ev = r.run(30000);
    ASSERT_EQ(ev.terminal, "done") << ev.detail.toStdString();
    EXPECT_TRUE(file_matches_pattern(ev.detail, srv.size()));
    EXPECT_TRUE(left_finish_record(ev.detail, 42, srv.size()));
    EXPECT_LE(ranged(srv).size(), 3u + 4u);  // given up after a few answers, not after every retry
    EXPECT_EQ(srv.requests().back().range, "");
    EXPECT_EQ(count_of(logs.text(), "ignores byte ranges"), 1) << logs.text();
}

TEST(HttpSegmented, PauseKeepsReportingThenStopEndsQuickly) {
    TestHttpServer srv(4'000'000);
    srv.faults().rate_bps = 1'000'000;
    QTemporaryDir dir;
    EngineRunner r(http_job(srv.url("/p.bin"), dir.path(), 2));
    r.start();
    ASSERT_TRUE(r.wait_for([](const EngineEvents& e) { return e.progress.size() >= 2; }));
    r.engine().pause();
    std::this_thread::sleep_for(700ms);  // let in-flight pieces land
    const size_t before = r.events().progress.size();
    // Reports go on while paused: two more come (one each half second), however busy the machine.
    ASSERT_TRUE(r.wait_for([&](const EngineEvents& e) { return e.progress.size() >= before + 2; }));
    auto ev = r.events();
    EXPECT_EQ(ev.terminals, 0);
    for (size_t i = before; i < ev.progress.size(); ++i) {
        EXPECT_EQ(q(ev.progress[i].speed_bps), 0);
        EXPECT_EQ(q(ev.progress[i].eta_seconds), 0);
        EXPECT_EQ(q(ev.progress[i].downloaded_bytes), q(ev.progress[before].downloaded_bytes));
        EXPECT_EQ(segment_count(ev.progress[i]), 2u);
    }
    const auto t0 = std::chrono::steady_clock::now();
    r.engine().stop();
    ASSERT_TRUE(r.wait(3000));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 600ms);
    ev = r.events();
    EXPECT_EQ(ev.terminal, "stopped");
    const auto j = Journal::parse(read_file(in(dir, "p.bin.part.meta")));
    ASSERT_TRUE(j);
    qint64 kept = 0;
    for (const auto& g : j->segments) kept += g.done;
    EXPECT_EQ(kept, q(ev.progress.back().downloaded_bytes));
}

TEST(HttpSegmented, TheSpeedNeverBlanksWhileBytesMoveUnderALimit) {
    // A throttled connection sleeps off its debt and then writes in a burst: half-second
    // intervals without a byte are common, yet the transfer moves at its limit throughout.
    TestHttpServer srv(20'000'000);
    QTemporaryDir dir;
    const qint64 limit = 300'000;
    EngineRunner r(http_job(srv.url("/l.bin"), dir.path(), 4), LaunchParams{.speed_limit_bps = limit});
    r.start();
    ASSERT_TRUE(r.wait_for([](const EngineEvents& e) { return e.progress.size() >= 10; }, 15000));
    r.engine().stop();
    ASSERT_TRUE(r.wait(5000));
    const auto ev = r.events();
    std::vector<qint64> speeds;
    for (const ProgressEvent& p : ev.progress)
        if (p.segments) speeds.push_back(q(p.speed_bps));
    ASSERT_GE(speeds.size(), 8u);
    for (size_t i = 0; i < speeds.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_GT(speeds[i], 0);
        // Once the first second's free credit is out of the window, the figure is the limit's.
        if (i >= 6) {
            EXPECT_GT(speeds[i], limit / 2);
            EXPECT_LT(speeds[i], limit * 3 / 2);
        }
    }
}

TEST(HttpSegmented, SlowAnswersShowProgressAndTheJournalOnlyCountsWrittenData) {
    // 150 kB/s per answer: a connection collects far less than a whole piece per report.
    TestHttpServer srv(3'000'000);
    srv.faults().rate_bps = 150'000;
    QTemporaryDir dir;
    EngineRunner r(http_job(srv.url("/slow.bin"), dir.path(), 2));
    r.start();
    ASSERT_TRUE(r.wait_for(
        [](const EngineEvents& e) {
            return std::any_of(e.progress.begin(), e.progress.end(),
                               [](const ProgressEvent& p) { return q(p.downloaded_bytes) > 0; });
        },
        3000));
    auto ev = r.events();
    const auto first = std::find_if(ev.progress.begin(), ev.progress.end(),
                                    [](const ProgressEvent& p) { return q(p.downloaded_bytes) > 0; });
    EXPECT_LT(q(first->downloaded_bytes), CHUNK);  // shown before a piece could fill
    r.engine().pause();
    std::this_thread::sleep_for(1300ms);  // the paused reporter saves the journal
    r.engine().stop();
    ASSERT_TRUE(r.wait(3000));
    ev = r.events();
    ASSERT_EQ(ev.terminal, "stopped");

    // Every byte the journal counts is in the partial file with the source's content.
    const auto j = Journal::parse(read_file(in(dir, "slow.bin.part.meta")));
    ASSERT_TRUE(j);
    const QByteArray part = read_file(in(dir, "slow.bin.part"));
    ASSERT_EQ(part.size(), 3'000'000);
    qint64 kept = 0;
    for (const auto& g : j->segments) {
        kept += g.done;
        EXPECT_EQ(part.mid(g.start, g.done), pattern_bytes(g.start, g.done)) << g.start;
    }
    EXPECT_GT(kept, 0);
    EXPECT_EQ(kept, q(ev.progress.back().downloaded_bytes));
}

#ifdef __linux__
// The first journal comes with the first report: a download over before then creates no
// journal file at all (seen by the kernel's file events on the folder), and a longer one holds
// a journal of the fetched bytes from its first report on.
TEST(HttpSegmented, TheFirstJournalComesWithTheFirstReport) {
    TestHttpServer srv(600'000);
    QTemporaryDir dir;
    const int events = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(events, 0);
    ASSERT_GE(::inotify_add_watch(events, dir.path().toLocal8Bit().constData(), IN_CREATE | IN_MOVED_TO), 0);
    EngineRunner quick(http_job(srv.url("/quick.bin"), dir.path(), 2));
    quick.start();
    ASSERT_TRUE(quick.wait(10000));
    ASSERT_EQ(quick.events().terminal, "done") << quick.events().detail.toStdString();
    QStringList created, made;  // every name that appeared; the names of new files
    alignas(inotify_event) char buf[8192];
    for (ssize_t n; (n = ::read(events, buf, sizeof buf)) > 0;)
        for (char* p = buf; p < buf + n; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len) {
            const auto* ev = reinterpret_cast<inotify_event*>(p);
            created << QString::fromLocal8Bit(ev->name);
            if (ev->mask & IN_CREATE) made << QString::fromLocal8Bit(ev->name);
        }
    ::close(events);
    EXPECT_TRUE(created.contains("quick.bin.part")) << created.join(' ').toStdString();
    EXPECT_TRUE(created.contains("quick.bin")) << created.join(' ').toStdString();
    // Only the finish record was ever moved into the journal's place.
    EXPECT_EQ(created.count("quick.bin.part.meta"), 1) << created.join(' ').toStdString();
    // Two new files in all: the claim file, which becomes the finish record, and the partial
    // file, which becomes the finished one.
    made.sort();
    EXPECT_EQ(made, QStringList({"quick.bin.part", "quick.bin.part.lock"})) << created.join(' ').toStdString();
    EXPECT_FALSE(QFileInfo::exists(in(dir, "quick.bin.part.lock")));
    EXPECT_TRUE(left_finish_record(in(dir, "quick.bin"), 42, 600'000));

    srv.faults().rate_bps = 200'000;  // about 1.5 s over two connections
    const QString meta = in(dir, "slow.bin.part.meta");
    EngineRunner slow(http_job(srv.url("/slow.bin"), dir.path(), 2));
    slow.start();
    ASSERT_TRUE(slow.wait_for([](const EngineEvents& e) { return !e.progress.empty(); }, 5000));
    std::optional<Journal> j;
    for (int i = 0; i < 100 && !(j = read_journal_file(meta)); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(j) << "no journal after the first reports";
    EXPECT_EQ(j->total, 600'000);
    ASSERT_TRUE(slow.wait(10000));
    EXPECT_EQ(slow.events().terminal, "done");
    EXPECT_TRUE(left_finish_record(in(dir, "slow.bin"), 42, 600'000));
    EXPECT_TRUE(file_matches_pattern(in(dir, "slow.bin"), 600'000, srv.seed()));
}
#endif

// A journal the new plan rejects (it is for a file of another size) is replaced before
// any transfer, so that a crash can never leave it to vouch for bytes of the new plan; one that
// cannot be replaced (here the journal's temporary name is taken by a folder) is removed.
TEST(HttpSegmented, ARejectedJournalNeverOutlivesTheStartOfANewPlan) {
    const qint64 size = 2'200'000;
    for (const bool replaceable : {true, false}) {
        SCOPED_TRACE(replaceable ? "replaced" : "removed");
        TestHttpServer srv(size);
        srv.faults().stall_after_ms = 1500;  // the transfer waits after its first piece
        QTemporaryDir dir;
        // The journal of a file of another size, with its partial file: ours, but of no use now.
        Journal old{srv.url("/f.bin"), size + 5000, plan_segment_list(size + 5000, 1)};
        old.segments[0].done = 1'048'576;
        write_file(in(dir, "f.bin.part.meta"), old.to_json());
        write_file(in(dir, "f.bin.part"), QByteArray(size + 5000, 'x'));
        if (!replaceable) {
            ASSERT_TRUE(QDir(dir.path()).mkdir("f.bin.part.meta.tmp"));
        }
        EngineRunner r(http_job(srv.url("/f.bin"), dir.path(), 1));
        r.start();
        // The first range request is under way (what the journal counts can only be what was sent).
        ASSERT_TRUE(r.wait_for(
            [&](const EngineEvents&) {
                for (const auto& q : srv.requests())
                    if (q.method == "GET" && !q.range.empty()) return true;
                return false;
            },
            5000));
        const std::optional<Journal> now = read_journal_file(in(dir, "f.bin.part.meta"));
        if (replaceable) {
            ASSERT_TRUE(now);
            qint64 counted = 0;
            for (const Segment& g : now->segments) counted += g.done;
            EXPECT_LT(srv.bytes_sent(), 1'048'576);
            EXPECT_LE(counted, srv.bytes_sent());
        } else {
            EXPECT_FALSE(now);
        }
        r.engine().stop();
        ASSERT_TRUE(r.wait(10000));
    }
}

TEST(HttpSegmented, IdleConnectionTakesOverASlowConnectionsRemainder) {
    // Four segments of 4 MiB over two connections; the one that opens a socket of its own (the
    // other goes on over the probe's) is twenty times slower than the other, which fetches three segments while the
    // slow one has most of its own still ahead.
    const qint64 MiB = 1048576;
    const qint64 size = 16 * MiB;
    TestHttpServer srv(size, 7);
    srv.faults().rate_bps = 40'000'000;
    srv.faults().slow_connection_every = 2;  // the probe's socket is the first
    srv.faults().slow_connection_bps = 2'000'000;
    QTemporaryDir dir, src;
    ASSERT_TRUE(write_pattern_file(in(src, "orig.bin"), size, 7));
    HttpLogCapture log;
    EngineRunner r(http_job(srv.url("/tail.bin"), dir.path(), 2));
    const auto ev = r.run();
    ASSERT_EQ(ev.terminal, "done") << ev.detail.toStdString() << log.text();
    EXPECT_EQ(sha256_file(ev.detail), sha256_file(in(src, "orig.bin")));

    const auto gets = ranged(srv);
    const auto slow = std::find_if(gets.begin(), gets.end(), [](const RequestRecord& g) { return g.slow; });
    ASSERT_NE(slow, gets.end());
    const qint64 slow_start = std::stoll(slow->range.substr(6));
    ASSERT_EQ(slow_start % (4 * MiB), 0) << slow->range;
    const qint64 slow_end = slow_start + 4 * MiB - 1;

    // Every split of the slow one's segment, as logged: where it stood, both speeds, the cut.
    struct Split {
        qint64 in, slow_kib, idle_kib, stop, from, to;
    };
    std::vector<Split> splits;
    const std::regex line(
        "split the segment at " + std::to_string(slow_start) +
        R"( \((\d+) bytes in\): its connection \((\d+|\?) KiB/s\) stops at (\d+), another \((\d+|\?) KiB/s\) fetches (\d+)-(\d+))");
    const std::string text = log.text();
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it) {
        const auto num = [&](int i) { return (*it)[i] == "?" ? qint64{-1} : std::stoll((*it)[i]); };
        splits.push_back(Split{num(1), num(2), num(4), num(3), num(5), num(6)});
    }
    ASSERT_FALSE(splits.empty()) << text;
    bool weighed = false;
    for (const Split& g : splits) {
        // The slow one keeps at least the smallest segment, the new one is no smaller, and the
        // new one follows the shortened one.
        EXPECT_GE(g.stop + 1 - slow_start, MIN_SEG_BYTES) << text;
        EXPECT_GE(g.to - g.from + 1, MIN_SEG_BYTES) << text;
        EXPECT_EQ(g.from, g.stop + 1) << text;
        if (g.slow_kib < 0 || g.idle_kib < 0) continue;
        // With both speeds known the cut weighs them: the slow one keeps far less of what was
        // left than it hands over (a fifth of the other's speed or less keeps at most a sixth),
        // unless the smallest segment it may keep says otherwise.
        weighed = true;
        EXPECT_GE(g.idle_kib, 5 * g.slow_kib) << text;
        const qint64 left = g.to - (slow_start + g.in) + 1;
        EXPECT_LE(g.stop + 1, std::max(slow_start + g.in + left / 6 + 1, slow_start + MIN_SEG_BYTES)) << text;
    }
    EXPECT_TRUE(weighed) << text;
    // Each split's new segment was fetched by a fast connection.
    for (const Split& g : splits) {
        const std::string range = "bytes=" + std::to_string(g.from) + "-" + std::to_string(g.to);
        EXPECT_TRUE(std::any_of(gets.begin(), gets.end(), [&](const RequestRecord& q) {
            return !q.slow && q.range == range;
        })) << range;
    }
    EXPECT_LE(splits.back().to, slow_end);

    // Every byte counted once: the final table covers the file with every segment full, and
    // the counter is exactly the size (a byte written by two connections would count twice).
    const ProgressEvent last = ev.progress.back();
    EXPECT_EQ(q(last.downloaded_bytes), size);
    ASSERT_TRUE(last.segments.has_value());
    const std::vector<Segment>& segs = *last.segments;
    EXPECT_GE(segs.size(), 5u);
    qint64 expect = 0;
    for (const Segment& g : segs) {
        EXPECT_EQ(g.start, expect);
        EXPECT_EQ(g.done, g.end - g.start + 1);
        expect = g.end + 1;
    }
    EXPECT_EQ(expect, size);
}

TEST(HttpSegmented, AStalledSegmentHandsOverAllItHasNotFetched) {
    // Resumed: both segments already hold 1.5 MiB. The connection that opens a socket of its own
    // (the other goes on over the probe's) sends its first piece and then nothing for seconds; once that shows, the
    // other connection takes over everything from where the stalled one stands, and the stalled request ends.
    const qint64 MiB = 1048576;
    const qint64 size = 8 * MiB, held = 3 * MiB / 2;
    TestHttpServer srv(size);
    srv.faults().slow_connection_every = 2;   // the probe's socket is the first
    srv.faults().slow_connection_bps = 3277;  // one 64 KiB piece every twenty seconds
    QTemporaryDir dir;
    Journal j{srv.url("/s.bin"), size, {Segment{0, 4 * MiB - 1, held}, Segment{4 * MiB, size - 1, held}}};
    write_file(in(dir, "s.bin.part"), pattern_bytes(0, held) + QByteArray(4 * MiB - held, '\0') +
                                          pattern_bytes(4 * MiB, held) + QByteArray(4 * MiB - held, '\0'));
    write_file(in(dir, "s.bin.part.meta"), j.to_json());
    HttpLogCapture log;
    EngineRunner r(http_job(srv.url("/s.bin"), dir.path(), 2));
    const auto ev = r.run();
    ASSERT_EQ(ev.terminal, "done") << ev.detail.toStdString() << log.text();
    EXPECT_TRUE(file_matches_pattern(ev.detail, size));
    const auto gets = ranged(srv);
    const auto slow = std::find_if(gets.begin(), gets.end(), [](const RequestRecord& g) { return g.slow; });
    ASSERT_NE(slow, gets.end());
    const qint64 start = std::stoll(slow->range.substr(6)) - held;
    ASSERT_TRUE(start == 0 || start == 4 * MiB) << slow->range;
    // The last cut is exactly where the stalled one stood, and it never asked again.
    EXPECT_NE(log.text().find("split the segment at " + std::to_string(start) + " (" + std::to_string(held) +
                              " bytes in): its connection (0 KiB/s) stops at " + std::to_string(start + held - 1)),
              std::string::npos)
        << log.text();
    EXPECT_EQ(std::count_if(gets.begin(), gets.end(), [](const RequestRecord& g) { return g.slow; }), 1);
    // The stalled request ended before its next piece was due: what the server sent is what was
    // missing plus that one first piece.
    EXPECT_EQ(srv.bytes_sent(), size - 2 * held + 65536);
    EXPECT_EQ(log.text().find("failed (retry"), std::string::npos) << log.text();
    EXPECT_EQ(q(ev.progress.back().downloaded_bytes), size);
}

TEST(HttpSegmented, PauseThenResumeFinishesOnTheSameConnections) {
    TestHttpServer srv(2'000'000);
    srv.faults().rate_bps = 2'000'000;
    QTemporaryDir dir;
    EngineRunner r(http_job(srv.url("/r.bin"), dir.path(), 1));
    r.start();
    ASSERT_TRUE(r.wait_for([](const EngineEvents& e) { return e.progress.size() >= 2; }));
    r.engine().pause();
    std::this_thread::sleep_for(600ms);
    r.engine().resume();
    srv.faults().rate_bps = 0;
    ASSERT_TRUE(r.wait());
    const auto ev = r.events();
    ASSERT_EQ(ev.terminal, "done") << ev.detail.toStdString();
    EXPECT_TRUE(file_matches_pattern(ev.detail, srv.size()));
    std::set<int> ports;
    for (const auto& g : ranged(srv)) ports.insert(g.remote_port);
    EXPECT_EQ(ports.size(), 1u);
}

TEST(HttpProbe, RefusalsAndWebPages) {
    QTemporaryDir dir;
    {
        TestHttpServer srv(100);
        srv.faults().head_status = 403;
        srv.faults().get_status_count = 1;
        srv.faults().get_status_code = 403;
        EngineRunner r(http_job(srv.url("/x"), dir.path()));
        EXPECT_EQ(r.run().detail,
                  "RuntimeError: The server refused this download (HTTP 403). The link is protected, "
                  "expired, or only works inside the browser.");
    }
    {
        TestHttpServer srv(100);
        srv.set_content_type("text/html; charset=utf-8");
        EngineRunner r(http_job(srv.url("/x"), dir.path()));
        EXPECT_EQ(r.run().detail, QStringLiteral("RuntimeError: The server returned a web page, not a file \u2014 this "
                                                 "link is protected or needs the browser to resolve it."));
    }
    {
        const RefusingPort closed;
        ASSERT_GT(closed.port(), 0);
        EngineRunner r(http_job(QStringLiteral("http://127.0.0.1:%1/x").arg(closed.port()), dir.path()));
        const auto ev = r.run();
        EXPECT_EQ(ev.terminal, "error");
        EXPECT_TRUE(ev.detail.startsWith("ConnectionError: ")) << ev.detail.toStdString();
    }
    {
        // Only web links are fetched, also after a redirect.
        TestHttpServer srv(100);
        srv.add_redirect("/r", "file:///etc/passwd");
        EngineRunner r(http_job(srv.url("/r"), dir.path()));
        const auto ev = r.run();
        EXPECT_EQ(ev.terminal, "error");
        EXPECT_FALSE(QFile::exists(in(dir, "passwd")));
    }
}

// ---- links as typed ----------------------------------------------------------------

namespace {

// Python's https server with a throwaway certificate, answering every request with a redirect
// to `target`.
class HttpsRedirector {
  public:
    explicit HttpsRedirector(const QString& target) {
        const QString cert = dir_.filePath("cert.pem"), key = dir_.filePath("key.pem");
        QProcess openssl;
        openssl.start("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                                  "/CN=127.0.0.1", "-keyout", key, "-out", cert});
        if (!openssl.waitForFinished(30000) || openssl.exitCode() != 0) return;
        static const char* const SCRIPT = R"(import http.server, ssl, sys
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def go(self):
        self.send_response(302)
        self.send_header("Location", sys.argv[3])
        self.send_header("Content-Length", "0")
        self.end_headers()
    do_GET = do_HEAD = go
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
s.socket = ctx.wrap_socket(s.socket, server_side=True)
print(s.server_address[1], flush=True)
s.serve_forever()
)";
        proc_.start("python3", {"-c", SCRIPT, cert, key, target});
        if (!proc_.waitForReadyRead(15000)) return;
        port_ = proc_.readLine().trimmed().toInt();
    }
    ~HttpsRedirector() {
        proc_.kill();
        proc_.waitForFinished(5000);
    }
    bool ok() const { return port_ > 0; }
    QString url(const QString& path) const { return QStringLiteral("https://127.0.0.1:%1%2").arg(port_).arg(path); }

  private:
    QTemporaryDir dir_;
    QProcess proc_;
    int port_ = 0;
};

}  // namespace

// An https link that redirects to plain http is downloaded, but the link's cookie, referrer and
// authorization never go over the plain connection: not on the redirect, not on any range.
TEST(HttpRedirects, CredentialsNeverGoOverAConnectionThatLeftHttps) {
    TestHttpServer srv(3 * 1048576);
    HttpsRedirector https(srv.url("/plain/data.bin"));
    if (!https.ok()) GTEST_SKIP() << "openssl or python3 is missing";
    QTemporaryDir dir;
    const QMap<QString, QString> headers{{"Cookie", "sid=secret"}, {"Referer", "https://127.0.0.1/page"},
                                         {"Authorization", "Bearer secret"}, {"User-Agent", "TestAgent/1"}};
    EngineRunner r(http_job(https.url("/data.bin"), dir.path(), 2, {}, {.headers = headers}), {.insecure = true});
    const auto ev = r.run();
    ASSERT_EQ(ev.terminal, "done") << ev.detail.toStdString();
    EXPECT_EQ(ev.detail, in(dir, "data.bin"));
    EXPECT_TRUE(file_matches_pattern(ev.detail, srv.size()));
    const auto seen = srv.requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_GE(ranged(srv).size(), 2u);
    for (const auto& rq : seen) {
        EXPECT_EQ(rq.headers.count("user-agent"), 1u);
        for (const char* secret : {"cookie", "referer", "authorization"})
            EXPECT_EQ(rq.headers.count(secret), 0u) << secret << " on " << rq.method << " " << rq.range;
    }
}

// A server whose answer has a header line longer than any client reads gets a message that
// says so, not the client library's "Out of memory".
TEST(HttpProbe, AHeaderLineTooLongToReadIsSaidSo) {
    httplib::Server srv;
    srv.Get(".*", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("X-Padding", std::string(1 << 20, 'a'));
        res.set_content("x", "application/octet-stream");
    });
    const int port = srv.bind_to_any_port("127.0.0.1");
    std::thread t([&] { srv.listen_after_bind(); });
    while (!srv.is_running()) std::this_thread::yield();
    QTemporaryDir dir;
    EngineRunner r(http_job(QStringLiteral("http://127.0.0.1:%1/h.bin").arg(port), dir.path(), 1));
    const auto ev = r.run();
    srv.stop();
    t.join();
    EXPECT_EQ(ev.terminal, "error");
    EXPECT_TRUE(ev.detail.contains("header line")) << ev.detail.toStdString();
    EXPECT_FALSE(ev.detail.contains("memory", Qt::CaseInsensitive)) << ev.detail.toStdString();
}

TEST(RequestUrl, EncodesWhatMustBeEncodedAndNothingTwice) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://h/my file.bin", "http://h/my%20file.bin"},
        {"http://h/my%20file.bin", "http://h/my%20file.bin"},  // already encoded: unchanged
        {"http://h/100%.bin", "http://h/100%25.bin"},          // a lone "%" is no escape
        {"http://h/50%2", "http://h/50%252"},
        {"http://h/na\u00efve file.bin?q=a b&x=%2F#part two",
         "http://h/na%C3%AFve%20file.bin?q=a%20b&x=%2F#part%20two"},
        {"http://h/a\"b<c>{d}`e", "http://h/a%22b%3Cc%3E%7Bd%7D%60e"},
        {"https://user@host.example:8443/p/q;r?s=t&u=v", "https://user@host.example:8443/p/q;r?s=t&u=v"},
        {"  http://h/trailing blank.bin ", "http://h/trailing%20blank.bin"},
        {"http://h", "http://h"},
    };
    for (const auto& [link, wire] : cases)
        EXPECT_EQ(encode_request_url(QString::fromUtf8(link)).toStdString(), wire) << link;
}

TEST(RequestUrl, LinkWithBlanksDownloads) {
    for (const bool ranges : {true, false}) {
        SCOPED_TRACE(ranges ? "segmented" : "single stream");
        TestHttpServer srv(1'500'000);
        srv.faults().accept_ranges = ranges;
        QTemporaryDir dir;
        EngineRunner r(http_job(srv.url("/my file (final).bin"), dir.path(), 2));
        const auto ev = r.run();
        ASSERT_EQ(ev.terminal, "done") << ev.detail.toStdString();
        EXPECT_EQ(ev.detail, in(dir, "my file (final).bin"));
        EXPECT_TRUE(file_matches_pattern(ev.detail, srv.size()));
        for (const auto& rq : srv.requests()) EXPECT_EQ(rq.target, "/my%20file%20(final).bin");
    }
}

// ---- single stream ------------------------------------------------------------------

TEST(HttpSingleStream, ChosenWithoutRangesOrLength) {
    struct Case {
        const char* what;
        bool ranges;
        bool length;
    };
    for (const Case c : {Case{"no Accept-Ranges", false, true}, Case{"no Content-Length", true, false}}) {
        SCOPED_TRACE(c.what);
        TestHttpServer srv(700'000);
        srv.faults().accept_ranges = c.ranges;
        srv.faults().send_length = c.length;
        QTemporaryDir dir;
        EngineRunner r(http_job(srv.url("/one.bin"), dir.path(), 4));
        const auto ev = r.run();
        ASSERT_EQ(ev.terminal, "done") << ev.detail.toStdString();
        EXPECT_TRUE(file_matches_pattern(ev.detail, srv.size()));
        EXPECT_TRUE(ranged(srv).empty());
        EXPECT_EQ(q(ev.progress.front().total_bytes), c.length ? 700'000 : 0);
        for (const auto& p : ev.progress) EXPECT_FALSE(p.segments.has_value());
    }
}

TEST(HttpSingleStream, ContinuesOrRestartsFromThePartialFile) {
    struct Case {
        const char* what;
        bool length;
        qint64 held;
        bool server_ignores_range;
        const char* expect_range;
        qint64 expect_sent;
    };
    // Without a validator the answer repeats the last 64 KiB held before anything is appended.
    const Case cases[] = {
        {"206: continue after the held bytes", true, 400'000, false, "bytes=334464-", 665'536},
        {"200 to the range: start again", true, 400'000, true, "bytes=334464-", 1'000'000},
        {"held as long as the total: start again", true, 1'000'000, false, "", 1'000'000},
        {"no length: start again", false, 10'000, false, "", 1'000'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestHttpServer srv(1'000'000);
        srv.faults().advertise_ranges = false;  // ranges work, but the probe is not told: single stream
        srv.faults().send_length = c.length;
        srv.faults().rate_bps = 800'000;
        if (c.server_ignores_range) srv.faults().range_as_200_count = 1;
        QTemporaryDir dir;
        write_file(in(dir, "c.bin.part"), c.held == 1'000'000 ? QByteArray(c.held, 'x') : pattern_bytes(0, c.held));
        write_file(in(dir, "c.bin.part.meta"), StreamRecord{srv.url("/c.bin"), c.length ? srv.size() : 0, {}, {}}.to_json());
        EngineRunner r(http_job(srv.url("/c.bin"), dir.path()));
        const auto ev = r.run();
        ASSERT_EQ(ev.terminal, "done") << ev.detail.toStdString();
        EXPECT_TRUE(file_matches_pattern(ev.detail, srv.size()));
        const auto reqs = srv.requests();
        EXPECT_EQ(reqs.back().range, c.expect_range);
        // The probe's GET (HEAD gives no size here) may have sent one piece before it was closed.
        EXPECT_GE(srv.bytes_sent(), c.expect_sent);
        EXPECT_LE(srv.bytes_sent(), c.expect_sent + 65536);
        ASSERT_GE(ev.progress.size(), 2u);
        const ProgressEvent rep = ev.progress[1];
        const bool resumed = c.expect_sent < 1'000'000;
        if (resumed) {
            EXPECT_GE(q(rep.downloaded_bytes), 400'000);
            EXPECT_LT(q(rep.speed_bps), 1'000'000);  // from the new bytes alone
        } else {
            EXPECT_LT(q(rep.downloaded_bytes), 1'000'000);
        }
        if (!c.length) {
            EXPECT_EQ(q(rep.total_bytes), 0);
            EXPECT_EQ(rep.progress.value_or(0.0), 0.0);
            EXPECT_EQ(q(rep.eta_seconds), 0);
        }
    }
}

// A single stream stopped part-way; the file then changes on the server at the same size, or
// stays. The next run goes on only over the same file: with a validator, the one the held bytes
// came from (not this run's own); without one, the last 64 KiB held must come back unchanged.
TEST(HttpSingleStream, AResumeOverAChangedFileStartsOverNeverMixes) {
    const qint64 size = 1'000'000;
    for (const bool validator : {true, false})
        for (const bool changed : {true, false}) {
            SCOPED_TRACE(std::string(validator ? "ETag" : "no validator") + (changed ? ", changed" : ", same file"));
            TestHttpServer srv(size, 5);
            srv.faults().advertise_ranges = false;  // single stream
            srv.faults().rate_bps = 800'000;
            if (validator) srv.set_validators("\"a\"", "");
            QTemporaryDir dir;
            {
                EngineRunner first(http_job(srv.url("/s.bin"), dir.path()));
                stop_once_bytes_arrive(first);
            }
            const qint64 held = QFileInfo(in(dir, "s.bin.part")).size();
            ASSERT_GT(held, 0);
            if (changed) {
                srv.set_seed(6);
                if (validator) srv.set_validators("\"b\"", "");
            }
            srv.faults().rate_bps = 0;
            EngineRunner again(http_job(srv.url("/s.bin"), dir.path()));
            const auto ev = again.run();
            ASSERT_EQ(ev.terminal, "done") << ev.detail.toStdString();
            EXPECT_EQ(ev.detail, in(dir, "s.bin"));
            std::int64_t bad = -1;
            EXPECT_TRUE(file_matches_pattern(ev.detail, size, changed ? 6 : 5, &bad)) << "first bad byte " << bad;
            EXPECT_TRUE(left_finish_record(ev.detail, 42, size));
            // The same file goes on from what is held: after it, or 64 KiB before its end to compare.
            if (!changed) {
                EXPECT_EQ(srv.requests().back().range,
                          "bytes=" + std::to_string(validator ? held : held - 65536) + "-");
            }
        }
}

TEST(HttpSingleStream, AnAnswerThatIsNotTheFileIsAFailedAttemptAndLeavesNothing) {
    struct Case {
        const char* what;
        bool length;
        qint64 held;
        std::atomic<int> ServerFaults::*fault;
        const char* expect_range;  // of the attempt that brought the file
    };
    const Case cases[] = {
        {"a 200 answer of another length", true, 0, &ServerFaults::get_status_count, ""},
        {"a web page", true, 0, &ServerFaults::get_html_count, ""},
        {"a web page answering the resume", true, 400'000, &ServerFaults::get_html_count, "bytes=334464-"},
        {"a web page where no length is known", false, 0, &ServerFaults::get_html_count, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestHttpServer srv(1'000'000);
        srv.faults().advertise_ranges = false;  // ranges work, but the probe is not told: single stream
        srv.faults().send_length = c.length;
        srv.faults().get_status_after = 1;  // the probe's GET goes through
        srv.faults().get_status_code = 200;
        (srv.faults().*(c.fault)) = 1;
        QTemporaryDir dir;
        if (c.held) {
            write_file(in(dir, "n.bin.part"), pattern_bytes(0, c.held));
            write_file(in(dir, "n.bin.part.meta"), StreamRecord{srv.url("/n.bin"), srv.size(), {}, {}}.to_json());
        }
        HttpLogCapture logs;
        EngineRunner r(http_job(srv.url("/n.bin"), dir.path()));
        const auto ev = r.run(30000);
        ASSERT_EQ(ev.terminal, "done") << ev.detail.toStdString();
        std::int64_t bad = -1;
        EXPECT_TRUE(file_matches_pattern(ev.detail, srv.size(), 1, &bad)) << "first bad byte " << bad;
        EXPECT_EQ(srv.requests().back().range, c.expect_range);
        EXPECT_EQ(count_of(logs.text(), "single-stream retry 1/5 for n.bin: RuntimeError: "), 1) << logs.text();
    }
}

TEST(HttpSingleStream, FinishReplacesAJournalLeftByAnEarlierSegmentedRun) {
    TestHttpServer srv(300'000);
    srv.faults().accept_ranges = false;  // the server no longer offers ranges
    QTemporaryDir dir;
    Journal j{srv.url("/j.bin"), 300'000, plan_segment_list(300'000, 2)};
    j.segments[0].done = 1000;
    write_file(in(dir, "j.bin.part.meta"), j.to_json());
    write_file(in(dir, "j.bin.part"), pattern_bytes(0, 1000) + QByteArray(299'000, '\0'));
    EngineRunner r(http_job(srv.url("/j.bin"), dir.path()));
    const auto ev = r.run();
    ASSERT_EQ(ev.terminal, "done") << ev.detail.toStdString();
    EXPECT_TRUE(file_matches_pattern(ev.detail, srv.size()));
    EXPECT_TRUE(left_finish_record(ev.detail, 42, 300'000));
}

TEST(HttpSingleStream, RetriesFailedAttempts) {
    {
        TestHttpServer srv(50'000);
        srv.faults().accept_ranges = false;
        srv.faults().get_status_after = 1;  // the probe's GET goes through, the next three fail
        srv.faults().get_status_count = 3;
        QTemporaryDir dir;
        EngineRunner r(http_job(srv.url("/t.bin"), dir.path()));
        const auto t0 = std::chrono::steady_clock::now();
        const auto ev = r.run(30000);
        ASSERT_EQ(ev.terminal, "done") << ev.detail.toStdString();
        EXPECT_GE(std::chrono::steady_clock::now() - t0, 5900ms);  // waits of 1, 2 and 3 seconds
        EXPECT_TRUE(file_matches_pattern(ev.detail, srv.size()));
    }
    {
        // A body cut short under a declared length is a failed attempt, never a finished file.
        TestHttpServer srv(50'000);
        srv.faults().accept_ranges = false;
        srv.faults().short_get_count = 1;
        srv.faults().short_bytes = 20'000;
        QTemporaryDir dir;
        EngineRunner r(http_job(srv.url("/t.bin"), dir.path()));
        const auto ev = r.run(30000);
        ASSERT_EQ(ev.terminal, "done") << ev.detail.toStdString();
        EXPECT_TRUE(file_matches_pattern(ev.detail, srv.size()));
    }
}

TEST(HttpSingleStream, SlowAnswerShowsProgressAndStopKeepsWhatArrived) {
    TestHttpServer srv(3'000'000);
    srv.faults().accept_ranges = false;
    srv.faults().rate_bps = 150'000;
    QTemporaryDir dir;
    EngineRunner r(http_job(srv.url("/s.bin"), dir.path()));
    r.start();
    ASSERT_TRUE(r.wait_for(
        [](const EngineEvents& e) {
            return std::any_of(e.progress.begin(), e.progress.end(),
                               [](const ProgressEvent& p) { return p.downloaded_bytes.has_value(); });
        },
        3000));
    r.engine().stop();
    ASSERT_TRUE(r.wait(3000));
    const auto ev = r.events();
    EXPECT_EQ(ev.terminal, "stopped");
    const auto first = std::find_if(ev.progress.begin(), ev.progress.end(),
                                    [](const ProgressEvent& p) { return p.downloaded_bytes.has_value(); });
    ASSERT_NE(first, ev.progress.end());
    EXPECT_GT(q(first->downloaded_bytes), 0);
    EXPECT_LT(q(first->downloaded_bytes), CHUNK);  // reported before a piece could fill
    // The partial file holds the start of the file and nothing else: a later run continues it.
    const QByteArray part = read_file(in(dir, "s.bin.part"));
    EXPECT_GE(part.size(), q(ev.progress.back().downloaded_bytes));
    EXPECT_EQ(part, pattern_bytes(0, part.size()));
}

TEST(HttpSingleStream, PauseStopsReportsAndStopEndsTheRun) {
    TestHttpServer srv(3'000'000);
    srv.faults().accept_ranges = false;
    srv.faults().rate_bps = 1'000'000;
    QTemporaryDir dir;
    EngineRunner r(http_job(srv.url("/z.bin"), dir.path()));
    r.start();
    ASSERT_TRUE(r.wait_for([](const EngineEvents& e) { return e.progress.size() >= 2; }));
    r.engine().pause();
    std::this_thread::sleep_for(600ms);
    const size_t n = r.events().progress.size();
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(r.events().progress.size(), n);
    const auto t0 = std::chrono::steady_clock::now();
    r.engine().stop();
    ASSERT_TRUE(r.wait(3000));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 600ms);
    EXPECT_EQ(r.events().terminal, "stopped");
    EXPECT_GT(platform::file_length(in(dir, "z.bin.part")), 0);
}

// ---- real servers ------------------------------------------------------------------
// nginx and python3's server where this program can start them. A Windows program under wine
// cannot (it would start this machine's Linux programs, with Windows paths): there the
// in-process folder server plays each in its manner, over the same files.

#ifdef _WIN32
using RealNginx = FolderHttpServer;
struct RealPython : FolderHttpServer {
    explicit RealPython(const QString& root) : FolderHttpServer(root, Manner::Python) {}
};
#else
using RealNginx = NginxServer;
using RealPython = PythonHttpServer;
#endif

TEST(HttpRealServers, NginxSegmentedAndPythonSingleStream) {
    QTemporaryDir root, out;
    const qint64 size = 9'000'000;
    ASSERT_TRUE(write_pattern_file(in(root, "big.bin"), size, 7));
    {
        RealNginx ng(root.path());
        ASSERT_TRUE(ng.ok()) << ng.error().toStdString();
        EngineRunner r(http_job(ng.url("big.bin"), out.path(), 4));
        const auto ev = r.run();
        ASSERT_EQ(ev.terminal, "done") << ev.detail.toStdString();
        EXPECT_EQ(sha256_file(ev.detail), sha256_file(in(root, "big.bin")));
        bool saw_segments = false;
        for (const auto& p : ev.progress)
            saw_segments |= segment_count(p) >= 4;  // the plan, maybe split
        EXPECT_TRUE(saw_segments);
    }
    {
        RealPython py(root.path());
        ASSERT_TRUE(py.ok()) << py.error().toStdString();
        EngineRunner r(http_job(py.url("big.bin"), out.path(), 4, QStringLiteral("from-python.bin")));
        const auto ev = r.run();
        ASSERT_EQ(ev.terminal, "done") << ev.detail.toStdString();
        EXPECT_EQ(sha256_file(ev.detail), sha256_file(in(root, "big.bin")));
        for (const auto& p : ev.progress) EXPECT_FALSE(p.segments.has_value());
    }
}

// A real server's validators: nginx's ETag changes with the file's time, so a file replaced at
// the same size between two runs is fetched anew rather than completed from the old bytes.
TEST(HttpRealServers, NginxFileReplacedAtTheSameSizeBetweenRunsIsFetchedAnew) {
    QTemporaryDir root, out;
    const qint64 size = 6'000'000;
    const QString src = in(root, "swap.bin");
    ASSERT_TRUE(write_pattern_file(src, size, 4));
#ifdef _WIN32
    FolderHttpServer ng(root.path(), FolderHttpServer::Manner::Nginx, 2 * 1024 * 1024);
#else
    NginxServer ng(root.path(), QStringLiteral("2m"));
#endif
    ASSERT_TRUE(ng.ok()) << ng.error().toStdString();
    {
        EngineRunner r(http_job(ng.url("swap.bin"), out.path(), 2));
        ASSERT_NO_FATAL_FAILURE(stop_once_bytes_arrive(r));
    }
    const auto j = Journal::parse(read_file(in(out, "swap.bin.part.meta")));
    ASSERT_TRUE(j);
    EXPECT_FALSE(j->etag.isEmpty());
    ASSERT_TRUE(write_pattern_file(src, size, 5));
    {
        QFile f(src);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.setFileTime(QDateTime::currentDateTime().addSecs(120), QFileDevice::FileModificationTime));
    }
    EngineRunner r(http_job(ng.url("swap.bin"), out.path(), 2));
    const auto ev = r.run(30000);
    ASSERT_EQ(ev.terminal, "done") << ev.detail.toStdString();
    EXPECT_EQ(sha256_file(ev.detail), sha256_file(src));
}
