#!/usr/bin/env bash
# Installs the build into a temporary prefix and runs the installed program under a private
# Xvfb display with its own home, data and config folders: the menu entry and icons are in
# place and valid, the program finds its resource folder beside its executable (the extension
# copy in the data folder comes from the install, not the source tree), its window appears,
# and its Options dialog writes and removes the log-in entry naming the installed executable.
#   installed_program_test.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d)
xvfb_pid=
app_pid=
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix="$work/prefix with blank"
cmake --install "$build" --prefix "$prefix" >/dev/null

# ---- what the install put down ----
desktop-file-validate "$prefix/share/applications/tolvane.desktop" || fail "menu entry does not validate"
grep -qx 'Exec=tolvane' "$prefix/share/applications/tolvane.desktop" || fail "menu entry does not start tolvane"
[ -f "$prefix/share/icons/hicolor/scalable/apps/tolvane.svg" ] || fail "no scalable icon"
for size in 16 32 48 256; do
  png="$prefix/share/icons/hicolor/${size}x${size}/apps/tolvane.png"
  [ -f "$png" ] || fail "no ${size}px icon"
  file -b "$png" | grep -q "PNG image data, $size x $size" || fail "$png is not a ${size}px PNG"
done
[ -x "$prefix/bin/tolvane" ] || fail "no executable"
[ -f "$prefix/share/tolvane/extension/manifest.json" ] || fail "no extension in the resource folder"
# Only the installed resource folder has this file.
echo "from the install" > "$prefix/share/tolvane/extension/installed-only.txt"

# ---- the installed program under its own display and folders ----
export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" XDG_CONFIG_HOME="$work/home/.config"
unset XDG_CONFIG_DIRS XDG_DATA_DIRS
data="$XDG_DATA_HOME/Tolvane"
mkdir -p "$data" "$HOME/Downloads"
# A stored value above the dialog's range: the first save stores the range's top. The bridge
# stays off: its ports are fixed, and the suite's own bridge tests hold them.
printf '{"max_concurrent": 50, "integration_enabled": false, "auto_resume_on_start": false, "auto_check_updates": false, "auto_update_ytdlp": false}\n' \
  > "$data/settings.json"

exec 5>"$work/display"
Xvfb -displayfd 5 -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
[ -s "$work/display" ] || fail "Xvfb did not start"
export DISPLAY=":$(head -n1 "$work/display")"
export QT_QPA_PLATFORM=xcb

"$prefix/bin/tolvane" >"$work/app.log" 2>&1 &
app_pid=$!
win=$(timeout 20 xdotool search --sync --onlyvisible --name '^Tolvane$' | head -n1) || fail "no window; log: $(cat "$work/app.log")"
[ -f "$data/extension/installed-only.txt" ] || fail "the extension copy did not come from the installed resource folder"
[ -f "$data/extension/manifest.json" ] || fail "no extension copy"

# File menu -> "Options…" (the second entry), tick the log-in start, Save.
options_dialog() {
  xdotool windowactivate --sync "$win" 2>/dev/null || xdotool windowfocus --sync "$win"
  xdotool key --clearmodifiers alt+f
  sleep 0.3
  xdotool key Down Return
  dlg=$(timeout 10 xdotool search --sync --onlyvisible --name '^Options$' | head -n1) || fail "Options did not open"
  sleep 0.2
}
toggle_login_start_and_save() {
  # Focus starts in the folder edit; the log-in box is the fourteenth stop in the tab order.
  for _ in $(seq 13); do xdotool key Tab; done
  xdotool key space
  xdotool key Return
  for _ in $(seq 100); do xdotool search --onlyvisible --name '^Options$' >/dev/null || return 0; sleep 0.05; done
  fail "Options did not close"
}

options_dialog
toggle_login_start_and_save
entry="$XDG_CONFIG_HOME/autostart/tolvane.desktop"
[ -f "$entry" ] || fail "ticking the log-in start wrote no entry"
desktop-file-validate "$entry" || fail "the log-in entry does not validate"
shown=$(dex --dry-run "$entry" 2>&1)
[ "$shown" = "Executing command: $prefix/bin/tolvane --minimized" ] || fail "the log-in entry runs: $shown"
python3 - "$data/settings.json" <<'PY' || fail "settings after the first save"
import json, sys
s = json.load(open(sys.argv[1]))
assert s["max_concurrent"] == 20, s["max_concurrent"]
assert s["auto_start"] is True and s["start_minimized"] is True, s
PY

options_dialog
toggle_login_start_and_save
[ ! -e "$entry" ] || fail "unticking the log-in start left the entry"

kill -TERM "$app_pid"
for _ in $(seq 100); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.05; done
kill -0 "$app_pid" 2>/dev/null && fail "the program did not end on SIGTERM"
wait "$app_pid" || fail "the program ended with status $?"
app_pid=
echo "installed program: OK"
