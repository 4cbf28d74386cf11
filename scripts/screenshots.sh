#!/bin/bash
# Screenshots of the real program under Xvfb: seeds a temporary data folder with jobs in every
# status (some of them downloading live from a slow local server on 127.0.0.1), starts
# Tolvane, pauses and stops one download through the table's context menu, and saves
#   main-window.png      the main window
#   details-dialog.png   the details dialog of a running segmented download
#   add-dialog.png       the Add Download dialog
#   window-as-it-opens.png      the main window at the size it opens with
#   context-menu-completed.png  the table's context menu on a completed job
#   scheduled-tooltip.png       the Status tooltip of a scheduled job
#   thousand-jobs.png           1,000 jobs with long names and links
#   download-box-file.png       the Download box for a copied file link (name and size from the server)
#   download-box-video.png      the Download box for a media page handed over by the browser bridge
#   options-bridge-off.png      Options with the browser bridge off and a port browsers never try
# into the output folder.
#
# Usage: scripts/screenshots.sh [path/to/tolvane] [output folder]
# Needs: Xvfb, xdotool, xclip, curl, ffmpeg, ImageMagick (import), python3.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(realpath "${1:-$root/build/tolvane}")
out=$(realpath -m "${2:-$root/docs/screenshots}")
mkdir -p "$out"

tmp=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT

export HOME="$tmp/home"
export XDG_DATA_HOME="$HOME/.local/share"
data="$XDG_DATA_HOME/Tolvane"
dl="$tmp/Downloads"
www="$tmp/www"
mkdir -p "$data" "$dl" "$www"

# Files the server offers (sparse: no disk space used).
truncate -s 96M "$www/ubuntu-24.04-desktop-amd64.iso"
truncate -s 64M "$www/project-backup.zip"
truncate -s 48M "$www/podcast-episode-42.mp3"
truncate -s 80M "$www/VSCodeSetup-x64.exe"
truncate -s 70M "$www/holiday-photos.7z"

python3 "$root/scripts/screenshot_server.py" "$www" "$tmp/port" $((300 * 1024)) 90 &
pids+=($!)
for _ in $(seq 50); do [ -s "$tmp/port" ] && break; sleep 0.1; done
port=$(cat "$tmp/port")
base="http://127.0.0.1:$port"

cat > "$data/settings.json" <<JSON
{
  "download_dir": "$dl",
  "max_concurrent": 2,
  "connections": 8,
  "clipboard_monitor": true,
  "show_download_box": false,
  "categorize_into_folders": false,
  "notify_on_complete": false,
  "auto_resume_on_start": true,
  "auto_check_updates": false,
  "auto_update_ytdlp": false,
  "integration_enabled": false,
  "integration_token": "screenshot-token",
  "_qorm_layout_migrated": true
}
JSON

python3 - "$data/downloads.db" "$base" "$dl" <<'PY'
import json, sqlite3, sys
db, base, dl = sys.argv[1:4]
con = sqlite3.connect(db)
con.execute("""CREATE TABLE IF NOT EXISTS jobs (
    id INTEGER PRIMARY KEY AUTOINCREMENT, url TEXT NOT NULL, jtype TEXT NOT NULL, status TEXT NOT NULL,
    filename TEXT, output_path TEXT, category TEXT DEFAULT 'other', total_bytes INTEGER DEFAULT 0,
    downloaded_bytes INTEGER DEFAULT 0, progress REAL DEFAULT 0.0, speed_bps INTEGER DEFAULT 0,
    eta_seconds INTEGER DEFAULT 0, connections INTEGER DEFAULT 8, segments TEXT DEFAULT '[]',
    options TEXT DEFAULT '{}', error_message TEXT, scheduled_at TEXT, created_at TEXT, updated_at TEXT)""")
MB = 1048576
def seg_done(total, n=8):
    step = total // n
    return [{"start": i * step, "end": (total - 1 if i == n - 1 else (i + 1) * step - 1),
             "done": (total - i * step if i == n - 1 else step)} for i in range(n)]
