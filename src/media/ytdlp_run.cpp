#include "media/ytdlp_run.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>

#include "core/errors.h"
#include "platform/process.h"

namespace tolv {

namespace {

QString text_of(const nlohmann::ordered_json& v) {
    if (v.is_string()) return QString::fromStdString(v.get<std::string>());
    if (v.is_number_integer()) return QString::number(v.get<long long>());
    if (v.is_number()) return QString::number(v.get<double>(), 'f', 0);
    if (v.is_boolean()) return v.get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
    return QString::fromStdString(v.dump());
}

QStringList texts_of(const nlohmann::ordered_json& v) {
    QStringList out;
    if (v.is_array()) {
        for (const auto& e : v) out << text_of(e);
    } else if (!v.is_null()) {
        out << text_of(v);
    }
    return out;
}

// yt-dlp splits the argument lists of --postprocessor-args / --downloader-args like a POSIX
// shell: quote what would be split.
QString shell_join(const QStringList& parts) {
    QStringList out;
    static const QRegularExpression plain(QStringLiteral(R"(^[A-Za-z0-9_+\-.,/:=@%]+$)"));
    for (const QString& p : parts) {
        if (plain.match(p).hasMatch()) {
            out << p;
        } else {
            QString q = p;
            q.replace(QLatin1Char('\''), QStringLiteral("'\"'\"'"));
            out << QLatin1Char('\'') + q + QLatin1Char('\'');
        }
    }
    return out.join(QLatin1Char(' '));
}

bool truth(const nlohmann::ordered_json& v) {
    return v.is_boolean() ? v.get<bool>() : !v.is_null();
}

}  // namespace

QStringList ytdlp_args(const nlohmann::ordered_json& opts) {
    QStringList a{QStringLiteral("--ignore-config"), QStringLiteral("--no-colors")};
    for (const auto& [key, v] : opts.items()) {
        if (key == "format") {
            a << QStringLiteral("-f") << text_of(v);
        } else if (key == "outtmpl") {
            a << QStringLiteral("-o") << text_of(v);
        } else if (key == "continuedl") {
            a << (truth(v) ? QStringLiteral("--continue") : QStringLiteral("--no-continue"));
        } else if (key == "quiet") {
            if (truth(v)) a << QStringLiteral("--quiet");
        } else if (key == "no_warnings") {
            if (truth(v)) a << QStringLiteral("--no-warnings");
        } else if (key == "noprogress") {
            // The console progress bar is yt-dlp's own; our progress hooks below need progress
            // output switched on, so this option has no flag of its own.
        } else if (key == "noplaylist") {
            if (truth(v)) a << QStringLiteral("--no-playlist");
        } else if (key == "skip_download") {
            if (truth(v)) a << QStringLiteral("--skip-download");
        } else if (key == "dump_single_json") {
            if (truth(v)) a << QStringLiteral("--dump-single-json");
        } else if (key == "retries") {
            a << QStringLiteral("--retries") << text_of(v);
        } else if (key == "fragment_retries") {
            a << QStringLiteral("--fragment-retries") << text_of(v);
        } else if (key == "skip_unavailable_fragments") {
            a << (truth(v) ? QStringLiteral("--skip-unavailable-fragments")
                           : QStringLiteral("--abort-on-unavailable-fragments"));
        } else if (key == "progress_hooks") {
            if (truth(v)) {
                a << QStringLiteral("--progress") << QStringLiteral("--newline")
                  << QStringLiteral("--progress-template")
                  << QStringLiteral("download:") + QLatin1String(PROGRESS_TAG) + QStringLiteral("%(progress)j")
                  << QStringLiteral("--print")
                  << QStringLiteral("before_dl:") + QLatin1String(NAME_TAG) + QStringLiteral("%(_filename)s")
                  << QStringLiteral("--print")
                  << QStringLiteral("after_move:") + QLatin1String(FILE_TAG) + QStringLiteral("%(filepath)s");
            }
        } else if (key == "postprocessors") {
            for (const auto& pp : v) {
                if (pp.value("key", "") != "FFmpegExtractAudio") {
                    throw RuntimeError(QStringLiteral("no command-line form for the post-processor %1")
                                           .arg(QString::fromStdString(pp.dump())));
                }
                a << QStringLiteral("--extract-audio");
                if (pp.contains("preferredcodec"))
                    a << QStringLiteral("--audio-format") << text_of(pp["preferredcodec"]);
                if (pp.contains("preferredquality")) {
                    QString q = text_of(pp["preferredquality"]);
                    // A bare number is a bit rate in kbit/s for the library, a VBR level for the flag.
                    if (!q.isEmpty() && q.back().isDigit() && q.toInt() > 10) q += QLatin1Char('K');
                    a << QStringLiteral("--audio-quality") << q;
                }
            }
        } else if (key == "merge_output_format") {
            a << QStringLiteral("--merge-output-format") << text_of(v);
        } else if (key == "postprocessor_args" || key == "external_downloader_args") {
            const QString flag = key == "postprocessor_args" ? QStringLiteral("--postprocessor-args")
                                                             : QStringLiteral("--downloader-args");
            for (const auto& [name, list] : v.items()) {
                QString who = QString::fromStdString(name);
                if (key == "postprocessor_args" && who == QLatin1String("merger")) who = QStringLiteral("Merger");
                a << flag << who + QLatin1Char(':') + shell_join(texts_of(list));
            }
        } else if (key == "ffmpeg_location") {
            a << QStringLiteral("--ffmpeg-location") << text_of(v);
        } else if (key == "ratelimit") {
            a << QStringLiteral("--limit-rate") << text_of(v);
        } else if (key == "http_headers") {
            for (const auto& [name, value] : v.items()) {
                a << QStringLiteral("--add-headers")
                  << QString::fromStdString(name) + QLatin1Char(':') + text_of(value);
            }
        } else if (key == "impersonate") {
            a << QStringLiteral("--impersonate") << text_of(v);
        } else if (key == "extractor_args") {
            for (const auto& [ie, args] : v.items()) {
                QStringList parts;
                for (const auto& [k, vals] : args.items()) {
                    parts << QString::fromStdString(k) + QLatin1Char('=') + texts_of(vals).join(QLatin1Char(','));
                }
                a << QStringLiteral("--extractor-args")
                  << QString::fromStdString(ie) + QLatin1Char(':') + parts.join(QLatin1Char(';'));
            }
        } else if (key == "cookiefile") {
            a << QStringLiteral("--cookies") << text_of(v);
        } else if (key == "cookiesfrombrowser") {
            // (browser, profile, keyring, container)
            const QStringList p = texts_of(v);
            QString browser_arg = p.value(0);
            if (v.is_array() && v.size() > 2 && !v[2].is_null()) browser_arg += QLatin1Char('+') + p.value(2);
            if (v.is_array() && v.size() > 1 && !v[1].is_null()) browser_arg += QLatin1Char(':') + p.value(1);
            if (v.is_array() && v.size() > 3 && !v[3].is_null()) browser_arg += QStringLiteral("::") + p.value(3);
            a << QStringLiteral("--cookies-from-browser") << browser_arg;
        } else if (key == "external_downloader") {
            a << QStringLiteral("--downloader") << text_of(v);
        } else {
            throw RuntimeError(
                QStringLiteral("no command-line form for the yt-dlp option %1").arg(QString::fromStdString(key)));
        }
    }
    return a;
}

namespace {
// A field no info has, with "$" as its default: the default is not expanded as a variable.
const QString LITERAL_DOLLAR = QStringLiteral("%(tolv_literal|$)s");
}  // namespace

QString escape_template(const QString& text) {
    QString s = text;
    s.replace(QLatin1Char('%'), QStringLiteral("%%"));
    s.replace(QLatin1Char('$'), LITERAL_DOLLAR);
    return s;
}

QString unescape_template(const QString& tmpl) {
    QString s = tmpl;
    s.replace(LITERAL_DOLLAR, QStringLiteral("$"));
    s.replace(QStringLiteral("%%"), QStringLiteral("%"));
    return s;
}

bool template_has_fields(const QString& tmpl) {
    QString s = tmpl;
    s.remove(LITERAL_DOLLAR);
    s.remove(QStringLiteral("%%"));
    return s.contains(QLatin1String("%("));
}

QString ytdlp_error_message(const QByteArray& stderr_text) {
    const QString text = QString::fromUtf8(stderr_text);
    const QStringList lines = text.split(QRegularExpression(QStringLiteral("[\r\n]+")), Qt::SkipEmptyParts);
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        const int at = it->indexOf(QLatin1String("ERROR: "));
        if (at >= 0) return it->mid(at + 7).trimmed();
    }
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        if (it->contains(QLatin1String(": error: "))) return it->trimmed();
    }
    if (text.contains(QLatin1String("Traceback (most recent call last)"))) {
        for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
            if (!it->trimmed().isEmpty() && !it->startsWith(QLatin1Char(' '))) return it->trimmed();
        }
    }
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        if (!it->trimmed().isEmpty() && !it->startsWith(QLatin1String("WARNING:"))) return it->trimmed();
    }
    return {};
}

