/*
 * Runs a format probe in a child process and turns whatever happens into one JSON map. The request
 * goes to the child's stdin, the wait watches the clock and the cancel flag, and
 * _read_probe_reply() picks the reply out of the collected stdout. If the child cannot start, the
 * probe runs in this process instead.
 */
#include "probes/probe_client.h"

#include <algorithm>

#include <QElapsedTimer>
#include <QProcess>

#include "core/json_input.h"
#include "core/logging.h"
#include "engines/isolation/children.h"
#include "platform/process.h"
#include "probes/video_probe.h"

namespace tolv {

namespace {

Logger log() {
    return get_logger("probe");
}

nlohmann::ordered_json failure(const std::string& error, const QString& url) {
    return {{"ok", false}, {"error", error}, {"page_url", url.toStdString()}};
}

}  // namespace

nlohmann::ordered_json _read_probe_reply(const QByteArray& output, const QString& url, int exit_code) {
    const QByteArray text = QString::fromUtf8(output).toUtf8();  // invalid bytes replaced
    // The last marker counts, so anything the child printed before its reply is skipped.
    const qsizetype at = text.lastIndexOf(MARKER);
    if (at < 0) {
        log()->warn("isolated probe produced no result (exit={}) for {}", exit_code, url.toStdString());
        return failure("couldn't read formats (the page may block automated access)", url);
    }
    const QByteArray body = text.mid(at + qstrlen(MARKER));
    auto reply = parse_json_input(body);
    if (reply.is_discarded()) return failure("bad probe output", url);
    return reply;
}

nlohmann::ordered_json probe_formats(const QString& url, const QString& cookie, const QString& ua,
                                     const QString& referer, double timeout_s, const std::atomic<bool>* cancel) {
    const nlohmann::ordered_json request = {{"kind", "formats"},
                                            {"url", url.toStdString()},
                                            {"cookie", cookie.toStdString()},
                                            {"ua", ua.toStdString()},
                                            {"referer", referer.toStdString()}};
    const QStringList cmd = worker_cmd(QStringLiteral("--tolv-worker"));
    QProcess proc;
    proc.setProgram(cmd.value(0));
    proc.setArguments(cmd.mid(1));
    proc.setStandardErrorFile(QProcess::nullDevice());
    platform::hide_console(proc);
    proc.start();
    if (!proc.waitForStarted(15000)) {
        log()->warn("could not spawn probe worker ({}); running in-process", proc.errorString().toStdString());
        try {
            return probe_formats_local(url, cookie, ua, referer);
        } catch (const std::exception& e) {
            return failure(std::string("probe failed: ") + e.what(), url);
        }
    }
    const std::string body = request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    proc.write(body.data(), static_cast<qint64>(body.size()));
    // The child reads until the end of its input; without this close it would wait for more until
    // the time-out.
    proc.closeWriteChannel();
    // 2.5 s gives 2500 ms; zero or a negative value means 90 s.
    const int timeout_ms = timeout_s > 0 ? static_cast<int>(timeout_s * 1000) : 90000;
    QElapsedTimer clock;
    clock.start();
    bool ended = false;
    while (!ended && clock.elapsed() < timeout_ms) {
        if (cancel && cancel->load()) {
            proc.kill();
            proc.waitForFinished(5000);
            return failure("format probe cancelled", url);
        }
        // With a cancel flag the wait is cut into slices: a limit of 250 ms is waited as about
        // 100, 100 and 50. Without one, a single wait covers the whole limit. The clock may pass
        // the limit after the loop test, and a step of -1 would make QProcess wait forever, hence
        // the minimum of 1 below.
        const int step = cancel ? static_cast<int>(std::min<qint64>(100, timeout_ms - clock.elapsed())) : timeout_ms;
        // waitForFinished() also returns false for a process that has already ended, so the state
        // is checked too.
        ended = proc.waitForFinished(std::max(1, step)) || proc.state() == QProcess::NotRunning;
    }
    if (!ended) {
        proc.kill();
        proc.waitForFinished(5000);
        log()->warn("isolated format probe timed out for {}", url.toStdString());
        return failure("format probe timed out", url);
    }
    // The code, -1 after a crash, only serves the log: a complete reply printed before a bad exit
    // is still used.
    const int rc = proc.exitStatus() == QProcess::NormalExit ? proc.exitCode() : -1;
    return _read_probe_reply(proc.readAllStandardOutput(), url, rc);
}

}  // namespace tolv
