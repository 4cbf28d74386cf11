# Sourced by the Windows scripts: the wine settings every Windows program here runs with.
# Expects $prefix (the dependency prefix, for its DLLs and plugins). Sets up the wine prefix
# (a 64-bit Windows user folder outside the checkout) on first use.
: "${TOLV_WINDOWS_CACHE:=/var/cache/tolvane-windows}"
export WINEPREFIX=${TOLV_WINEPREFIX:-$TOLV_WINDOWS_CACHE/wine}
export WINEARCH=win64
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko prompts: nothing here needs .NET or the HTML engine.
# No menu entries or icons in this machine's desktop for what an installer puts in the Start menu.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
# The Qt and MinGW runtime DLLs for programs that do not carry them beside themselves.
winpath() { winepath -w "$1" 2>/dev/null 9>&- || echo "Z:${1//\//\\}"; }
mingw_gcc_dir=$(dirname "$(x86_64-w64-mingw32-g++-posix -print-libgcc-file-name)")
export WINEPATH="Z:${prefix//\//\\}\\bin;Z:${mingw_gcc_dir//\//\\};Z:\\usr\\x86_64-w64-mingw32\\lib"
# wine hands a Windows program no QT_* variable of this machine's (they would be meant for its
# Linux Qt programs); "WINEQT_..." reaches it as "QT_...".
export WINEQT_PLUGIN_PATH="Z:${prefix//\//\\}\\plugins"

wine_ready() { [ -f "$WINEPREFIX/.tolvane-ready" ]; }
# wine links the user's Desktop, Documents, Downloads (and more) to this machine's home: they
# become real folders inside the wine prefix, so nothing a program under test saves there
# lands in the home of the machine's user.
wine_unlink_home() {
  local d
  for d in "$WINEPREFIX"/drive_c/users/*/*; do
    [ -L "$d" ] || continue
    rm -f "$d" && mkdir -p "$d"
  done
}
wine_setup() {
  if wine_ready; then wine_unlink_home; return 0; fi
  mkdir -p "$WINEPREFIX"
  echo "setting up the wine prefix $WINEPREFIX"
  wineboot -i >/dev/null 2>&1 || true
  # Segoe UI and its emoji and symbol faces are not on this machine: DejaVu Sans and Symbola draw
  # in their place.
  local reg
  reg=$(mktemp --suffix=.reg)
  cat > "$reg" <<'EOF'
REGEDIT4

[HKEY_CURRENT_USER\Software\Wine\Fonts\Replacements]
"Segoe UI"="DejaVu Sans"
"Segoe UI Emoji"="Symbola"
"Segoe UI Symbol"="Symbola"
EOF
  wine regedit /S "$reg" >/dev/null 2>&1
  rm -f "$reg"
  wineserver -w
  wine_unlink_home
  touch "$WINEPREFIX/.tolvane-ready"
}
