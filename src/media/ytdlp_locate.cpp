#include "media/ytdlp_locate.h"

#include <map>
#include <mutex>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include "core/config.h"
#include "core/logging.h"
#include "platform/process.h"
#include "platform/small_file.h"

namespace tolv {

namespace {

QString copy_file(const QString& dir, const char* name) {
    return QDir(dir).filePath(QStringLiteral("yt_dlp/") + QString::fromLatin1(name));
}

}  // namespace

QString YtDlpCommand::describe() const {
    return (QStringList{program} + prefix_args).join(QLatin1Char(' '));
}

QProcessEnvironment YtDlpCommand::environment(const QProcessEnvironment& base) const {
    QProcessEnvironment env = base;
    if (!python_path.isEmpty()) {
        const QString old = env.value(QStringLiteral("PYTHONPATH"));
        env.insert(QStringLiteral("PYTHONPATH"),
                   old.isEmpty() ? python_path : python_path + QDir::listSeparator() + old);
    }
    // yt-dlp writes UTF-8 whatever the locale, so file names with any characters come back intact.
    env.insert(QStringLiteral("PYTHONIOENCODING"), QStringLiteral("utf-8"));
    env.insert(QStringLiteral("PYTHONUTF8"), QStringLiteral("1"));
    return env;
}

void YtDlpCommand::apply(QProcess& proc, const QStringList& args) const {
    proc.setProgram(program);
    proc.setArguments(prefix_args + args);
    proc.setProcessEnvironment(environment());
}

bool is_complete_ytdlp_copy(const QString& dir) {
    if (dir.isEmpty()) return false;
    for (const char* f : {"__init__.py", "__main__.py", "version.py"}) {
        if (!QFileInfo(copy_file(dir, f)).isFile()) return false;
    }
    return !ytdlp_copy_version(dir).isEmpty();
}

QString ytdlp_copy_version(const QString& dir) {
    const auto file = platform::read_small_file(copy_file(dir, "version.py"), 1 << 20);
    if (!file.bytes) return {};
    static const QRegularExpression re(QStringLiteral(R"(^__version__\s*=\s*['"]([^'"]+)['"])"),
                                       QRegularExpression::MultilineOption);
    const auto m = re.match(QString::fromUtf8(*file.bytes));
    return m.hasMatch() ? m.captured(1).trimmed() : QString();
}

QString python_for_copy() {
#ifdef _WIN32
    QString py = QStandardPaths::findExecutable(QStringLiteral("python"));
    if (py.isEmpty()) py = QStandardPaths::findExecutable(QStringLiteral("py"));
    return py;
#else
    // The system interpreter first: it carries the optional libraries yt-dlp uses, built for it.
    QString py = QStandardPaths::findExecutable(QStringLiteral("python3"), {QStringLiteral("/usr/bin")});
    if (py.isEmpty()) py = QStandardPaths::findExecutable(QStringLiteral("python3"));
    return py;
#endif
}

YtDlpCommand ytdlp_command() {
    const QString copy = ytdlp_dir();
    if (is_complete_ytdlp_copy(copy)) {
        const QString python = python_for_copy();
        if (!python.isEmpty()) return {python, {QStringLiteral("-m"), QStringLiteral("yt_dlp")}, copy};
    }
    const QString exe = QStandardPaths::findExecutable(QStringLiteral("yt-dlp"));
    if (!exe.isEmpty()) return {exe, {}, {}};
    return {};
}

bool ytdlp_available() {
    return ytdlp_command().valid();
}

QString ytdlp_missing_message() {
    return QStringLiteral("yt-dlp is not installed: no yt-dlp program on the search path and no complete copy in %1")
        .arg(QDir::toNativeSeparators(ytdlp_dir()));
}

bool ytdlp_supports_impersonation(const YtDlpCommand& cmd) {
    if (!cmd.valid()) return false;
    static std::mutex lock;
    static std::map<QString, bool> known;
    const QString key = cmd.describe() + QLatin1Char('\n') + cmd.python_path;
    std::lock_guard g(lock);
    if (auto it = known.find(key); it != known.end()) return it->second;
    QProcess proc;
    cmd.apply(proc, {QStringLiteral("--ignore-config"), QStringLiteral("--help")});
    proc.setStandardErrorFile(QProcess::nullDevice());
    platform::prepare_outside_program(proc);
    proc.start();
    bool supported = false;
    if (proc.waitForStarted(10000) && proc.waitForFinished(20000)) {
        supported = proc.exitCode() == 0 && proc.readAllStandardOutput().contains("--impersonate");
    } else {
        proc.kill();
        proc.waitForFinished(2000);
    }
    get_logger("ytdlp")->info("yt-dlp ({}) {} browser impersonation", cmd.describe().toStdString(),
                              supported ? "supports" : "does not support");
    known[key] = supported;
    return supported;
}

bool ytdlp_supports_impersonation() {
    return ytdlp_supports_impersonation(ytdlp_command());
}

}  // namespace tolv