std::optional<YtDlpEscapedFailure> ytdlp_escaped_failure(const QByteArray& stderr_text) {
    const QString text = QString::fromUtf8(stderr_text);
    if (!text.contains(QLatin1String("Traceback (most recent call last)")) || text.contains(QLatin1String("ERROR: ")))
        return std::nullopt;
    const QStringList lines = text.split(QRegularExpression(QStringLiteral("[\r\n]+")), Qt::SkipEmptyParts);
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        if (it->trimmed().isEmpty() || it->startsWith(QLatin1Char(' '))) continue;
        const QString last = it->trimmed();
        const int colon = last.indexOf(QLatin1String(": "));
        QString kind = colon < 0 ? last : last.left(colon);
        // "http.cookiejar.LoadError" reads as "LoadError", the class's own name.
        kind = kind.mid(kind.lastIndexOf(QLatin1Char('.')) + 1);
        return YtDlpEscapedFailure{kind, colon < 0 ? QString() : last.mid(colon + 2).trimmed()};
    }
    return std::nullopt;
}

nlohmann::json parse_progress_record(const QByteArray& json_text) {
    auto j = nlohmann::json::parse(json_text.constData(), json_text.constData() + json_text.size(), nullptr, false);
    if (!j.is_discarded()) return j;
    // Python's json writes the non-standard NaN / Infinity for unknown numbers.
    QByteArray fixed = json_text;
    static const QRegularExpression bad(QStringLiteral(R"((:\s*)-?(NaN|Infinity)(\s*[,}]))"));
    QString s = QString::fromUtf8(fixed);
    s.replace(bad, QStringLiteral("\\1null\\3"));
    fixed = s.toUtf8();
    return nlohmann::json::parse(fixed.constData(), fixed.constData() + fixed.size(), nullptr, false);
}

