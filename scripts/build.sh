#!/usr/bin/env bash
# Configures and builds into build/ (or $TOLV_BUILD_DIR).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TOLV_BUILD_DIR:-$root/build}
# ccache: paths inside the checkout count relative, so another checkout reuses the cache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
generator=()
command -v ninja >/dev/null && [ ! -f "$build/Makefile" ] && generator=(-G Ninja)
# Warnings are printed, not fatal, unless TOLV_WARNINGS_AS_ERRORS=ON (the test command sets it).
cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTOLV_WARNINGS_AS_ERRORS="${TOLV_WARNINGS_AS_ERRORS:-OFF}" >/dev/null
cmake --build "$build" --parallel "$(nproc)"
