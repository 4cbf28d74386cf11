/*
 * Turns the start at log-in on or off and reports whether it is on, through a Run key value on
 * Windows and a desktop entry file elsewhere. set_autostart() and is_autostart_enabled() pick the
 * way at compile time and supply the running program's path; the functions below them take the
 * path as an argument. The setters build the full command or entry text anew each time, so calling
 * them again replaces what was there. Their failures are logged through fail() and come back as
 * false.
 */
#include "maintenance/autostart.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include "core/fsutil.h"
#include "core/logging.h"
#include "platform/fs.h"
#include "platform/run_key.h"

namespace tolv {

namespace {

Logger log() {
    return get_logger("autostart");
}

// Returns false so that a caller can log and leave in one statement.
bool fail(const QString& why) {
    log()->error("set_autostart failed: {}", why.toStdString());
    return false;
}

QString current_executable() {
    return QDir::toNativeSeparators(platform::executable_path());
}

// The string-level escapes every desktop-entry value of type string takes.
QString escape_string_value(const QString& text) {
    QString out;
    out.reserve(text.size());
    // One pass over the input, so a backslash added for one character is not escaped again by a
    // later step.
    for (const QChar c : text) {
        if (c == QLatin1Char('\\'))
            out += QStringLiteral("\\\\");
        else if (c == QLatin1Char('\n'))
            out += QStringLiteral("\\n");
        else if (c == QLatin1Char('\t'))
            out += QStringLiteral("\\t");
        else if (c == QLatin1Char('\r'))
            out += QStringLiteral("\\r");
        else
            out += c;
    }
    return out;
}

}  // namespace

// ---- Run key --------------------------------------------------------------------------------

QString run_key_command(const QString& executable, bool minimized) {
    // Without the quotes a path with a space, such as one below "Program Files", would be split
    // there. Windows file names cannot contain a double quote, so nothing inside needs escaping.
    QString cmd = QLatin1Char('"') + executable + QLatin1Char('"');
    if (minimized) cmd += QStringLiteral(" --minimized");
    return cmd;
}

bool set_run_key_autostart(const QString& executable, bool enabled, bool minimized) {
    QString error;
    platform::RunKey& key = platform::run_key();
    const QString name = QString::fromLatin1(AUTOSTART_VALUE);
    const bool ok = enabled ? key.write(name, run_key_command(executable, minimized), error) : key.remove(name, error);
    return ok ? true : fail(error);
}

// Only the value's presence counts; its data is not compared with the current path or options.
bool is_run_key_autostart_enabled() {
    return platform::run_key().read(QString::fromLatin1(AUTOSTART_VALUE)).has_value();
}

// ---- freedesktop autostart entry ----------------------------------------------------------

QString autostart_entry_path() {
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (base.isEmpty() || !QDir::isAbsolutePath(base)) base = QDir::homePath() + QStringLiteral("/.config");
    // cleanPath() removes a doubled slash: the base "/cfg/" gives
    // "/cfg/autostart/tolvane.desktop".
    return QDir::cleanPath(base + QStringLiteral("/autostart/tolvane.desktop"));
}

QString desktop_exec_argument(const QString& arg) {
    // Inside double quotes a backslash escapes ", `, $ and \ itself; % starts a field code
    // anywhere, so a literal one is written twice. The string-level escapes come on top.
    QString quoted;
    quoted.reserve(arg.size() + 2);
    for (const QChar c : arg) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        if (c == QLatin1Char('%')) quoted += QLatin1Char('%');
        quoted += c;
    }
    // A reader undoes the string level first and the quoting second, so they are applied here the
    // other way round. "/opt/a$b" is quoted to "/opt/a\$b" and stored with two backslashes before
    // the $; a literal backslash ends up as four.
    return escape_string_value(QLatin1Char('"') + quoted + QLatin1Char('"'));
}

QString autostart_entry_text(const QString& executable, bool minimized) {
    QString exec = desktop_exec_argument(executable);
    // Session launchers (GLib, systemd's autostart generator) look for the program under its
    // still-escaped name, so a "%%" in it would make them give up: such a path is handed to env.
    if (executable.contains(QLatin1Char('%'))) exec = QStringLiteral("/usr/bin/env ") + exec;
    // Added after the env prefix and the quoted path, so the option reaches the program as an
    // argument of its own.
    if (minimized) exec += QStringLiteral(" --minimized");
    // TryExec holds a bare path and not a command line, so it gets the string-level escapes alone;
    // quotes or a doubled % would become part of the file name looked for.
    QStringList lines{
        QStringLiteral("[Desktop Entry]"),
        QStringLiteral("Type=Application"),
        QStringLiteral("Name=Tolvane"),
        QStringLiteral("GenericName=Download Manager"),
        QStringLiteral("Comment=Start Tolvane when you log in"),
        QStringLiteral("Exec=") + exec,
        QStringLiteral("TryExec=") + escape_string_value(executable),
        QStringLiteral("Icon=tolvane"),
        QStringLiteral("Terminal=false"),
        QStringLiteral("X-GNOME-Autostart-enabled=true"),
    };
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

bool set_desktop_autostart(const QString& executable, bool enabled, bool minimized) {
    const QString path = autostart_entry_path();
    if (!enabled) {
        // exists() follows links and says no for a dangling one; the isSymLink() test makes sure
        // that such a link is removed too.
        if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink()) return true;
        return QFile::remove(path) ? true : fail(QStringLiteral("cannot remove %1").arg(path));
    }
    const QString dir = QFileInfo(path).absolutePath();
    // The autostart folder may not exist yet on a fresh account, and the file cannot be written
    // without it.
    if (!make_dirs(dir)) return fail(QStringLiteral("cannot create the folder %1").arg(dir));
    if (!atomic_write_file(path, autostart_entry_text(executable, minimized).toUtf8()))
        return fail(QStringLiteral("cannot write %1").arg(path));
    return true;
}

// A missing or unreadable file counts as off. Only a Hidden key in the main group switches the
// entry off, so the group is tracked and a Hidden key in any other group is passed over.
bool is_desktop_autostart_enabled() {
    QFile f(autostart_entry_path());
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) return false;
    bool in_main_group = false;
    while (!f.atEnd()) {
        const QString line = QString::fromUtf8(f.readLine()).trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            in_main_group = line == QStringLiteral("[Desktop Entry]");
            continue;
        }
        if (!in_main_group) continue;
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        // Spaces around the equals sign are allowed, so "Hidden = true" is recognised as well.
        if (eq < 0 || line.left(eq).trimmed() != QStringLiteral("Hidden")) continue;
        if (line.mid(eq + 1).trimmed() == QStringLiteral("true")) return false;
    }
    return true;
}

// ---- the system's way -----------------------------------------------------------------------

bool set_autostart(bool enabled, bool minimized) {
    // Outside a template both branches are still compiled, so both ways have to build on every
    // system.
    if constexpr (platform::IS_WINDOWS)
        return set_run_key_autostart(current_executable(), enabled, minimized);
    else
        return set_desktop_autostart(current_executable(), enabled, minimized);
}

bool is_autostart_enabled() {
    if constexpr (platform::IS_WINDOWS)
        return is_run_key_autostart_enabled();
    else
        return is_desktop_autostart_enabled();
}

}  // namespace tolv
