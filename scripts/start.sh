#!/usr/bin/env bash
# Installs what is missing, builds, and starts Tolvane.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
exec "${TOLV_BUILD_DIR:-$root/build}/tolvane" "$@"
