#!/usr/bin/env bash
# Tries the packages of a Windows build (scripts/windows/package.sh) under wine, as a person
# would, in a wine prefix of its own (so the program's data folder, registry and Program Files
# are fresh), on a private Xvfb display:
#   1. the portable zip, unpacked into a folder of its own, starts, takes a download handed over
#      through its browser bridge and saves the file with the right SHA-256;
#   2. a silent install with the self-update's switches records InstallLocation under the
#      uninstall key and puts Tolvane.exe there, and starts it;
#   3. the portable copy started elsewhere hands over to the installed one, which then deletes
#      the stray copy in the user's Downloads folder;
#   4. a silent reinstall over the running program closes it, replaces its files and starts it
#      again;
#   5. the uninstaller closes it and removes its files and the key.
# Usage: package-test.sh [<build folder>]. Prints one line per step; exits non-zero on a failure.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
here="$root/scripts/windows"
out=${1:-${TOLV_WINDOWS_BUILD_DIR:-$root/build-windows}}
prefix=$(cat "$out/prefix.txt")
version=$(sed -n 's/^project(Tolvane VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
app_id=$(sed -n 's/.*INSTALLER_APP_ID = "\([0-9A-F-]*\)".*/\1/p' "$root/src/maintenance/app_updater.h")
zip_file="$out/Tolvane-$version-windows-x64.zip"
setup="$out/TolvaneSetup-$version.exe"
[ -f "$zip_file" ] && [ -f "$setup" ] || { echo "no packages in $out: run scripts/windows/build.sh" >&2; exit 2; }

work=$(mktemp -d)
export TOLV_WINEPREFIX="$work/wine"
# shellcheck source=wine-env.sh
. "$here/wine-env.sh"
# The packaged program carries its own DLLs and plugins: nothing from the build prefix.
unset WINEPATH WINEQT_PLUGIN_PATH
xvfb_pid= http_pid=
cleanup() {
  # What the program logged, for a look after a failure.
  mkdir -p "$out/test-logs"
  [ -n "${log:-}" ] && [ -f "$log" ] && cp "$log" "$out/test-logs/package-test-downloader.log"
  # -k only asks the server to end: wait for it, or the next run's programs die with it.
  wineserver -k 2>/dev/null && wineserver -w 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  [ -n "$http_pid" ] && kill "$http_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
exec 5>"$work/display"
Xvfb -displayfd 5 -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(cat "$work/display")"
wine_setup
wineserver -p

failed=0
ok() { echo "ok    $*"; }
bad() { echo "FAIL  $*"; failed=1; }
# Waits up to $1 seconds for the command that follows to succeed.
wait_for() { local n=$(( $1 * 5 )); shift; for _ in $(seq "$n"); do "$@" && return 0; sleep 0.2; done; return 1; }

user_dir="$WINEPREFIX/drive_c/users/$(whoami)"
data="$user_dir/AppData/Local/Tolvane"
downloads="$user_dir/Downloads"
log="$data/logs/downloader.log"
token=0123456789abcdef0123456789abcdef
mkdir -p "$data" "$downloads"
# No update checks, no FFmpeg fetch (nothing here leaves the machine); the bridge on, with a
# known pairing token; a hand-over goes straight to the queue.
cat > "$data/settings.json" <<EOF
{"auto_check_updates": false, "auto_update_ytdlp": false,
 "clipboard_monitor": false, "show_download_box": false, "auto_resume_on_start": false,
 "integration_enabled": true, "integration_token": "$token", "_qorm_layout_migrated": true,
 "categorize_into_folders": false, "download_dir": "C:\\\\users\\\\$(whoami)\\\\Downloads"}
EOF
export TOLV_NO_FFMPEG_FETCH=1
# How many lines of the program's log hold the text: one number, 0 without a log.
log_count() { local n=0; [ -f "$log" ] && n=$(grep -c -- "$1" "$log" || true); echo "${n:-0}"; }
# Whether the log holds the text on more lines than $2 (read afresh at each call).
log_grew() { [ "$(log_count "$1")" -gt "$2" ]; }

# ---- 1 the portable zip ----
portable="$user_dir/Desktop/Tolvane portable"
mkdir -p "$portable"
unzip -q "$zip_file" -d "$work/unzip"
cp -r "$work/unzip/Tolvane/." "$portable/"
head -c 5000000 /dev/urandom > "$work/sample.bin"
want=$(sha256sum "$work/sample.bin" | cut -d' ' -f1)
python3 -m http.server --bind 127.0.0.1 0 --directory "$work" > "$work/http.log" 2>&1 &
http_pid=$!
wait_for 10 grep -q "Serving HTTP" "$work/http.log" || { echo "the file server did not start" >&2; exit 1; }
http_port=$(sed -n 's/.*port \([0-9]*\).*/\1/p' "$work/http.log" | head -1)
wine "$portable/Tolvane.exe" > "$work/portable.out" 2>&1 &
bridge_port=
# The port this program's bridge took, from its log (other programs on this machine may hold
# ports of the range too).
find_bridge() {
  bridge_port=$([ -f "$log" ] && sed -n 's/.*integration server listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$log" | tail -1)
  [ -n "$bridge_port" ] && curl -s -m 2 "http://127.0.0.1:$bridge_port/ping" | grep -q Tolvane
}
if wait_for 60 find_bridge; then
  curl -sS -v -m 20 -X POST -H "X-Token: $token" -H "Content-Type: application/json" \
    -d "{\"url\": \"http://127.0.0.1:$http_port/sample.bin\", \"filename\": \"sample.bin\"}" \
    "http://127.0.0.1:$bridge_port/add" > "$work/add.out" 2>&1 || echo "(curl exit $?)" >> "$work/add.out"
  # The file is there from the start of the download: wait for its whole contents.
  sample_done() { [ -f "$downloads/sample.bin" ] && [ "$(sha256sum "$downloads/sample.bin" | cut -d' ' -f1)" = "$want" ]; }
  if wait_for 120 sample_done; then
    ok "portable zip: the download handed over through the bridge saved sample.bin with the right SHA-256"
  else
    bad "portable zip: no sample.bin with the right SHA-256 (answer: $(cat "$work/add.out"))"
  fi
else
  bad "portable zip: the program's bridge never answered"
fi
wine "$portable/Tolvane.exe" --quit >/dev/null 2>&1 || bad "portable zip: --quit did not end it"

# ---- 2 silent install ----
key="HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{$app_id}_is1"
install_dir="$WINEPREFIX/drive_c/Program Files/Tolvane"
starts_before=$(log_count "starting Tolvane")
timeout 120 wine "$setup" /VERYSILENT /SUPPRESSMSGBOXES /NORESTART /NOCANCEL >/dev/null 2>&1 || bad "install: the installer failed"
location=$({ wine reg query "$key" /v InstallLocation /reg:64 2>/dev/null || true; } | tr -d '\r' | sed -n 's/.*REG_SZ\s*//p')
if [ "$location" = 'C:\Program Files\Tolvane\' ] && [ -f "$install_dir/Tolvane.exe" ]; then
  ok "install: InstallLocation is $location and holds Tolvane.exe"
else
  bad "install: InstallLocation '$location', exe there: $([ -f "$install_dir/Tolvane.exe" ] && echo yes || echo no)"
fi
if wait_for 30 log_grew "starting Tolvane" "$starts_before"; then
  ok "install: the silent install started the program"
else
  bad "install: the program did not start after the silent install"
fi
wine "$install_dir/Tolvane.exe" --quit >/dev/null 2>&1 || bad "install: --quit did not end the installed program"

# ---- 3 a stray copy hands over to the installed one ----
cp "$portable/Tolvane.exe" "$downloads/Tolvane.exe"
removed_before=$(log_count "removed stray old copy")
timeout 60 wine "$portable/Tolvane.exe" >/dev/null 2>&1 && stray_rc=0 || stray_rc=$?
if [ "$stray_rc" = 0 ] && wait_for 30 log_grew "removed stray old copy" "$removed_before" \
   && [ ! -f "$downloads/Tolvane.exe" ]; then
  ok "hand-over: the portable copy handed over and ended; the installed copy removed Downloads\\Tolvane.exe"
else
  bad "hand-over: portable exit $stray_rc, stray still there: $([ -f "$downloads/Tolvane.exe" ] && echo yes || echo no)"
fi

# ---- 4 silent reinstall over the running program ----
printf 'x' >> "$install_dir/Tolvane.exe"   # so a replaced file shows
quits_before=$(log_count "asked to quit by another start")
starts_before=$(log_count "starting Tolvane")
timeout 120 wine "$setup" /VERYSILENT /SUPPRESSMSGBOXES /NORESTART /NOCANCEL >/dev/null 2>&1 || bad "reinstall: the installer failed"
if [ "$(log_count "asked to quit by another start")" -gt "$quits_before" ] \
   && cmp -s "$install_dir/Tolvane.exe" "$out/package/Tolvane/Tolvane.exe" \
   && wait_for 30 log_grew "starting Tolvane" "$starts_before"; then
  ok "reinstall: the running program was closed, its exe replaced, and it started again"
else
  bad "reinstall: closed/replaced/restarted did not all happen"
fi

# ---- 5 uninstall ----
quits_before=$(log_count "asked to quit by another start")
timeout 60 wine "$install_dir/uninstall.exe" /S || true
if wait_for 60 test ! -e "$install_dir" && ! wine reg query "$key" /reg:64 >/dev/null 2>&1 \
   && [ "$(log_count "asked to quit by another start")" -gt "$quits_before" ]; then
  ok "uninstall: the program was closed, its folder and the uninstall key are gone"
else
  bad "uninstall: folder left: $([ -e "$install_dir" ] && echo yes || echo no)"
fi
[ -f "$data/settings.json" ] && ok "uninstall: the user's data folder stays"

[ "$failed" -eq 0 ] && echo "packages: all steps passed" || echo "packages: some steps FAILED"
exit "$failed"
