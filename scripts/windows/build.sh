#!/usr/bin/env bash
# Builds Tolvane for 64-bit Windows on this Debian machine, from Debian packages and Debian
# source packages alone:
#   1. toolchain   the MinGW-w64 cross compilers, wine, NSIS (scripts/windows/deps.txt)
#   2. sources     a deb-src entry for bookworm main, then apt-get source of every library
#   3. prefix      the libraries cross-built into a prefix cached outside the checkout, under
#                  $TOLV_WINDOWS_CACHE (/var/cache/tolvane-windows), one folder per set of
#                  source versions; a library already built there is skipped
#   4. project     tolvane.exe and the Windows test programs in build-windows/
#   5. package     the portable zip and the installer (scripts/windows/package.sh)
# Prints the time of each stage. Options: --no-package (stop after the project),
# --prefix-only (stop after the prefix), --print-prefix (print the prefix folder and exit),
# --if-cached (exit with 3 before building anything unless the whole prefix is cached: what
# .ci/run uses, since a cold prefix costs many minutes).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
here="$root/scripts/windows"
cache=${TOLV_WINDOWS_CACHE:-/var/cache/tolvane-windows}
out=${TOLV_WINDOWS_BUILD_DIR:-$root/build-windows}
jobs=${TOLV_JOBS:-$(nproc)}
stop_after=package
print_prefix=0
if_cached=0
for arg in "$@"; do
  case "$arg" in
    --if-cached) if_cached=1 ;;
    --no-package) stop_after=project ;;
    --prefix-only) stop_after=prefix ;;
    --print-prefix) print_prefix=1 ;;
    *) echo "unknown option: $arg" >&2; exit 2 ;;
  esac
done

# Source packages the prefix is built from (Debian source package names).
SOURCES=(qt6-base curl sqlite3 libzip zlib fmtlib spdlog nlohmann-json3 cpp-httplib googletest)
MINGW=x86_64-w64-mingw32
CC_WIN=$MINGW-gcc-posix
CXX_WIN=$MINGW-g++-posix

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)

stage_start=0
stage() { stage_name=$1; stage_start=$(date +%s); echo "== $stage_name"; }
stage_end() { echo "== $stage_name: $(( $(date +%s) - stage_start )) s"; }

if [ "$if_cached" = 1 ] && ! compgen -G "$cache/*/stamps/googletest" >/dev/null; then
  echo "no cached Windows prefix under $cache: not building for Windows"
  exit 3
fi

# ---- 1 toolchain ----
stage toolchain
missing=()
while read -r pkg; do
  [ -z "$pkg" ] && continue
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "ok installed" || missing+=("$pkg")
done < <(grep -v '^\s*#' "$here/deps.txt")
if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing: ${missing[*]}"
  # A fresh machine may hold a stale package list, and the archive may drop a connection: one
  # more try after refreshing the list. Another install running on the machine holds dpkg's
  # lock: wait for it rather than fail.
  apt=("${as_root[@]}" apt-get -o DPkg::Lock::Timeout=900)
  DEBIAN_FRONTEND=noninteractive "${apt[@]}" install -y -qq "${missing[@]}" >/dev/null \
    || { "${apt[@]}" update -qq &&
         DEBIAN_FRONTEND=noninteractive "${apt[@]}" install -y -qq "${missing[@]}" >/dev/null; }
fi
stage_end

# ---- 2 sources ----
stage sources
if ! apt-cache showsrc qt6-base 2>/dev/null | grep -q '^Version:'; then
  echo "adding a deb-src entry for bookworm main"
  "${as_root[@]}" tee /etc/apt/sources.list.d/tolvane-deb-src.sources >/dev/null <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  "${as_root[@]}" apt-get -o DPkg::Lock::Timeout=900 update -qq
fi
declare -A VERSION_OF
versions=""
for src in "${SOURCES[@]}"; do
  v=$(apt-cache showsrc "$src" | awk '/^Version:/{print $2; exit}')
  [ -n "$v" ] || { echo "no source package $src" >&2; exit 1; }
  VERSION_OF[$src]=$v
  versions+="$src=$v "
done
# The prefix folder: one per set of source versions and compiler version.
compiler=$($CXX_WIN -dumpfullversion)
host_qt=$(dpkg-query -W -f='${Version}' qt6-base-dev)
key=$(printf '%s mingw=%s hostqt=%s' "$versions" "$compiler" "$host_qt" | sha256sum | cut -c1-16)
top="$cache/$key"
prefix="$top/prefix"
if [ "$print_prefix" = 1 ]; then echo "$prefix"; exit 0; fi
if [ "$if_cached" = 1 ]; then
  for src in "${SOURCES[@]}"; do
    [ -f "$top/stamps/$src" ] || { echo "no cached Windows prefix ($top): not building for Windows"; exit 3; }
  done
