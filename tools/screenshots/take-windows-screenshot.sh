#!/usr/bin/env bash
# The Windows program from its zip under wine, in a wine virtual desktop (for
# a title bar) on Xvfb, with a sample share and a client reading files; saves
# a PNG of the screen.
#
#   tools/screenshots/take-windows-screenshot.sh build-win/reelhouse-VERSION-windows-x64.zip [out.png]
#
# Runs in a private network and process namespace, with its own wine prefix.
# docs/windows.png is the window cut out of it: convert out.png -crop 600x430+353+260 +repage.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${SCREENSHOT_INSIDE:-}" ]; then
    zip=$(realpath "$1")
    out=$(realpath -m "${2:-$here/../../build-win/windows.png}")
    exec unshare --net --pid --fork env SCREENSHOT_INSIDE=1 bash "$0" "$zip" "$out"
fi
zip=$1 out=$2
ip link set lo up
work=$(mktemp -d)
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
wineserver -p
wineboot --init >/dev/null 2>&1
Xvfb :151 -screen 0 1100x760x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
# Xvfb removes its lock file as it ends: waited for, as the namespace's end
# would kill it before that.
trap 'wineserver -k 2>/dev/null || true; kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 100); do [ -e /tmp/.X11-unix/X151 ] && break; sleep 0.1; done
export DISPLAY=:151
drive=$WINEPREFIX/drive_c
unzip -q "$zip" -d "$drive"
name=$(basename "$zip" .zip)
mkdir -p "$drive/Movies" "$drive/Music"
truncate -s 734003200 "$drive/Movies/Holiday 2023.avi"
truncate -s 1468006400 "$drive/Movies/The Long Night.mkv"
truncate -s 5242880 "$drive/Music/Overture.mp3"
sqlite3 "$drive/$name/directories.cds" \
    "CREATE TABLE DirectoryList(Directory TEXT, filemask TEXT);
     INSERT INTO DirectoryList VALUES('C:\\Movies\\', '*.*');
     INSERT INTO DirectoryList VALUES('C:\\Music\\', '*.mp3');
     PRAGMA user_version = 1;"
wine explorer "/desktop=Reelhouse,1080x740" "C:\\$name\\reelhouse.exe" >/dev/null 2>&1 &
for _ in $(seq 600); do (exec 3<>/dev/tcp/127.0.0.1/1400) 2>/dev/null && break; sleep 0.1; done
python3 "$here/client.py" 'C:\Movies\The Long Night.mkv' 'C:\Movies\Holiday 2023.avi' 'C:\Music\Overture.mp3' \
    >"$work/client.log" 2>&1 &
for _ in $(seq 600); do grep -q ready "$work/client.log" && break; sleep 0.1; done
grep -q ready "$work/client.log" || { echo "take-windows-screenshot: the client failed" >&2; cat "$work/client.log" >&2; exit 1; }
sleep 2 # let the window repaint
import -window root "$out"
echo "$out"
