#!/usr/bin/env bash
# Builds the Debian package from an existing build folder and checks it: lintian reports no
# error; every library package the binary needs (dpkg-shlibdeps) is among its Depends, and
# every Depends is a package apt knows (for the executable and its GUI module); the menu entry and icons are inside; and dpkg installs
# it, running the desktop-database and icon-cache triggers, into a throwaway overlay of this
# system (private mount namespace, so the real system is untouched; skipped without the rights).
#   check-package.sh [BUILD_DIR]     (default: build/ or $TOLV_BUILD_DIR)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-${TOLV_BUILD_DIR:-$root/build}}" && pwd)
work=$(mktemp -d)
trap 'umount -R "$work/root" 2>/dev/null || true; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >/dev/null
deb=$(ls "$work"/out/tolvane_*.deb)
echo "package: $(basename "$deb")"

# ---- lintian ----
report=$(lintian --pedantic "$deb" 2>/dev/null || true)
[ -n "$report" ] && printf '%s\n' "$report"
if printf '%s\n' "$report" | grep -q '^E:'; then fail "lintian reports errors"; fi

# ---- dependencies ----
depends=$(dpkg-deb -f "$deb" Depends)
names=$(printf '%s\n' "$depends" | tr ',' '\n' | sed 's/(.*//; s/ //g')
# One look-up for all: each must be a package apt knows; what one provides counts as listed
# (libspdlog1.10 provides libspdlog1.10-fmt9).
info=$(apt-cache show --no-all-versions $names 2>/dev/null) || true
declare -A listed=()
while read -r key rest; do
  case $key in
    Package:) listed[$rest]=1 ;;
    Provides:) for p in $(printf '%s\n' "$rest" | sed 's/([^)]*)//g; s/,/ /g'); do listed[$p]=1; done ;;
  esac
done <<<"$info"
for name in $names; do [ -n "${listed[$name]:-}" ] || fail "Depends names $name, which apt does not know"; done
dpkg-deb -x "$deb" "$work/tree"
mkdir -p "$work/shlib/debian"
printf 'Source: tolvane\n\nPackage: tolvane\nArchitecture: any\n' >"$work/shlib/debian/control"
module=$(ls "$work"/tree/usr/lib/tolvane/tolvane-gui.so 2>/dev/null) || fail "package lacks the GUI module"
needed=$(cd "$work/shlib" && dpkg-shlibdeps -O "$work/tree/usr/bin/tolvane" "$module" 2>/dev/null | sed 's/^shlibs:Depends=//')
IFS=',' read -ra libs <<<"$needed"
for d in "${libs[@]}"; do
  name=$(echo "$d" | sed 's/(.*//; s/ //g')
  [ -n "${listed[$name]:-}" ] || fail "the binary needs $name, missing from the runtime block of scripts/deps.txt"
done

# ---- contents ----
desktop-file-validate "$work/tree/usr/share/applications/tolvane.desktop" || fail "menu entry does not validate"
for f in usr/bin/tolvane usr/share/icons/hicolor/scalable/apps/tolvane.svg usr/share/icons/hicolor/48x48/apps/tolvane.png \
         usr/share/tolvane/extension/manifest.json usr/share/tolvane/assets/download_icon.ico usr/share/doc/tolvane/copyright; do
  [ -e "$work/tree/$f" ] || fail "package lacks /$f"
done

# ---- installing it ----
if [ "$(id -u)" -eq 0 ] && unshare -m true 2>/dev/null; then
  mkdir -p "$work/upper" "$work/ovl" "$work/root"
  cp "$deb" "$work/upper/"
  unshare -m bash -c '
    set -e
    w=$1
    mount -t overlay overlay -o "lowerdir=/,upperdir=$w/upper,workdir=$w/ovl" "$w/root"
    mount -t proc proc "$w/root/proc"
    mount --rbind /dev "$w/root/dev"
    rm -f "$w/root/var/lib/man-db/auto-update"  # the manual-page index rebuild is slow and beside the point
    chroot "$w/root" dpkg -i "/$(basename "$2")" >/dev/null
    chroot "$w/root" dpkg-query -W -f="\${db:Status-Status}\n" tolvane | grep -qx installed
    chroot "$w/root" desktop-file-validate /usr/share/applications/tolvane.desktop
    test -x "$w/root/usr/bin/tolvane"
    test -f "$w/root/usr/lib/tolvane/tolvane-gui.so"
  ' _ "$work" "$deb" || fail "dpkg could not install the package"
  echo "installs with dpkg (throwaway overlay root)"
else
  echo "SKIP: installing needs root and a private mount namespace"
fi
echo "debian package: OK"