jobs = [
    # (url, type, status, filename, category, total, progress, error, scheduled, created)
    ("https://media.example.org/films/Big_Buck_Bunny_1080p.mp4", "http", "completed", "Big_Buck_Bunny_1080p.mp4",
     "video", 692 * MB, 100.0, None, None, "2026-12-14T09:12:40Z"),
    ("https://courses.example.edu/signals/lecture-07.pdf", "http", "completed", "Lecture 07 - Signals.pdf",
     "documents", int(3.4 * MB), 100.0, None, None, "2026-12-15T07:38:25Z"),
    ("https://www.youtube.com/watch?v=aqz-KE-bpKQ", "youtube", "completed", "Mountain Timelapse 4K.mp4",
     "video", 241 * MB, 100.0, None, None, "2026-12-16T18:02:11Z"),
    (base + "/missing/annual-report-2025.pdf", "http", "failed", "annual-report-2025.pdf",
     "documents", 0, 0.0, "HTTP 404 Not Found", None, "2026-12-17T10:20:00Z"),
    (base + "/ubuntu-24.04-desktop-amd64.iso", "http", "paused", "ubuntu-24.04-desktop-amd64.iso",
     "compressed", 96 * MB, 0.0, None, None, "2026-12-18T08:00:00Z"),
    (base + "/project-backup.zip", "http", "stopped", "project-backup.zip",
     "compressed", 64 * MB, 0.0, None, None, "2026-12-18T08:05:00Z"),
    (base + "/podcast-episode-42.mp3", "http", "downloading", "podcast-episode-42.mp3",
     "audio", 48 * MB, 0.0, None, None, "2026-12-19T12:30:00Z"),
    (base + "/VSCodeSetup-x64.exe", "http", "queued", "VSCodeSetup-x64.exe",
     "programs", 80 * MB, 0.0, None, None, "2026-12-19T12:31:00Z"),
    (base + "/holiday-photos.7z", "http", "paused", "holiday-photos.7z",
     "compressed", 70 * MB, 0.0, None, None, "2026-12-20T09:00:00Z"),
    ("https://data.example.net/open/dataset-2026.tar.gz", "http", "scheduled", "dataset-2026.tar.gz",
     "compressed", 0, 0.0, None, "2099-01-01T06:00:00Z", "2026-12-20T21:45:00Z"),
]
for url, jtype, status, name, cat, total, prog, err, sched, created in jobs:
    done = total if status == "completed" else 0
    segs = seg_done(total) if status == "completed" and jtype == "http" else []
    con.execute("""INSERT INTO jobs (url, jtype, status, filename, output_path, category, total_bytes,
                   downloaded_bytes, progress, segments, options, error_message, scheduled_at, created_at, updated_at)
                   VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)""",
                (url, jtype, status, name, dl, cat, total, done, prog, json.dumps(segs),
                 json.dumps({"quality": "best"}), err, sched, created, created))
con.commit()
PY

# Xvfb picks a free display and writes its number.
Xvfb -displayfd 3 -screen 0 1440x900x24 -nolisten tcp 3>"$tmp/display" &
pids+=($!)
for _ in $(seq 100); do [ -s "$tmp/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -1 "$tmp/display")"
for _ in $(seq 50); do xdotool getdisplaygeometry >/dev/null 2>&1 && break; sleep 0.1; done

# The id of the first visible window whose title matches $1, waiting up to $2 tenths of a second.
wait_window() {
    local w=""
    for _ in $(seq "${2:-100}"); do
        w=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -1 || true)
        [ -n "$w" ] && break
        sleep 0.1
    done
    echo "$w"
}

"$bin" >"$tmp/tolvane.log" 2>&1 &
app=$!
pids+=($app)

win=$(wait_window '^Tolvane$' 100)
[ -n "$win" ] || { echo "the main window did not appear" >&2; cat "$tmp/tolvane.log" >&2; exit 1; }
sleep 1
import -window "$win" "$out/window-as-it-opens.png"  # the size it chose for this 1440x900 screen
xdotool windowmove "$win" 0 0 windowsize "$win" 1360 760
sleep 4  # auto-resume after 800 ms, then the downloads get going

# Row centres in the table: below the menu bar, toolbar and header; rows are 38 px.
row_y() {
    local header_bottom
    header_bottom=${HEADER_BOTTOM:-116}
    echo $((header_bottom + 38 * $1 + 19))
}
# Auto-resume resumes newest first and each resume fills a free slot, so the two newest
# (holiday-photos.7z, VSCodeSetup-x64.exe) run and the rest wait. Pause the top running one
# (its first enabled entry is Pause) and stop a waiting one (Resume, Pause, Stop).
context() {
    xdotool mousemove --window "$win" 500 "$(row_y "$1")" click 1
    sleep 0.3
    xdotool mousemove --window "$win" 500 "$(row_y "$1")" click 3
    sleep 0.4
    for _ in $(seq "$2"); do xdotool key Down; sleep 0.1; done
    xdotool key Return
    sleep 0.4
}
context 1 1   # holiday-photos.7z: Pause (ubuntu-24.04 gets its slot)
context 3 3   # podcast-episode-42.mp3: Stop
sleep 3
xdotool mousemove --window "$win" 1000 700 click 1  # clear the selection's focus hover
sleep 0.5
import -window "$win" "$out/main-window.png"