YtDlpExit run_ytdlp(const YtDlpCommand& cmd, const QStringList& args,
                    const std::function<void(const QByteArray&)>& on_line, const std::function<bool()>& should_end,
                    int timeout_ms, int grace_ms) {
    YtDlpExit r;
    if (!cmd.valid()) {
        r.start_error = ytdlp_missing_message();
        return r;
    }
    QProcess proc;
    cmd.apply(proc, args);
    proc.setStandardInputFile(QProcess::nullDevice());
    platform::prepare_outside_program(proc);
    proc.start(QIODevice::ReadOnly);
    if (!proc.waitForStarted(15000)) {
        r.start_error = QStringLiteral("could not start yt-dlp (%1): %2").arg(cmd.describe(), proc.errorString());
        return r;
    }
    r.started = true;
    const qint64 pid = proc.processId();
    platform::end_with_this_process(pid);
    QByteArray pending;
    auto drain = [&] {
        pending += proc.readAllStandardOutput();
        r.stderr_text += proc.readAllStandardError();
        if (r.stderr_text.size() > (1 << 20)) r.stderr_text = r.stderr_text.right(1 << 19);
        qsizetype nl;
        while ((nl = pending.indexOf('\n')) >= 0) {
            QByteArray line = pending.left(nl);
            pending.remove(0, nl + 1);
            if (line.endsWith('\r')) line.chop(1);
            if (on_line) on_line(line);
        }
    };
    QElapsedTimer clock;
    clock.start();
    QDeadlineTimer kill_at(QDeadlineTimer::Forever);
    bool ending = false;
    while (proc.state() != QProcess::NotRunning) {
        if (!proc.waitForReadyRead(100)) proc.waitForFinished(50);
        drain();
        if (!ending) {
            const bool timed_out = timeout_ms > 0 && clock.elapsed() > timeout_ms;
            if (timed_out || (should_end && should_end())) {
                ending = true;
                r.interrupted = true;
                r.timed_out = timed_out;
                if (!platform::interrupt_process_group(pid)) {
                    proc.kill();
                }
                kill_at = QDeadlineTimer(grace_ms);
            }
        } else if (kill_at.hasExpired()) {
            platform::kill_process_group(pid);
            proc.kill();
            kill_at = QDeadlineTimer(QDeadlineTimer::Forever);
        }
    }
    drain();
    if (!pending.isEmpty() && on_line) on_line(pending.endsWith('\r') ? pending.chopped(1) : pending);
    r.crashed = proc.exitStatus() == QProcess::CrashExit;
    r.exit_code = proc.exitCode();
    return r;
}

}  // namespace tolv
