#!/usr/bin/env bash
# Compiles every source file for Windows (MinGW-w64, syntax only) so the _WIN32 branches stay
# buildable on a Linux machine. It uses this machine's Qt and library headers, so it checks our
# code and the Windows API calls, not a full Windows build. Installs the cross compiler if missing.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cxx=x86_64-w64-mingw32-g++-posix
if ! command -v "$cxx" >/dev/null; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq g++-mingw-w64-x86-64-posix
fi
shim=$(mktemp -d)
trap 'rm -rf "$shim"' EXIT
# Library headers the cross compiler does not search by itself.
for d in nlohmann spdlog fmt; do ln -s "/usr/include/$d" "$shim/$d"; done
ln -s /usr/include/x86_64-linux-gnu/curl "$shim/curl"
for h in sqlite3.h zip.h zipconf.h httplib.h zlib.h zconf.h; do ln -s "/usr/include/$h" "$shim/$h"; done
qt=/usr/include/x86_64-linux-gnu/qt6
cd "$root"
export cxx shim qt
# -w: Qt's headers configured for Linux warn under MinGW; our own warnings come from the real build.
git ls-files 'src/*.cpp' 'src/**/*.cpp' | xargs -P "$(nproc)" -I{} sh -c \
  '"$cxx" -std=c++20 -fsyntax-only -w -Isrc -I"$shim" -I"$qt" -I"$qt/QtCore" -I"$qt/QtGui" -I"$qt/QtWidgets" -I"$qt/QtNetwork" \
     -DSPDLOG_FMT_EXTERNAL -DTOLV_SOURCE_ROOT="\".\"" "{}" || { echo "FAILED: {}"; exit 255; }'
echo "all sources compile for Windows (syntax only)"
