#!/usr/bin/env bash
# The shipped extension in a real browser, headless, against the real Tolvane under Xvfb:
# Debian's chromium driven by playwright-core, or Debian's firefox-esr driven by
# puppeteer-core over WebDriver BiDi. Installs the npm clients from the lock file into the
# build folder (neither downloads a browser) and, where it can, runs everything in a private
# network namespace, so the bridge's fixed ports never meet another program's.
#
# Usage: run.sh chromium|firefox <tolvane binary> <work folder>
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../../.." && pwd)
browser=$1
bin=$(realpath "$2")
work=$(realpath -m "$3")

case "$browser" in
    chromium) exe=chromium ;;
    firefox) exe=firefox-esr ;;
    *) echo "unknown browser: $browser" >&2; exit 2 ;;
esac
for tool in node npm "$exe" nginx xvfb-run sqlite3 ffmpeg ffprobe; do
    command -v "$tool" >/dev/null || { echo "missing: $tool (scripts/deps.txt; Node.js 20 brings npm)" >&2; exit 1; }
done

# The npm clients, once per lock file; the two browser tests may start at the same time.
mkdir -p "$work"
(
    flock 9
    if ! cmp -s "$here/package-lock.json" "$work/package-lock.json" || [ ! -d "$work/node_modules/puppeteer-core" ]; then
        cp "$here/package.json" "$here/package-lock.json" "$work/"
        (cd "$work" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 PUPPETEER_SKIP_DOWNLOAD=1 \
            npm ci --no-audit --no-fund --ignore-scripts --loglevel=error)
    fi
) 9>"$work/.npm.lock"

run=(node "$here/extension_e2e.mjs" "$browser" "$bin" "$work" "$root")
if [ "$(id -u)" -eq 0 ] && unshare -n true 2>/dev/null; then
    exec unshare -n bash -c 'ip link set lo up && exec "$@"' _ "${run[@]}"
elif unshare -rn true 2>/dev/null; then
    exec unshare -rn bash -c 'ip link set lo up && exec "$@"' _ "${run[@]}"
fi
exec "${run[@]}"
