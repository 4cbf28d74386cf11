#!/usr/bin/env bash
# Runs one Windows program under wine with the project's wine settings: the cross-compiling
# emulator of the Windows build (CTest starts every Windows test program through it).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
prefix=${TOLV_WINDOWS_PREFIX:-$(cat "$here/../../build-windows/prefix.txt" 2>/dev/null || true)}
# shellcheck source=wine-env.sh
. "$here/wine-env.sh"
wine_setup
exec wine "$@"
