#!/usr/bin/env bash
# The shipped extension in Debian's chromium (headless, driven by playwright-core) against the
# real Tolvane under Xvfb. Installs playwright-core from the lock file into the build folder
# (no browser download) and, where it can, runs everything in a private network namespace, so
# the bridge's fixed ports never meet another program's.
#
# Usage: run.sh <tolvane binary> <work folder>
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../../.." && pwd)
bin=$(realpath "$1")
work=$(realpath -m "$2")

for tool in node npm chromium nginx xvfb-run sqlite3; do
    command -v "$tool" >/dev/null || { echo "missing: $tool (scripts/deps.txt; Node.js 20 brings npm)" >&2; exit 1; }
done

# playwright-core, once per lock file.
mkdir -p "$work"
if ! cmp -s "$here/package-lock.json" "$work/package-lock.json" || [ ! -d "$work/node_modules/playwright-core" ]; then
    cp "$here/package.json" "$here/package-lock.json" "$work/"
    (cd "$work" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --ignore-scripts --loglevel=error)
fi

run=(node "$here/extension_e2e.mjs" "$bin" "$work" "$root")
if [ "$(id -u)" -eq 0 ] && unshare -n true 2>/dev/null; then
    exec unshare -n bash -c 'ip link set lo up && exec "$@"' _ "${run[@]}"
elif unshare -rn true 2>/dev/null; then
    exec unshare -rn bash -c 'ip link set lo up && exec "$@"' _ "${run[@]}"
fi
exec "${run[@]}"