fi
mkdir -p "$cache/src" "$top/build" "$top/stamps" "$prefix"
printf '%s\n' $versions "mingw=$compiler" "hostqt=$host_qt" > "$top/versions.txt"
# apt-get source unpacks into <name>-<upstream version>; one fetch per version.
src_dir() {
  local src=$1 v=${VERSION_OF[$1]}
  v=${v#*:}; v=${v%-*}
  echo "$cache/src/$src-$v"
}
for src in "${SOURCES[@]}"; do
  dir=$(src_dir "$src")
  if [ ! -f "$dir/.unpacked" ]; then
    rm -rf "$dir"
    (cd "$cache/src" && apt-get source -qq "$src=${VERSION_OF[$src]}" >/dev/null 2>&1) \
      || (cd "$cache/src" && apt-get source "$src=${VERSION_OF[$src]}")
    touch "$dir/.unpacked"
  fi
done
stage_end

# ---- 3 prefix ----
export TOLV_WINDOWS_PREFIX="$prefix"
toolchain="$root/cmake/windows-mingw.cmake"
export PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig:$prefix/share/pkgconfig" PKG_CONFIG_PATH=""
cmake_win=(cmake -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DTOLV_WINDOWS_PREFIX="$prefix"
  -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release -Wno-dev)
autotools_win=(--host=$MINGW --prefix="$prefix" CC=$CC_WIN CXX=$CXX_WIN AR=$MINGW-ar RANLIB=$MINGW-ranlib)

# Each library has a recipe text; its stamp holds source version and recipe, so a changed recipe
# rebuilds that one library only.
built() { [ -f "$top/stamps/$1" ] && [ "$(cat "$top/stamps/$1")" = "$2" ]; }
mark() { echo "$2" > "$top/stamps/$1"; }
lib_stage() {
  local name=$1 recipe=$2 fn=$3
  stage "prefix: $name"
  if built "$name" "${VERSION_OF[$name]} $recipe"; then
    echo "cached"
  else
    rm -rf "$top/build/$name"
    mkdir -p "$top/build/$name"
    (renice -n 10 -p $BASHPID >/dev/null; cd "$top/build/$name" && "$fn" "$(src_dir "$name")") > "$top/build/$name.log" 2>&1 \
      || { echo "building $name failed; the end of $top/build/$name.log:" >&2; tail -40 "$top/build/$name.log" >&2; exit 1; }
    mark "$name" "${VERSION_OF[$name]} $recipe"
  fi
  stage_end
}

build_zlib() {
  cp -a "$1/." .
  CHOST=$MINGW CC=$CC_WIN AR=$MINGW-ar RANLIB=$MINGW-ranlib ./configure --static --prefix="$prefix"
  make -j"$jobs" libz.a
  make install
}
build_sqlite3() {
  # The amalgamation is made from the source tree with this machine's tools (tclsh), then compiled
  # for Windows as one static library.
  mkdir amal && (cd amal && "$1/configure" >/dev/null && make -j"$jobs" sqlite3.c >/dev/null)
  $CC_WIN -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_ENABLE_FTS5 -DSQLITE_ENABLE_JSON1 -c amal/sqlite3.c -o sqlite3.o
  $MINGW-ar rcs libsqlite3.a sqlite3.o
  install -D -m644 libsqlite3.a "$prefix/lib/libsqlite3.a"
  install -D -m644 amal/sqlite3.h "$prefix/include/sqlite3.h"
  install -D -m644 amal/sqlite3ext.h "$prefix/include/sqlite3ext.h"
  local v=${VERSION_OF[sqlite3]}; v=${v%%-*}
  mkdir -p "$prefix/lib/pkgconfig"
  cat > "$prefix/lib/pkgconfig/sqlite3.pc" <<EOF
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include
Name: SQLite
Description: SQL database engine
Version: $v
Libs: -L\${libdir} -lsqlite3
Cflags: -I\${includedir}
EOF
}
build_curl() {
  "${cmake_win[@]}" -S "$1" -B . -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBPSL=OFF \
    -DUSE_LIBIDN2=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DHTTP_ONLY=ON \
    -DCURL_ZLIB=ON -DZLIB_ROOT="$prefix" -DENABLE_UNICODE=ON -DCURL_DISABLE_LDAP=ON
  ninja -j"$jobs" install
}
build_libzip() {
  "${cmake_win[@]}" -S "$1" -B . -DBUILD_SHARED_LIBS=OFF -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF \
    -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF -DENABLE_GNUTLS=OFF -DENABLE_OPENSSL=OFF -DENABLE_MBEDTLS=OFF \
    -DENABLE_COMMONCRYPTO=OFF -DENABLE_WINDOWS_CRYPTO=ON -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF \
    -DENABLE_ZSTD=OFF -DZLIB_ROOT="$prefix"
  ninja -j"$jobs" install
}
build_fmtlib() {
  "${cmake_win[@]}" -S "$1" -B . -DBUILD_SHARED_LIBS=OFF -DFMT_TEST=OFF -DFMT_DOC=OFF
  ninja -j"$jobs" install
}
build_spdlog() {
  "${cmake_win[@]}" -S "$1" -B . -DBUILD_SHARED_LIBS=OFF -DSPDLOG_FMT_EXTERNAL=ON -DSPDLOG_BUILD_EXAMPLE=OFF \
    -DSPDLOG_BUILD_TESTS=OFF -DSPDLOG_BUILD_BENCH=OFF -DSPDLOG_WCHAR_FILENAMES=OFF
  ninja -j"$jobs" install
}
build_nlohmann-json3() {
  "${cmake_win[@]}" -S "$1" -B . -DJSON_BuildTests=OFF -DJSON_Install=ON
  ninja -j"$jobs" install
}
build_cpp-httplib() {
  # Header only on Windows; MinGW ignores the header's #pragma comment(lib, "ws2_32").
  install -D -m644 "$1/httplib.h" "$prefix/include/httplib.h"
  local v=${VERSION_OF[cpp-httplib]}; v=${v%%+*}
  mkdir -p "$prefix/lib/pkgconfig"
  cat > "$prefix/lib/pkgconfig/cpp-httplib.pc" <<EOF
prefix=$prefix
includedir=\${prefix}/include
Name: cpp-httplib
Description: A C++ HTTP server and client library (header only)
Version: $v
Libs: -lws2_32 -lcrypt32
Cflags: -I\${includedir}
EOF
}
build_googletest() {
  "${cmake_win[@]}" -S "$1" -B . -DBUILD_SHARED_LIBS=OFF -DBUILD_GMOCK=ON -Dgtest_disable_pthreads=OFF
  ninja -j"$jobs" install
}
build_qt6-base() {
  # qtbase as DLLs, built with this machine's Qt tools (host and source versions must match).
  # Debian's tarball drops src/3rdparty/wintab (so no tablet events); dynamicgl stays on without
  # OpenGL in 6.4 and breaks the build, so both go off. TLS through Schannel.
  "${cmake_win[@]}" -S "$1" -B . -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DBUILD_SHARED_LIBS=ON -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
    -DFEATURE_sql=OFF -DFEATURE_opengl=OFF -DFEATURE_dynamicgl=OFF -DFEATURE_dbus=OFF \
    -DFEATURE_tabletevent=OFF -DINPUT_openssl=no -DFEATURE_openssl=OFF -DFEATURE_schannel=ON \
    -DFEATURE_zstd=OFF -DFEATURE_system_zlib=OFF -DFEATURE_system_png=OFF -DFEATURE_system_jpeg=OFF \
    -DFEATURE_system_freetype=OFF -DFEATURE_system_harfbuzz=OFF -DFEATURE_system_pcre2=OFF \
    -DFEATURE_system_doubleconversion=OFF -DFEATURE_icu=OFF -DFEATURE_glib=OFF
  ninja -j"$jobs"
  ninja install
}

# Recipes: change one to rebuild that library. Qt first: it takes longest and needs none of the others.
lib_stage qt6-base "shared-schannel-nogl-1" build_qt6-base
lib_stage zlib "static-1" build_zlib
lib_stage sqlite3 "amalgamation-static-1" build_sqlite3
lib_stage curl "schannel-http-only-static-1" build_curl
lib_stage libzip "static-wincrypto-1" build_libzip
lib_stage fmtlib "static-1" build_fmtlib
lib_stage spdlog "static-external-fmt-1" build_spdlog
lib_stage nlohmann-json3 "headers-1" build_nlohmann-json3
lib_stage cpp-httplib "header-only-ws2_32-1" build_cpp-httplib
lib_stage googletest "static-gmock-1" build_googletest
[ "$stop_after" = prefix ] && { echo "prefix: $prefix"; exit 0; }

# ---- 4 project ----
stage project
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
cmake -S "$root" -B "$out" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DTOLV_WINDOWS_PREFIX="$prefix" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLV_BUILD_BENCH=OFF >/dev/null
nice -n 5 cmake --build "$out" --parallel "$jobs"
echo "$prefix" > "$out/prefix.txt"
stage_end
[ "$stop_after" = project ] && exit 0

# ---- 5 package ----
stage package
"$here/package.sh" "$out"
stage_end
