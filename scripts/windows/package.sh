#!/usr/bin/env bash
# Packages a Windows build (scripts/windows/build.sh) for people:
#   <build>/package/Tolvane/                  the program folder: Tolvane.exe, the Qt and MinGW
#                                             runtime DLLs, the platform, style, TLS and image
#                                             plugins, assets/ and extension/
#   <build>/Tolvane-<version>-windows-x64.zip  the portable build: that folder, zipped; it runs
#                                             from any folder, and knows it is a release (its
#                                             assets/ lies beside the executable)
#   <build>/TolvaneSetup-<version>.exe         the installer (NSIS, scripts/windows/installer.nsi)
# Usage: package.sh [<build folder>]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
here="$root/scripts/windows"
out=${1:-${TOLV_WINDOWS_BUILD_DIR:-$root/build-windows}}
prefix=$(cat "$out/prefix.txt")
version=$(sed -n 's/^project(Tolvane VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[ -n "$version" ] || { echo "no version in CMakeLists.txt" >&2; exit 1; }
mingw=x86_64-w64-mingw32
stage="$out/package/Tolvane"
rm -rf "$out/package"
mkdir -p "$stage"

install -m755 "$out/Tolvane.exe" "$stage/Tolvane.exe"
$mingw-strip "$stage/Tolvane.exe"
for dll in Qt6Core Qt6Gui Qt6Widgets Qt6Network; do install -m644 "$prefix/bin/$dll.dll" "$stage/"; done
# The MinGW runtime the program and Qt link against (posix threads).
gcc_dir=$(dirname "$($mingw-g++-posix -print-libgcc-file-name)")
for dll in libstdc++-6.dll libgcc_s_seh-1.dll; do install -m644 "$gcc_dir/$dll" "$stage/"; done
install -m644 "/usr/$mingw/lib/libwinpthread-1.dll" "$stage/"
# Plugins beside the executable, where Qt looks first (the application folder).
for p in platforms/qwindows styles/qwindowsvistastyle tls/qschannelbackend tls/qcertonlybackend \
         imageformats/qico imageformats/qgif imageformats/qjpeg; do
  [ -f "$prefix/plugins/$p.dll" ] || { echo "missing plugin $p.dll in $prefix/plugins" >&2; exit 1; }
  install -D -m644 "$prefix/plugins/$p.dll" "$stage/$p.dll"
done
mkdir -p "$stage/assets"
cp "$root/assets/download_icon.ico" "$root/assets/download_icon.svg" "$stage/assets/"
cp -r "$root/extension" "$stage/extension"
find "$stage" -name '*.dll' -exec $mingw-strip --strip-unneeded {} +

# Every DLL the program and its plugins import must be in the folder or be Windows' own.
missing=$(for f in "$stage"/*.exe "$stage"/*.dll "$stage"/*/*.dll; do
  $mingw-objdump -p "$f" | sed -n 's/^\s*DLL Name: //p'
done | sort -u | while read -r dll; do
  [ -f "$stage/$dll" ] && continue
  # Windows' own: API sets, and every DLL the MinGW sysroot has an import library for.
  case "$dll" in api-ms-win-*|API-MS-WIN-*) continue ;; esac
  base=$(echo "$dll" | tr 'A-Z' 'a-z'); base=${base%.dll}
  [ -f "/usr/$mingw/lib/lib$base.a" ] || echo "$dll"
done)
[ -z "$missing" ] || { echo "the package lacks: $missing" >&2; exit 1; }

zip_file="$out/Tolvane-$version-windows-x64.zip"
rm -f "$zip_file"
(cd "$out/package" && zip -q -r -9 "$zip_file" Tolvane)
echo "portable build: $zip_file ($(du -h "$zip_file" | cut -f1))"

setup="$out/TolvaneSetup-$version.exe"
makensis -V2 -DVERSION="$version" -DSTAGE="$stage" -DOUTFILE="$setup" \
  -DAPP_ID="$(sed -n 's/.*INSTALLER_APP_ID = "\([0-9A-F-]*\)".*/\1/p' "$root/src/maintenance/app_updater.h")" \
  -DICON="$root/assets/download_icon.ico" "$here/installer.nsi"
echo "installer: $setup ($(du -h "$setup" | cut -f1))"