# Details of a running segmented download (double-click opens them).
xdotool mousemove --window "$win" 500 "$(row_y 5)" click --repeat 2 --delay 80 1
dlg=$(wait_window '^Download Details$' 50)
[ -n "$dlg" ] || { echo "the details dialog did not appear" >&2; exit 1; }
sleep 2
import -window "$dlg" "$out/details-dialog.png"

xdotool key Escape
sleep 0.5

# The Add URL toolbar button (the first one) opens the Add Download dialog.
xdotool mousemove --window "$win" 60 46 click 1
add=$(wait_window '^Add Download$' 50)
[ -n "$add" ] || { echo "the Add Download dialog did not appear" >&2; exit 1; }
sleep 0.5
import -window "$add" "$out/add-dialog.png"

xdotool key Escape
sleep 0.5

# The context menu of a completed job (Mountain Timelapse 4K.mp4, row 7): Resume, Pause and
# Stop are offered dimmed. The menu is a window of its own, so the shot is of the screen.
xdotool mousemove --window "$win" 500 "$(row_y 7)" click 1
sleep 0.3
xdotool mousemove --window "$win" 500 "$(row_y 7)" click 3
sleep 0.6
import -window root -crop 1000x700+0+0 "$out/context-menu-completed.png"
xdotool key Escape
sleep 0.3

# The scheduled job's Status tooltip (row 0) tells when it starts.
xdotool mousemove --window "$win" "${STATUS_X:-840}" "$(row_y 0)" click 1
sleep 0.3
xdotool mousemove --window "$win" "$(( ${STATUS_X:-840} + 4 ))" "$(( $(row_y 0) + 2 ))"
sleep 1.8
import -window root -crop 1100x300+0+0 "$out/scheduled-tooltip.png"

# A long list: 1,000 jobs with long names and links, in place of the first list.
kill "$app" 2>/dev/null || true
wait "$app" 2>/dev/null || true
rm -f "$data/.running"
# These links are made up: nothing may resume and reach for them.
sed -i 's/"auto_resume_on_start": true/"auto_resume_on_start": false/' "$data/settings.json"
python3 - "$data/downloads.db" "$dl" <<'PY'
import sqlite3, sys
db, dl = sys.argv[1:3]
con = sqlite3.connect(db)
con.execute("DELETE FROM jobs")  # the table the first start made, emptied
MB = 1048576
rows = []
for i in range(1000):
    kind = i % 4
    if kind == 0:   # a long name without blanks
        name, url, cat = f"Conference_Recording_Session_{i:04d}_Keynote_and_Panel_Discussion_Full_HD_1080p.mp4", \
            f"https://media.example.org/recordings/2026/{i:04d}.mp4", "video"
    elif kind == 1:  # named by its link: no name yet
        name, url, cat = None, f"https://downloads.example.com/get?id={i:04d}&token=" + "a1b2c3d4" * 8, "other"
    elif kind == 2:
        name, url, cat = f"quarterly-financial-report-{i:04d}-final-revised-approved-version.pdf", \
            f"https://files.example.net/reports/{i:04d}.pdf", "documents"
    else:
        name, url, cat = f"backup {i:04d}.zip", f"https://files.example.net/b/{i:04d}.zip", "compressed"
    status = ("completed", "paused", "failed", "stopped")[i % 4]
    total = (i % 50 + 1) * MB
    done = total if status == "completed" else total // 3
    rows.append((url, "http", status, name, dl, cat, total, done, 100.0 * done / total,
                 "HTTP 404 Not Found" if status == "failed" else None, "2026-12-20T10:00:00Z"))
con.executemany("""INSERT INTO jobs (url, jtype, status, filename, output_path, category, total_bytes,
                   downloaded_bytes, progress, error_message, created_at, updated_at)
                   VALUES (?,?,?,?,?,?,?,?,?,?,?,?)""", [r + (r[-1],) for r in rows])
con.commit()
PY
"$bin" >"$tmp/tolvane-long.log" 2>&1 &
app=$!
pids+=($app)
win=$(wait_window '^Tolvane$' 100)
[ -n "$win" ] || { echo "the main window did not appear with 1,000 jobs" >&2; cat "$tmp/tolvane-long.log" >&2; exit 1; }
sleep 1.5
import -window "$win" "$out/thousand-jobs.png"

