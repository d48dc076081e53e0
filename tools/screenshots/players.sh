#!/usr/bin/env bash
# The catalogue as a UPnP control point on the network sees it: starts
# build/reelhouse with a sample share on a host named "den", opens GUPnP's own
# control point (gupnp-av-cp, Debian gupnp-tools) under Xvfb, expands the tree
# and saves it as a PNG.
#
#   tools/screenshots/players.sh [binary] [output PNG]
#
# Defaults: build/reelhouse and docs/players.png. Needs xvfb, xdotool,
# imagemagick, sqlite3 and gupnp-tools. Everything runs in a private network
# (and host name) namespace with loopback only, so nothing is announced outside.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
binary=$(realpath "${1:-$root/build/reelhouse}")
out=$(realpath -m "${2:-$root/docs/players.png}")

for tool in Xvfb xdotool import convert sqlite3 gupnp-av-cp; do
    command -v "$tool" >/dev/null \
        || { echo "players.sh: $tool is missing (apt-get install xvfb xdotool imagemagick sqlite3 gupnp-tools)" >&2; exit 1; }
done
[ -x "$binary" ] || { echo "players.sh: no $binary (run make first)" >&2; exit 1; }

if [ -z "${SCREENSHOTS_IN_NETNS:-}" ]; then
    unshare --net --uts true 2>/dev/null \
        || { echo "players.sh: no private network namespace can be made here" >&2; exit 1; }
    exec unshare --net --uts env SCREENSHOTS_IN_NETNS=1 bash -c \
        'hostname den && ip link set lo up && ip link set lo multicast on && exec "$0" "$@"' "$0" "$binary" "$out"
fi

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/Films" "$work/Music"
for name in "Big Buck Bunny.mkv" "Holiday 2025.mp4" "Sintel.webm" "Tears of Steel.avi"; do
    head -c 100000 /dev/urandom > "$work/Films/$name"
done
for name in "01 Overture.mp3" "02 Allegro.flac" "03 Finale.ogg"; do
    head -c 50000 /dev/urandom > "$work/Music/$name"
done
cp "$binary" "$work/reelhouse"
sqlite3 "$work/directories.cds" \
    "CREATE TABLE DirectoryList(Directory TEXT, filemask TEXT);
     INSERT INTO DirectoryList VALUES('$work/Films/', '*.*');
     INSERT INTO DirectoryList VALUES('$work/Music/', '*.*');
     PRAGMA user_version = 1;"

QT_QPA_PLATFORM=offscreen XDG_CACHE_HOME="$work/cache" "$work/reelhouse" 2> "$work/reelhouse.log" &
pids+=($!)
Xvfb :77 -screen 0 900x600x24 -nolisten tcp > "$work/xvfb.log" 2>&1 &
pids+=($!)
export DISPLAY=:77

wait_for() { # what command...: polls, bounded
    local what=$1; shift
    for _ in $(seq 100); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
    echo "players.sh: $what did not come up" >&2; exit 1
}
wait_for "the device" grep -q "announced on lo" "$work/reelhouse.log"
wait_for "Xvfb" xdotool getdisplaygeometry
gupnp-av-cp > "$work/cp.log" 2>&1 &
pids+=($!)
wait_for "the control point" xdotool search --onlyvisible --class gupnp-av-cp
window=$(xdotool search --onlyvisible --class gupnp-av-cp | head -1)
xdotool windowmove "$window" 0 0 windowsize "$window" 900 600

# Once the server shows up in the tree, select it and expand everything below it
# ("*" in a GTK tree view), once for the folders and once for their items.
row_shown() { import -window root -crop 300x30+0+25 "$work/row.png" && convert "$work/row.png" -format '%[fx:mean<0.97]' info: | grep -q 1; }
wait_for "the server's row" row_shown
xdotool mousemove 100 37 click 1
sleep 0.5
xdotool key asterisk
sleep 1.5
xdotool key asterisk
sleep 1.5
xdotool mousemove 450 560
import -window root -crop 900x400+0+0 +repage "$out"
echo "players.sh: wrote $out"
