#!/usr/bin/env bash
# The Windows test command: runs every Windows test program of build-windows/ (made by
# scripts/windows/build.sh) under wine, headless on a private Xvfb display, and prints one
# pass/fail line per program and a total. Each program runs whole, in its own data folder, with
# a time limit; programs that bind the browser bridge's fixed ports run one after another.
# Cases wine cannot answer skip by name (scripts/windows/wine-skips.txt, with their reasons).
# Options: -j N (programs at once; default 6), NAME... (only these programs).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
here="$root/scripts/windows"
out=${TOLV_WINDOWS_BUILD_DIR:-$root/build-windows}
jobs=6
only=()
while [ $# -gt 0 ]; do
  case "$1" in
    -j) jobs=$2; shift 2 ;;
    -j*) jobs=${1#-j}; shift ;;
    *) only+=("$1"); shift ;;
  esac
done
[ -f "$out/windows-tests.txt" ] && [ -f "$out/prefix.txt" ] \
  || { echo "no Windows build in $out: run scripts/windows/build.sh first" >&2; exit 2; }
prefix=$(cat "$out/prefix.txt")
limit=${TOLV_WINDOWS_TEST_TIMEOUT:-300}
# shellcheck source=wine-env.sh
. "$here/wine-env.sh"
# One run at a time in a wine prefix: the run ends by stopping the prefix's wine server. (No
# wine process keeps the lock's descriptor.)
mkdir -p "$WINEPREFIX"
exec 9>"$WINEPREFIX/.test-run.lock"
flock -n 9 || { echo "another Windows test run is using $WINEPREFIX" >&2; exit 2; }
wine_setup 9>&-
results=$(mktemp -d)
xvfb_pid=
cleanup() {
  # -k only asks the server to end: wait for it, or the next run's programs die with it.
  wineserver -k 2>/dev/null && wineserver -w 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$results"
}
trap cleanup EXIT
exec 5>"$results/display"
Xvfb -displayfd 5 -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
disown "$xvfb_pid"
for _ in $(seq 100); do [ -s "$results/display" ] && break; sleep 0.1; done
export DISPLAY=":$(cat "$results/display")"
export TOLV_TEST_ISOLATE=1 WINEQT_QPA_PLATFORM=offscreen  # QT_QPA_PLATFORM, see wine-env.sh
# One wineserver for the run, kept alive between programs (starting it costs seconds).
wineserver -p 9>&-
# Qt's offscreen platform on Windows reads fonts from one folder (the prefix has none): without
# them it draws no text at all. DejaVu Sans and Symbola, the faces wine puts in place of Segoe UI
# and its emoji and symbol faces (wine-env.sh).
mkdir -p "$results/fonts"
ln -s /usr/share/fonts/truetype/dejavu/*.ttf "$results/fonts/"
for f in /usr/share/fonts/truetype/ancient-scripts/Symbola*.ttf; do [ -e "$f" ] && ln -s "$f" "$results/fonts/"; done
WINEQT_QPA_FONTDIR=$(winpath "$results/fonts")
export WINEQT_QPA_FONTDIR

# The named skips: "<program> <gtest case pattern> <reason>" (GoogleTest programs).
declare -A negative
while read -r prog pattern reason; do
  [ -z "$prog" ] && continue
  case "$prog" in \#*) continue ;; esac
  negative[$prog]="${negative[$prog]:+${negative[$prog]}:}$pattern"
  echo "SKIP  $prog $pattern: $reason" >> "$results/skipped"
done < "$here/wine-skips.txt"

run_one() {
  local exe=$1 kind=$2 name log start rc args=()
  name=$(basename "$exe" .exe)
  log="$results/$name.log"
  if [ "$kind" = gtest ]; then
    args+=(--gtest_color=no)
    [ -n "${negative[$name]:-}" ] && args+=("--gtest_filter=-${negative[$name]}")
  else
    # QtTest writes nothing to a redirected standard output under wine: its report goes to a
    # file, added to the log below.
    args+=(-o "$(winpath "$log.qt"),txt")
  fi
  start=$(date +%s)
  rc=0
  (cd "$(dirname "$out/$exe")" && timeout -k 10 "$limit" wine "$out/$exe" "${args[@]}" 9>&-) > "$log" 2>&1 || rc=$?
  [ -f "$log.qt" ] && cat "$log.qt" >> "$log"
  local took=$(( $(date +%s) - start ))
  if [ "$rc" -eq 0 ]; then
    printf 'PASS  %-32s %4d s\n' "$name" "$took" | tee -a "$results/summary"
  else
    local why="exit $rc"
    [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ] && why="timed out after $limit s"
    printf 'FAIL  %-32s %4d s  (%s; log %s)\n' "$name" "$took" "$why" "$out/test-logs/$name.log" | tee -a "$results/summary"
  fi
  mkdir -p "$out/test-logs"
  cp "$log" "$out/test-logs/$name.log"
}
export -f run_one

parallel=() serial=()
while read -r exe kind lock; do
  [ -z "$exe" ] && continue
  name=$(basename "$exe" .exe)
  if [ "${#only[@]}" -gt 0 ] && [[ " ${only[*]} " != *" $name "* ]]; then continue; fi
  # A program the Windows build leaves out: "<name> skip <reason>".
  if [ "$kind" = skip ]; then echo "SKIP  $exe (whole program): $lock" >> "$results/skipped"; continue; fi
  if [ "$lock" = - ]; then parallel+=("$exe $kind"); else serial+=("$exe $kind"); fi
done < "$out/windows-tests.txt"

echo "running $(( ${#parallel[@]} + ${#serial[@]} )) Windows test programs under wine ($jobs at once)"
pids=()
for entry in "${parallel[@]}"; do
  # shellcheck disable=SC2086
  run_one $entry &
  pids+=($!)
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
done
wait "${pids[@]}" 2>/dev/null || true
for entry in "${serial[@]}"; do
  # shellcheck disable=SC2086
  run_one $entry
done

[ -f "$results/skipped" ] && cat "$results/skipped"
passed=$(grep -c '^PASS' "$results/summary" || true)
failed=$(grep -c '^FAIL' "$results/summary" || true)
skipped=$(cat "$results/skipped" 2>/dev/null | wc -l)
echo "windows: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
