#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/install-deps.sh"
# A compiler warning fails the test command.
TOLV_WARNINGS_AS_ERRORS=ON "$root/scripts/build.sh"
# Windows is the first market: every source must still compile for it.
"$root/scripts/check-windows.sh"
cd "${TOLV_BUILD_DIR:-$root/build}"
ctest --output-on-failure --timeout 300 --parallel "$(nproc)" "$@"
