#!/usr/bin/env bash
# Runs clang-tidy (the checks in .clang-tidy) over every source under src/, with the compile
# commands of a build folder (build/, or $TOLV_BUILD_DIR; built here first). Any finding fails.
# Arguments, if any, are file regexes that narrow the run (e.g. src/core/).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TOLV_BUILD_DIR:-$root/build}
# A built tree: the moc and resource files the sources include must exist.
"$root/scripts/build.sh" >/dev/null
cd "$root"
out=$(mktemp)
trap 'rm -f "$out"' EXIT
rc=0
# GCC-only warning flags in the compile commands mean nothing to clang.
run-clang-tidy -quiet -p "$build" -j "$(nproc)" \
  -extra-arg=-Wno-unknown-warning-option -extra-arg=-Wno-ignored-optimization-argument \
  "${@:-$root/src/}" >"$out" 2>&1 || rc=$?
# clang-tidy colours its output; the checks below read plain text.
sed -i 's/\x1b\[[0-9;]*m//g' "$out"
grep -v -e '^Suppressed [0-9]* warnings' -e '^Use -header-filter' -e 'warnings\? generated\.$' \
  -e '^Enabled checks' -e '^clang-tidy-14 ' -e '^$' -e "^Running clang-tidy" "$out" || true
if [ "$rc" -ne 0 ] || grep -q ': \(warning\|error\): ' "$out"; then
  echo "clang-tidy found problems" >&2
  exit 1
fi
echo "clang-tidy: no findings"
