#include "engines/isolation/isolated_engine.h"

#include <atomic>
#include <csignal>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>
#include <nlohmann/json.hpp>

#include <sstream>

#include "core/logging.h"
#include "engines/isolation/child_process.h"
#include "engines/isolation/children.h"
#include "engines/isolation/event_codec.h"
#include "platform/fork_server.h"
#include "support/log_capture.h"
#include "support/qt_printers.h"
#include "support/stand_in.h"
#include "support/test_http_server.h"
#include "support/test_jobs.h"
#include "support/test_process.h"

#ifndef _WIN32
#include <sys/types.h>
#include <unistd.h>
#endif

using namespace tolv;

namespace {

// Every signal an engine emits, as text, in emission order.
class Recorder {
  public:
    void attach(BaseEngine& e) {
        QObject::connect(
            &e, &BaseEngine::sig_progress, &e,
            [this](qint64 id, const ProgressEvent& p) {
                add(id, QStringLiteral("progress:") + QString::fromStdString(progress_to_json(p).dump()));
            },
            Qt::DirectConnection);
        QObject::connect(
            &e, &BaseEngine::sig_done, &e,
            [this](qint64 id, const QString& path) { add(id, QStringLiteral("done:") + path); }, Qt::DirectConnection);
        QObject::connect(
            &e, &BaseEngine::sig_error, &e,
            [this](qint64 id, const QString& msg) { add(id, QStringLiteral("error:") + msg); }, Qt::DirectConnection);
        QObject::connect(
            &e, &BaseEngine::sig_paused, &e, [this](qint64 id) { add(id, QStringLiteral("paused")); },
            Qt::DirectConnection);
        QObject::connect(
            &e, &BaseEngine::sig_stopped, &e, [this](qint64 id) { add(id, QStringLiteral("stopped")); },
            Qt::DirectConnection);
    }
    QStringList events() {
        std::lock_guard g(m_);
        return events_;
    }
    QList<qint64> ids() {
        std::lock_guard g(m_);
        return ids_;
    }
    // Waits (bounded) until `n` events have arrived.
    bool wait_for(int n, int ms = 5000) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) {
            if (events().size() >= n) return true;
            QThread::msleep(10);
        }
        return false;
    }

  private:
    void add(qint64 id, const QString& e) {
        std::lock_guard g(m_);
        events_ << e;
        ids_ << id;
    }
    std::mutex m_;
    QStringList events_;
    QList<qint64> ids_;
};

Job sample_job() {
    Job j;
    j.id = 7;
    j.url = QStringLiteral("http://127.0.0.1:9/some file.bin");
    j.filename = QStringLiteral("some file.bin");
    j.output_path = QStringLiteral("/tmp/x");
    j.segments = {Segment{0, 99, 10}};
    j.options.quality = QStringLiteral("best");
    return j;
}


using test::LogCapture;
using test::process_alive;

// Tests run a stand-in in place of the download child; it sees the same command line (the
// program, then "--tolv-download") and the same pipes.
class IsolatedEngineTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }
    void TearDown() override { set_worker_executable_for_tests(QString()); }

    QString path(const QString& name) const { return dir_.filePath(name); }

    // A job that downloads `url` as `name` into the scratch folder's "out".
    Job file_job(qint64 id, const QString& url, const QString& name, int connections) const {
        const Job j = test::http_job(url, path(QStringLiteral("out")), connections, name, {}, id);
        QDir().mkpath(j.output_path);
        return j;
    }

    // Installs a stand-in child (support/stand_in.h) that saves its process id to $D/pid and
    // its job line to $D/jobline, then plays `steps`, where $D is the scratch folder and $M the
    // event marker.
    void use_child(const QString& steps) {
        const QString script = QStringLiteral("pid $D/pid\nline $D/jobline\n") + steps + QStringLiteral("\n");
        stand_in_.reset();
        stand_in_ = std::make_unique<test::StandIn>(
            dir_.path(), script.toUtf8().replace("$D", dir_.path().toUtf8()).replace("$M", MARKER));
        set_worker_executable_for_tests(test::StandIn::program());
    }

    // Runs `j` to its end through an IsolatedEngine and checks that it ended done with the
    // server's `size` bytes; `events` gets what it reported.
    void run_to_done(const Job& j, const test::TestHttpServer& server, qint64 size, QStringList& events) {
        IsolatedEngine e(j);
        Recorder rec;
        rec.attach(e);
        e.start();
        ASSERT_TRUE(e.wait(30000));
        events = rec.events();
        ASSERT_FALSE(events.isEmpty());
        ASSERT_TRUE(events.last().startsWith(QStringLiteral("done:"))) << events.last().toStdString();
        EXPECT_TRUE(test::file_matches_pattern(events.last().mid(5), size, server.seed()));
    }

    qint64 child_pid() const {
        QFile f(path(QStringLiteral("pid")));
        if (!f.open(QIODevice::ReadOnly)) return -1;
        return f.readAll().trimmed().toLongLong();
    }

    QTemporaryDir dir_;
    std::unique_ptr<test::StandIn> stand_in_;
};

