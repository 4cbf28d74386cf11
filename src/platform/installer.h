#pragma once

#include <QString>
#include <QStringList>

// What the program's self-update needs of the system: the installer's registry entry, starting
// the installer elevated, checking its signature, and comparing executable paths. Everything
// here does its real work on Windows only and answers "nothing there" elsewhere.
namespace tolv::platform {

// Whether this build runs on Windows (the only system with an installer to hand over to).
#ifdef _WIN32
inline constexpr bool HAS_INSTALLER = true;
#else
inline constexpr bool HAS_INSTALLER = false;
#endif

// The install folder the installer recorded under its uninstall key `key` (below
// SOFTWARE\...\Uninstall), looked up in the local machine's 64-bit view, its default view and
// the current user's hive in that order; every non-empty location, in that order.
QStringList installer_locations(const QString& key);

// Starts `program` through the shell with the "runas" verb (the elevation prompt), `args`, no
// working folder and a hidden window. The shell's result (above 32 means started), or -1 when
// the call itself failed (`error` says why).
long long shell_run_elevated(const QString& program, const QString& args, QString* error);

// True when `file` carries an Authenticode signature that verifies; `why` says what failed.
// Always false outside Windows.
bool authenticode_verified(const QString& file, QString* why);

// Whether two paths name the same file: links resolved, made absolute, and on Windows compared
// without letter case. An error counts as not the same.
bool same_file(const QString& a, const QString& b);

// The file version recorded in an executable's version resource ("3.3.26.0"), or "" when it has
// none or it cannot be read (always "" outside Windows).
QString executable_file_version(const QString& file);

// Starts `program` with `args` without waiting for it.
bool start_detached(const QString& program, const QStringList& args);

}  // namespace tolv::platform
