#pragma once

#include <QString>

// Starting the program when the user logs in. On Windows this is one string value under the
// current user's Run key; on other systems a freedesktop autostart entry
// ($XDG_CONFIG_HOME/autostart/tolvane.desktop). The Options dialog calls set_autostart on every
// save; the settings `auto_start` and `start_minimized` record the user's choice.
namespace tolv {

// The Run value's name (the application slug).
inline constexpr char AUTOSTART_VALUE[] = "Tolvane";

// Adds or rewrites the log-in start (with `--minimized` when `minimized`), or removes it when
// not `enabled` (nothing to remove counts as success). False when the change failed; the
// reason is logged ("set_autostart failed: ...").
bool set_autostart(bool enabled, bool minimized = true);

// Whether the program is set to start at log-in.
bool is_autostart_enabled();

// ---- the two ways, each usable on any system ----------------------------------------------

// The Run value's data: `executable` in double quotes, then " --minimized" when wanted.
QString run_key_command(const QString& executable, bool minimized);
bool set_run_key_autostart(const QString& executable, bool enabled, bool minimized);
bool is_run_key_autostart_enabled();

// $XDG_CONFIG_HOME/autostart/tolvane.desktop ($HOME/.config when the variable is unset,
// empty or not absolute).
QString autostart_entry_path();
// One argument as a desktop entry's Exec= value holds it: quoted, with the quote-level and the
// string-level escapes, and % doubled.
QString desktop_exec_argument(const QString& arg);
// The whole autostart entry for `executable`.
QString autostart_entry_text(const QString& executable, bool minimized);
// Writes the entry atomically, or deletes it.
bool set_desktop_autostart(const QString& executable, bool enabled, bool minimized);
// True when the entry exists and is not marked Hidden=true.
bool is_desktop_autostart_enabled();

}  // namespace tolv