TEST_F(IsolatedEngineTest, RelaysEventLinesInOrderAndIgnoresNoise) {
    use_child(QStringLiteral(R"(out starting up\n
out log: $M{"t":"progress","payload":{"downloaded_bytes":5,"filename":"a.bin"}}\n
out $M{not json\n
out $M[1,2]\n
out $M{"t":"bogus"}\n
out $M{"t":"progress"}\n
out    $M{"t":"progress","payload":{"segments":[{"start":0,"end":9,"done":3}]}}   \n
out $M{"t":"done","path":"/tmp/x/a.bin"}\n
out $M{"t":"progress","payload":{"downloaded_bytes":99}}\n)"));
    IsolatedEngine e(sample_job(), LaunchParams{.speed_limit_bps = 1024});
    Recorder rec;
    rec.attach(e);
    e.start();
    ASSERT_TRUE(e.wait(10000));

    EXPECT_EQ(rec.events(), (QStringList{
                                QStringLiteral("progress:{\"downloaded_bytes\":5,\"filename\":\"a.bin\"}"),
                                QStringLiteral("progress:{}"),
                                QStringLiteral("progress:{\"segments\":[{\"done\":3,\"end\":9,\"start\":0}]}"),
                                QStringLiteral("done:/tmp/x/a.bin"),
                            }));
    for (qint64 id : rec.ids()) EXPECT_EQ(id, 7);

    // The child got the whole job as one JSON line, lists and maps as JSON values.
    QFile f(path(QStringLiteral("jobline")));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const auto obj = nlohmann::json::parse(f.readAll().toStdString());
    EXPECT_EQ(obj.at("id"), 7);
    EXPECT_EQ(obj.at("url"), "http://127.0.0.1:9/some file.bin");
    EXPECT_TRUE(obj.at("segments").is_array());
    EXPECT_EQ(obj.at("segments")[0].at("done"), 10);
    EXPECT_EQ(obj.at("options").at("quality"), "best");
    EXPECT_EQ(obj.at("options").at("speed_limit_bps"), 1024);
    EXPECT_TRUE(obj.at("error_message").is_null());
}

TEST_F(IsolatedEngineTest, ChildLogRecordsReachThisProcessLogUnderTheirComponent) {
    use_child(QStringLiteral(R"(out $M{"t":"log","level":"WARNING","logger":"tolv.http","msg":"segment 2 failed"}\n
out $M{"t":"log","level":"INFO","logger":"tolv.http","msg":"http start job 7"}\n
out $M{"t":"log","level":"ERROR","logger":"evil\\nname","msg":"odd name"}\n
out $M{"t":"log","level":"INFO","logger":"tolv.http","msg":5}\n
out $M{"t":"done","path":"/f"}\n)"));
    LogCapture logs({"http", "isolated"});
    IsolatedEngine e(sample_job());
    Recorder rec;
    rec.attach(e);
    e.start();
    ASSERT_TRUE(e.wait(10000));
    EXPECT_EQ(rec.events(), QStringList{QStringLiteral("done:/f")});  // log records are no engine signals
    EXPECT_EQ(logs.lines(), (QStringList{
                                QStringLiteral("warning [tolv.http] segment 2 failed"),
                                QStringLiteral("info [tolv.http] http start job 7"),
                                QStringLiteral("error [tolv.isolated] odd name"),
                                QStringLiteral("info [tolv.http] "),
                            }));
}

TEST_F(IsolatedEngineTest, EventLinesNestedTooDeepAreSkipped) {
    // A child whose output nests 100,000 levels deep (in the payload, or as the final event
    // itself) must not take the parent down: such lines are malformed and skipped.
    const int deep = 100000;
    QFile lines(path(QStringLiteral("deep.txt")));
    ASSERT_TRUE(lines.open(QIODevice::WriteOnly));
    lines.write(QByteArray(MARKER) + R"({"t":"progress","payload":{"segments":)" + QByteArray(deep, '[') +
                QByteArray(deep, ']') + "}}\n");
    lines.write(QByteArray(MARKER) + R"({"t":"done","path":)" + QByteArray(deep, '{').replace("{", "{\"a\":") + "1" +
                QByteArray(deep, '}') + "}\n");
    lines.write(QByteArray(MARKER) + R"({"t":"progress","payload":{"downloaded_bytes":5}})" + "\n");
    lines.write(QByteArray(MARKER) + R"({"t":"done","path":"/tmp/x/a.bin"})" + "\n");
    lines.close();
    use_child(QStringLiteral("cat $D/deep.txt"));
    IsolatedEngine e(sample_job());
    Recorder rec;
    rec.attach(e);
    e.start();
    ASSERT_TRUE(e.wait(10000));
    EXPECT_EQ(rec.events(),
              (QStringList{QStringLiteral("progress:{\"downloaded_bytes\":5}"), QStringLiteral("done:/tmp/x/a.bin")}));
}

TEST_F(IsolatedEngineTest, FinalEventBecomesTheTerminalSignal) {
    struct Case {
        const char* line;
        const char* expected;
    } cases[] = {
        {R"({"t":"done","path":"/x/y.mp4"})", "done:/x/y.mp4"},
        {R"({"t":"done"})", "done:"},
        {R"({"t":"error","msg":"HTTP 404"})", "error:HTTP 404"},
        {R"({"t":"error","msg":""})", "error:download failed"},
        {R"({"t":"error"})", "error:download failed"},
        {R"({"t":"paused"})", "paused"},
        {R"({"t":"stopped"})", "stopped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        use_child(QStringLiteral("out $M%1\\n").arg(QString::fromUtf8(c.line)));
        IsolatedEngine e(sample_job());
        Recorder rec;
        rec.attach(e);
        e.start();
        ASSERT_TRUE(e.wait(10000));
        EXPECT_EQ(rec.events(), QStringList{QString::fromUtf8(c.expected)});
    }
}

TEST_F(IsolatedEngineTest, ChildEndingWithoutFinalEventReportsItsExitCode) {
    struct Case {
        const char* body;
        const char* rc;
    } cases[] = {
        {"exit 3", "3"},
        {"exit 0", "0"},
#ifdef _WIN32
        {"kill", "9"},  // TerminateProcess with 9
#else
        {"kill", "-9"},  // SIGKILL
#endif
        {"out $M{\"t\":\"done\",\"path\":\"/half\nexit 1", "1"},  // cut-off final line
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        use_child(QStringLiteral("out $M{\"t\":\"progress\",\"payload\":{\"progress\":1.5}}\\n\n") +
                  QString::fromUtf8(c.body));
        IsolatedEngine e(sample_job());
        Recorder rec;
        rec.attach(e);
        e.start();
        ASSERT_TRUE(e.wait(10000));
        EXPECT_EQ(rec.events(),
                  (QStringList{QStringLiteral("progress:{\"progress\":1.5}"),
                               QStringLiteral("error:the download process stopped unexpectedly (exit %1). Try again — "
                                              "the file resumes where it left off.")
                                   .arg(QString::fromUtf8(c.rc))}));
    }
}

TEST_F(IsolatedEngineTest, CrashAfterRequestedStopOrPauseReportsThatInstead) {
    // The child dies on the control line: the request it was given decides the signal.
    use_child(QStringLiteral("out $M{\"t\":\"progress\"}\\n\nline $D/cmd\nkill"));
    for (const bool stop : {true, false}) {
        IsolatedEngine e(sample_job());
        Recorder rec;
        rec.attach(e);
        e.start();
        ASSERT_TRUE(rec.wait_for(1));
        if (stop) {
            e.stop();
        } else {
            e.pause();
        }
        ASSERT_TRUE(e.wait(10000));
        EXPECT_EQ(rec.events().last(), stop ? QStringLiteral("stopped") : QStringLiteral("paused"));
    }
}

TEST_F(IsolatedEngineTest, ControlLinesReachTheChildInOrderIncludingOnesGivenBeforeItRan) {
    // The child echoes every control line back as a progress event (in its file name) and ends on "stop".
    use_child(QStringLiteral(R"(relay stop $M{"t":"progress","payload":{"filename":"{}"}}\n
out $M{"t":"stopped"}\n)"));
    IsolatedEngine e(sample_job());
    Recorder rec;
    rec.attach(e);
    e.pause();  // before the child exists: delivered right after the job line
    e.start();
    ASSERT_TRUE(rec.wait_for(1));
    e.resume();
    ASSERT_TRUE(rec.wait_for(2));
    e.pause();
    e.resume();
    e.stop();
    ASSERT_TRUE(e.wait(10000));
    EXPECT_EQ(rec.events(), (QStringList{
                                QStringLiteral("progress:{\"filename\":\"pause\"}"),
                                QStringLiteral("progress:{\"filename\":\"resume\"}"),
                                QStringLiteral("progress:{\"filename\":\"pause\"}"),
                                QStringLiteral("progress:{\"filename\":\"resume\"}"),
                                QStringLiteral("progress:{\"filename\":\"stop\"}"),
                                QStringLiteral("stopped"),
                            }));
    // A control line after the child has ended goes nowhere and does no harm.
    e.resume();
    e.stop();
}

#ifndef _WIN32
// A POSIX child can ignore the polite end (SIGTERM); on Windows the end is TerminateProcess.
TEST_F(IsolatedEngineTest, ChildIgnoringStopIsKilledAfterTheGracePeriod) {
    use_child(
QStringLiteral("ignore-term\nout $M{\"t\":\"progress\"}\\n\ndrain\nsleep 60000"));
    IsolatedEngine e(sample_job());
    Recorder rec;
    rec.attach(e);
    e.start();
    ASSERT_TRUE(rec.wait_for(1));
    const qint64 pid = child_pid();
    ASSERT_TRUE(process_alive(pid));
    QElapsedTimer t;
    t.start();
    e.stop();
    ASSERT_TRUE(e.wait(IsolatedEngine::KILL_GRACE_MS + 5000));
    EXPECT_GE(t.elapsed(), IsolatedEngine::KILL_GRACE_MS - 200);
    EXPECT_EQ(rec.events().last(), QStringLiteral("stopped"));
    EXPECT_FALSE(process_alive(pid));
}

#endif

TEST_F(IsolatedEngineTest, FinalEventIsReportedAtOnceAndTheChildReapedAfterwards) {
    // A child that takes its time to exit after its final event (as a large process does).
    use_child(QStringLiteral("out $M{\"t\":\"done\",\"path\":\"/f\"}\\n\nsleep 1000"));
    IsolatedEngine e(sample_job());
    std::atomic<int> alive_at_done{-1};
    QObject::connect(
        &e, &BaseEngine::sig_done, &e,
        [&](qint64, const QString&) { alive_at_done = process_alive(child_pid()) ? 1 : 0; }, Qt::DirectConnection);
    e.start();
    ASSERT_TRUE(e.wait(IsolatedEngine::KILL_GRACE_MS + 5000));
    EXPECT_EQ(alive_at_done.load(), 1);        // reported while the child was still there
    EXPECT_FALSE(process_alive(child_pid()));  // and the engine's thread ended only once it was gone
}

TEST_F(IsolatedEngineTest, ChildLingeringAfterItsFinalEventIsKilled) {
    use_child(QStringLiteral("out $M{\"t\":\"done\",\"path\":\"/f\"}\\n\nsleep 60000"));
    IsolatedEngine e(sample_job());
    Recorder rec;
    rec.attach(e);
    e.start();
    ASSERT_TRUE(e.wait(IsolatedEngine::KILL_GRACE_MS * 2 + 5000));
    EXPECT_EQ(rec.events(), QStringList{QStringLiteral("done:/f")});
    EXPECT_FALSE(process_alive(child_pid()));
}

TEST_F(IsolatedEngineTest, RunsInProcessWhenNoChildCanBeStarted) {
    test::TestHttpServer server(200'000);
    set_worker_executable_for_tests(path(QStringLiteral("no-such-program")));
    QStringList ev;
    run_to_done(file_job(3, server.url(QStringLiteral("/data.bin")), QStringLiteral("data.bin"), 2), server, 200'000,
                ev);
}

TEST_F(IsolatedEngineTest, InProcessEngineObeysTheWrapperStop) {
    test::TestHttpServer server(50'000'000);
    server.faults().rate_bps = 200'000;
    set_worker_executable_for_tests(path(QStringLiteral("no-such-program")));
    const Job j = file_job(4, server.url(QStringLiteral("/slow.bin")), QStringLiteral("slow.bin"), 8);
    IsolatedEngine e(j);
    Recorder rec;
    rec.attach(e);
    e.start();
    ASSERT_TRUE(rec.wait_for(1, 10000));  // first progress: the transfer is under way
    e.stop();
    ASSERT_TRUE(e.wait(10000));
    EXPECT_EQ(rec.events().last(), QStringLiteral("stopped"));
}

// The real download child against a local server: the whole road of one file through a child
// process, for a child forked from the fork server and for one started from the executable.
// Windows has no fork: every child is started from the executable there.
TEST_F(IsolatedEngineTest, RealDownloadChildFetchesAFile) {
    test::TestHttpServer server(300'000);
    for (const bool forked : {true, false}) {
        SCOPED_TRACE(forked ? "forked" : "started from the executable");
        set_worker_executable_for_tests(QCoreApplication::applicationFilePath(), forked);
#ifdef _WIN32
        EXPECT_FALSE(download_children_forked());
#else
        EXPECT_EQ(download_children_forked(), forked);
#endif
        QStringList ev;
        run_to_done(file_job(forked ? 5 : 15, server.url(QStringLiteral("/real.bin")),
                             forked ? QStringLiteral("forked.bin") : QStringLiteral("executed.bin"), 8),
                    server, 300'000, ev);
        ASSERT_FALSE(ev.isEmpty());
        EXPECT_TRUE(ev.first().startsWith(QStringLiteral("progress:")));
    }
}

#ifndef _WIN32
// Forked children hold nothing of each other or of the server: closing one child's input ends
// that child (it had no job line: exit code 1) while its sibling still waits, and a killed one
// reports the signal. A child given up early leaves the server up; a server that is stopped or
// killed is started again, and a child of a killed server is still ended when asked.
TEST_F(IsolatedEngineTest, ForkedChildrenAreApartFromEachOtherAndFromTheServer) {
    set_worker_executable_for_tests(QCoreApplication::applicationFilePath(), true);
    ASSERT_TRUE(download_children_forked());
    std::unique_ptr<ChildProcess> a = start_download_child(), b = start_download_child(), c = start_download_child();
    for (ChildProcess* p : {a.get(), b.get(), c.get()}) {
        ASSERT_TRUE(p->wait_started(1000) && p->running());
        // Standard input (a socket) and output (a pipe) are its only channels: no pipe or socket
        // of the server's or of another child's stays open in it (it closes them right after
        // the fork, which may still be under way).
        const QString fds = QStringLiteral("/proc/%1/fd").arg(p->pid());
        QStringList foreign;
        QElapsedTimer t;
        t.start();
        do {
            foreign.clear();
            for (const QString& fd : QDir(fds).entryList(QDir::System | QDir::NoDotAndDotDot)) {
                const QString target = QFile::symLinkTarget(fds + "/" + fd);
                const bool channel =
                    target.contains("socket:") || target.contains("pipe:") || target.contains("signalfd");
                if (fd.toInt() > 2 && channel) foreign << fd + " -> " + target;
            }
            if (foreign.isEmpty()) break;
            QThread::msleep(10);
        } while (t.elapsed() < 3000);
        EXPECT_TRUE(foreign.isEmpty()) << foreign.join(", ").toStdString();
    }
    a->close_input();
    ASSERT_TRUE(a->wait_finished(5000));
    EXPECT_EQ(a->exit_code(), std::optional<int>(1));
    EXPECT_TRUE(b->running());
    EXPECT_FALSE(b->wait_finished(300));
    b->kill();
    ASSERT_TRUE(b->wait_finished(5000));
    EXPECT_EQ(b->exit_code(), std::optional<int>(-SIGKILL));
    // What is written reaches the third through its input: an unreadable job line ends it.
    const auto parent_of = [](qint64 pid) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly)) return qint64(-1);
        return stat.readAll().split(')').value(1).trimmed().split(' ').value(1).toLongLong();
    };
    const qint64 server = parent_of(c->pid());
    EXPECT_TRUE(c->write("{not json\n", 1000));
    ASSERT_TRUE(c->wait_finished(5000));
    EXPECT_EQ(c->exit_code(), std::optional<int>(1));
    // A child given up before it ended (its status pipe closed here) does not take the server
    // down when the server reports its end: the next child still comes from the same server.
    std::unique_ptr<ChildProcess> dropped = start_download_child();
    ASSERT_TRUE(dropped->wait_started(1000));
    dropped.reset();
    QThread::msleep(300);
    std::unique_ptr<ChildProcess> next = start_download_child();
    ASSERT_TRUE(next->wait_started(1000));
    EXPECT_EQ(parent_of(next->pid()), server);
    end_unused_child(*next);

    const auto is_server = [](qint64 pid) {
        QFile cmd(QStringLiteral("/proc/%1/cmdline").arg(pid));
        return cmd.open(QIODevice::ReadOnly) && cmd.readAll().contains("--tolv-forkserver");
    };

    // Stopped: the next children come from a new server.
    stop_download_fork_server();
    ASSERT_TRUE(download_children_forked());
    std::unique_ptr<ChildProcess> d = start_download_child();
    ASSERT_TRUE(d->wait_started(1000));
    const qint64 second = parent_of(d->pid());
    EXPECT_NE(second, server);
    EXPECT_TRUE(is_server(second));

    // Killed: a child of that server is no longer anybody's to signal. Asked to end, it is told
    // through its input, also once a newer server runs (which would not know its number), and
    // its end shows as the end of its output.
    ASSERT_EQ(::kill(static_cast<pid_t>(second), SIGKILL), 0);
    const auto dead = [&] {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(second));
        return stat.open(QIODevice::ReadOnly) && stat.readAll().split(')').value(1).trimmed().startsWith('Z');
    };
    for (int i = 0; i < 500 && !dead(); ++i) QThread::msleep(10);
    ASSERT_TRUE(dead());
    std::unique_ptr<ChildProcess> meanwhile = start_download_child();  // finds the server gone
    end_unused_child(*meanwhile);
    ASSERT_TRUE(download_children_forked());
    std::unique_ptr<ChildProcess> e = start_download_child();
    ASSERT_TRUE(e->wait_started(1000));
    const qint64 third = parent_of(e->pid());
    EXPECT_TRUE(is_server(third)) << "the child's parent is " << third << ", this program "
                                  << QCoreApplication::applicationPid();
    EXPECT_NE(third, second);
    d->kill();  // nothing asked of d since its server died: kill() must find that out itself
    EXPECT_TRUE(d->wait_finished(5000));
    EXPECT_EQ(d->exit_code(), std::nullopt);  // told by no one
    end_unused_child(*e);
    EXPECT_EQ(e->exit_code(), std::optional<int>(1));
}
#endif

#ifndef _WIN32
namespace {

// A stand-in fork server: saves the named variables as it finds them at its start to the file
// (the argument is "<file> <name>,<name>..."), then serves children that write them to their
// output, one "name=value" (or "name unset") a line.
std::vector<QByteArray> g_env_names;

QByteArray env_report() {
    QByteArray out;
    for (const QByteArray& n : g_env_names) {
        const char* v = ::getenv(n.constData());
        out += v ? n + '=' + v + '\n' : n + " unset\n";
    }
    return out;
}

int env_child(void*) {
    test::stand_in_write(env_report());
    return 0;
}

const test::RegisterStandInStep serve_env_step("serve-env", [](const QByteArray& arg) {
    const QList<QByteArray> parts = arg.split(' ');
    for (const QByteArray& n : parts.value(1).split(',')) g_env_names.push_back(n);
    QFile f(QString::fromUtf8(parts.value(0)));
    if (!f.open(QIODevice::WriteOnly) || f.write(env_report()) < 0) return 1;
    f.close();
    return platform::serve_forks(platform::FORK_SERVER_FD, &env_child, nullptr);
});

}  // namespace

// What the fork server is started with for itself (the loader's settings) is its own: its
// children, and what they start, see the environment as it was, and a variable this process
// already has keeps its value everywhere.
TEST_F(IsolatedEngineTest, ServerOnlyEnvironmentNeverReachesTheForkedChildren) {
    qputenv("TOLV_TEST_KEPT", "mine");
    qunsetenv("TOLV_TEST_SERVER_ONLY");
    const QString seen = path(QStringLiteral("server-env"));
    const test::StandIn stand_in(
        dir_.path(), "call serve-env " + seen.toUtf8() + " TOLV_TEST_SERVER_ONLY,TOLV_TEST_KEPT,TOLV_FORK_SERVER_ONLY\n");
    platform::ForkServer server;
    ASSERT_TRUE(server.start(test::StandIn::program(), {}, 10000, nullptr,
                             {QStringLiteral("TOLV_TEST_SERVER_ONLY=1"), QStringLiteral("TOLV_TEST_KEPT=server")}));
    QFile f(seen);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), "TOLV_TEST_SERVER_ONLY=1\nTOLV_TEST_KEPT=mine\nTOLV_FORK_SERVER_ONLY=TOLV_TEST_SERVER_ONLY\n");
    const std::optional<platform::ForkedChild> child = server.fork_child();
    ASSERT_TRUE(child);
    ::close(child->input);
    QByteArray out;
    char buf[256];
    for (ssize_t k; (k = ::read(child->output, buf, sizeof buf)) > 0;) out.append(buf, k);
    EXPECT_EQ(out, "TOLV_TEST_SERVER_ONLY unset\nTOLV_TEST_KEPT=mine\nTOLV_FORK_SERVER_ONLY unset\n");
    bool gone = false;
    ASSERT_GT(platform::read_child_pid(child->status, 10000), 0);
    EXPECT_EQ(platform::read_child_status(child->status, 10000, gone), std::optional<int>(0));
    ::close(child->output);
    ::close(child->status);
    server.stop();
    qunsetenv("TOLV_TEST_KEPT");
}
#endif

// A real child whose segment requests all fail: each failed attempt, with its reason, reaches
// this process's log, and the final message names the last reason.
TEST_F(IsolatedEngineTest, RealChildFailureReasonsReachTheLogAndTheFinalMessage) {
    test::TestHttpServer server(500'000);
    server.faults().range_status_count = 100;
    server.faults().range_status_code = 503;
    set_worker_executable_for_tests(QCoreApplication::applicationFilePath(), true);
    const Job j = file_job(8, server.url(QStringLiteral("/busy.bin")), QStringLiteral("busy.bin"), 1);
    LogCapture logs({"http"});
    IsolatedEngine e(j);
    Recorder rec;
    rec.attach(e);
    e.start();
    ASSERT_TRUE(e.wait(30000));
    const QStringList ev = rec.events();
    ASSERT_FALSE(ev.isEmpty());
    EXPECT_EQ(ev.last(), QStringLiteral("error:Download incomplete \u2014 a connection failed. Last error: HTTP 503 "
                                        "instead of 206 Partial Content"));
    const QStringList lines = logs.lines();
    EXPECT_TRUE(lines.contains(QStringLiteral("info [tolv.http] http start job 8 -> busy.bin (500000, ranges=true)")))
        << lines.join('\n').toStdString();
    for (int retry = 1; retry <= 5; ++retry)
        EXPECT_TRUE(lines.contains(QStringLiteral("warning [tolv.http] job 8: segment 0 failed (retry %1/5): HTTP 503 "
                                                  "instead of 206 Partial Content")
                                       .arg(retry)))
            << retry;
    EXPECT_TRUE(lines.contains(
        QStringLiteral("warning [tolv.http] job 8: segment 0 given up: HTTP 503 instead of 206 Partial Content")));
    // The child keeps no log file of its own.
    EXPECT_FALSE(QFileInfo::exists(log_path()));
}

// A running download told to keep fewer connections (its share of its server's) closes the
// others as their pieces end, in its child and in the in-process fall-back, and still completes.
TEST_F(IsolatedEngineTest, FewerConnectionsReachARunningDownload) {
    for (const bool child : {true, false}) {
        SCOPED_TRACE(child ? "child" : "in process");
        test::TestHttpServer server(8'000'000);
        server.faults().rate_bps = 2'000'000;  // per answer: pieces of the file take a while
        set_worker_executable_for_tests(
            child ? QCoreApplication::applicationFilePath() : path(QStringLiteral("no-such-program")), true);
        const Job j = file_job(child ? 11 : 21, server.url(QStringLiteral("/shared.bin")),
                               child ? QStringLiteral("c.bin") : QStringLiteral("p.bin"), 8);
        IsolatedEngine e(j);
        Recorder rec;
        rec.attach(e);
        e.start();
        QElapsedTimer t;
        t.start();
        while (server.in_flight() < 4 && t.elapsed() < 10000) QThread::msleep(10);
        ASSERT_GE(server.in_flight(), 4);
        e.set_max_connections(2);
        // Each connection beyond the two leaves its piece at once; what is left of it goes to the two.
        t.restart();
        while (server.in_flight() > 2 && t.elapsed() < 10000) QThread::msleep(10);
        EXPECT_LE(server.in_flight(), 2);
        EXPECT_TRUE(e.isRunning());  // cut in the middle of the pieces, not after them
        const int peak_after = [&] {
            int peak = 0;
            for (int i = 0; i < 30; ++i, QThread::msleep(10)) peak = std::max(peak, server.in_flight());
            return peak;
        }();
        EXPECT_LE(peak_after, 2);
        ASSERT_TRUE(e.wait(60000));
        ASSERT_TRUE(rec.events().last().startsWith(QStringLiteral("done:"))) << rec.events().last().toStdString();
        EXPECT_TRUE(test::file_matches_pattern(rec.events().last().mid(5), 8'000'000, server.seed()));
    }
}

// A job line carrying a checksum is checked in the child as well: the parent hears that the
// file is being verified, then the mismatch; nothing is left under the final name.
TEST_F(IsolatedEngineTest, RealChildChecksTheChecksumOfItsJobLine) {
    test::TestHttpServer server(400'000);
    set_worker_executable_for_tests(QCoreApplication::applicationFilePath(), true);
    Job j = file_job(9, server.url(QStringLiteral("/sum.bin")), QStringLiteral("sum.bin"), 4);
    const QString zeros(32, u'0');
    j.options.checksum = QStringLiteral("md5:") + zeros;
    IsolatedEngine e(j);
    Recorder rec;
    rec.attach(e);
    e.start();
    ASSERT_TRUE(e.wait(30000));
    const QStringList ev = rec.events();
    ASSERT_GE(ev.size(), 2);
    const QString md5 = QString::fromLatin1(
        QCryptographicHash::hash(test::pattern_bytes(0, 400'000, server.seed()), QCryptographicHash::Md5).toHex());
    EXPECT_EQ(ev.last(), QStringLiteral("error:The downloaded file does not match its checksum (expected md5:%1, got "
                                        "md5:%2).")
                             .arg(zeros, md5));
    EXPECT_EQ(ev[ev.size() - 2], QStringLiteral("progress:{\"downloaded_bytes\":400000,\"eta_seconds\":0,\"progress\":100.0,"
                                             "\"speed_bps\":0,\"total_bytes\":400000,\"verifying\":true}"));
    EXPECT_FALSE(QFileInfo::exists(QDir(j.output_path).filePath(QStringLiteral("sum.bin"))));
}

// An HTTP download paused in a real child idles there; a stop then ends it with "stopped" and
// leaves the partial data for a later run.
// A new limit reaches a running download, in its child and in the in-process fall-back.
TEST_F(IsolatedEngineTest, ANewSpeedLimitSlowsARunningDownload) {
    test::TestHttpServer server(50'000'000);
    const auto downloaded = [](const QStringList& events) {
        for (auto it = events.crbegin(); it != events.crend(); ++it) {
            if (!it->startsWith(QStringLiteral("progress:"))) continue;
            const auto p = nlohmann::json::parse(it->mid(9).toStdString(), nullptr, false);
            if (p.contains("downloaded_bytes")) return p["downloaded_bytes"].get<qint64>();
        }
        return qint64(-1);
    };
    const qint64 slow = 200'000;
    for (const bool child : {true, false}) {
        SCOPED_TRACE(child ? "child" : "in process");
        set_worker_executable_for_tests(
            child ? QCoreApplication::applicationFilePath() : path(QStringLiteral("no-such-program")), true);
        Job j = file_job(child ? 8 : 18, server.url(QStringLiteral("/limited.bin")),
                         child ? QStringLiteral("c.bin") : QStringLiteral("p.bin"), 4);
        IsolatedEngine e(j, LaunchParams{.speed_limit_bps = 2'000'000});
        Recorder rec;
        rec.attach(e);
        e.start();
        ASSERT_TRUE(rec.wait_for(2, 10000));  // the first report, then bytes under way
        e.set_speed_limit(slow);
        QThread::msleep(1000);  // what was under way when the limit came
        const qint64 from = downloaded(rec.events());
        QElapsedTimer between;
        between.start();
        QThread::msleep(2000);
        const qint64 to = downloaded(rec.events());
        const qint64 waited_ms = between.elapsed();  // a busy machine may sleep longer
        e.stop();
        ASSERT_TRUE(e.wait(10000));
        ASSERT_GE(from, 0);
        EXPECT_GT(to, from);
        // The time between the readings at the new limit, plus half a second at either end for
        // the reports they read (one every half second); the old limit would have brought ten
        // times more.
        EXPECT_LT(to - from, slow * (waited_ms + 1000) / 1000) << from << " -> " << to << " in " << waited_ms << " ms";
        EXPECT_EQ(rec.events().last(), QStringLiteral("stopped"));
    }
}

TEST_F(IsolatedEngineTest, RealChildPausedInPlaceThenStoppedReportsStopped) {
    test::TestHttpServer server(20'000'000);
    server.faults().rate_bps = 400'000;
    set_worker_executable_for_tests(QCoreApplication::applicationFilePath(), true);
    const Job j = file_job(6, server.url(QStringLiteral("/paused.bin")), QStringLiteral("paused.bin"), 2);
    IsolatedEngine e(j);
    Recorder rec;
    rec.attach(e);
    e.start();
    ASSERT_TRUE(rec.wait_for(1, 10000));
    e.pause();
    QThread::msleep(1000);
    EXPECT_TRUE(e.isRunning());  // the child stays, paused in place
    e.stop();
    ASSERT_TRUE(e.wait(10000));
    const QStringList ev = rec.events();
    EXPECT_EQ(ev.last(), QStringLiteral("stopped"));
    EXPECT_FALSE(ev.contains(QStringLiteral("paused")));
    EXPECT_TRUE(QFileInfo::exists(j.output_path + QStringLiteral("/paused.bin.part")));
    EXPECT_FALSE(QFileInfo::exists(j.output_path + QStringLiteral("/paused.bin")));
}

}  // namespace