# Options with the bridge off: its port, and the warning that a port browsers never try gets,
# are dimmed. The bridge is switched on for the port to be typed, then off again. The dialog
# is scrolled to its end, where the bridge's rows are (positions for this 1440x900 screen).
xdotool windowfocus --sync "$win" key alt+f
sleep 0.4
xdotool key Down Return
opts=$(wait_window '^Options$')
[ -n "$opts" ] || { echo "the Options dialog did not appear" >&2; exit 1; }
scroll_to_end() { xdotool mousemove --window "$opts" 250 400 click --repeat 20 --delay 30 5; sleep 0.5; }
scroll_to_end
xdotool mousemove --window "$opts" "${BRIDGE_X:-30}" "${BRIDGE_Y:-660}" click 1
sleep 0.3
xdotool mousemove --window "$opts" "${PORT_X:-300}" "${PORT_Y:-695}" click 1
xdotool key ctrl+a
xdotool type 8080
sleep 0.3
xdotool mousemove --window "$opts" "${BRIDGE_X:-30}" "${BRIDGE_Y:-660}" click 1
scroll_to_end
sleep 0.5
import -window "$opts" "$out/options-bridge-off.png"
xdotool windowfocus --sync "$opts" key Escape
sleep 0.5


# The Download box, with the box on and the browser bridge listening.
kill "$app" 2>/dev/null || true
wait "$app" 2>/dev/null || true
rm -f "$data/.running"
sed -i -e 's/"show_download_box": false/"show_download_box": true/' \
       -e 's/"integration_enabled": false/"integration_enabled": true/' "$data/settings.json"
media="$tmp/media"
mkdir -p "$media"
truncate -s 347M "$media/LibreOffice_24.8.2_Win_x86-64.msi"
python3 -u -m http.server --bind 127.0.0.1 --directory "$media" 0 >"$tmp/media.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do grep -q "port" "$tmp/media.log" 2>/dev/null && break; sleep 0.1; done
media_base="http://127.0.0.1:$(grep -o 'port [0-9]*' "$tmp/media.log" | head -1 | cut -d' ' -f2)"
"$bin" >"$tmp/tolvane-box.log" 2>&1 &
app=$!
pids+=($app)
win=$(wait_window '^Tolvane$')
[ -n "$win" ] || { echo "the main window did not appear for the Download box" >&2; cat "$tmp/tolvane-box.log" >&2; exit 1; }
sleep 1

# A copied file link opens the Download box; the server's name and size fill in.
printf %s "$media_base/LibreOffice_24.8.2_Win_x86-64.msi" | xclip -quiet -selection clipboard >/dev/null 2>&1 &
pids+=($!)
box=$(wait_window '^Download File Info$')
[ -n "$box" ] || { echo "the Download box did not appear for a copied link" >&2; exit 1; }
sleep 1.5
import -window "$box" "$out/download-box-file.png"
xdotool windowfocus --sync "$box" key Escape
sleep 0.5

# A media page handed over by the browser bridge: the box in video mode, its title from the
# format probe (yt-dlp on a local page).
ffmpeg -loglevel error -f lavfi -i testsrc=size=640x360:rate=25 -f lavfi -i sine=frequency=440 -t 3 \
    -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest "$media/timelapse.mp4"
cat > "$media/alpine-timelapse.html" <<HTML
<!doctype html><html><head><title>Alpine Sunrise Timelapse (4K)</title>
<meta property="og:title" content="Alpine Sunrise Timelapse (4K)">
<meta property="og:video" content="$media_base/timelapse.mp4"></head>
<body><p>A sunrise over the Alps.</p></body></html>
HTML
page="$media_base/alpine-timelapse.html"
for p in $(seq 17865 17874); do
    curl -s -o /dev/null -w '%{http_code}' -X POST "http://127.0.0.1:$p/add" -H "X-Token: screenshot-token" \
        -H "Content-Type: application/json" \
        -d "{\"url\": \"$page\", \"type\": \"youtube\", \"quality\": \"1080p\"}" | grep -q 200 && break
done
box=$(wait_window '^Download File Info$')
[ -n "$box" ] || { echo "the Download box did not appear for the hand-over" >&2; exit 1; }
sleep "${VIDEO_PROBE_WAIT:-8}"  # the title probe runs yt-dlp in a probe child
import -window "$box" "$out/download-box-video.png"
xdotool windowfocus --sync "$box" key Escape
sleep 0.5

echo "saved main-window.png, window-as-it-opens.png, details-dialog.png, add-dialog.png," \
     "context-menu-completed.png, scheduled-tooltip.png, download-box-file.png, download-box-video.png," \
     "thousand-jobs.png and options-bridge-off.png in $out"
