#!/usr/bin/env bash
# Starts build/reelhouse under Xvfb with a sample share (one row that works and
# one that shares nothing, a folder typed without its trailing /), connects a
# client and saves a PNG of each tab.
#
#   tools/screenshots/take-screenshots.sh [binary] [output folder]
#
# The README's pictures docs/shared-media.png, docs/shared-dirs.png,
# docs/shared-files.png and docs/connections.png are copies of 1-, 2-, 3- and
# 6-*.png.
#
# Defaults: build/reelhouse and build/screenshots. Needs xvfb, xdotool,
# imagemagick, sqlite3 and python3 (Debian packages). The server's port 1400 is
# fixed, so the run happens in a private network namespace where that is
# allowed, out of the way of a server that is already running.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
binary=$(realpath "${1:-$root/build/reelhouse}")
out=$(realpath -m "${2:-$root/build/screenshots}")

for tool in Xvfb xdotool import convert identify sqlite3 python3; do
  command -v "$tool" >/dev/null || { echo "take-screenshots: $tool is missing (apt-get install xvfb xdotool imagemagick sqlite3 python3)" >&2; exit 1; }
done
[ -x "$binary" ] || { echo "take-screenshots: no $binary (run make first)" >&2; exit 1; }

if [ -z "${SCREENSHOTS_IN_NETNS:-}" ] && unshare --net true 2>/dev/null; then
  exec unshare --net env SCREENSHOTS_IN_NETNS=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$binary" "$out"
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  [ -n "${KEEP_WORK:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

# The program keeps its store file beside itself: give it a folder of its own.
mkdir -p "$work/bin" "$work/share/movies" "$work/share/music" "$out"
cp "$binary" "$work/bin/reelhouse"
truncate -s 734003200 "$work/share/movies/Holiday 2023.mkv"
truncate -s 1468006400 "$work/share/movies/The Long Night.mkv"
truncate -s 4700000000 "$work/share/movies/Concert.mkv"
truncate -s 5242880 "$work/share/music/Overture.mp3"
truncate -s 4194304 "$work/share/music/Finale.mp3"
truncate -s 65536 "$work/share/music/cover.jpg"
sqlite3 "$work/bin/directories.cds" <<SQL
CREATE TABLE DirectoryList(Directory TEXT, filemask TEXT);
INSERT INTO DirectoryList VALUES('$work/share/movies/', '*.mkv');
INSERT INTO DirectoryList VALUES('$work/share/music', '*.mp3');
PRAGMA user_version = 1;
SQL

display=
for n in $(seq 90 119); do
  if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then display=:$n; break; fi
done
[ -n "$display" ] || { echo "take-screenshots: no free display number" >&2; exit 1; }
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
export DISPLAY=$display
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.1; done

XDG_CACHE_HOME="$work/cache" "$work/bin/reelhouse" 2>"$work/reelhouse.log" &
app=$!
pids+=($app)
window=$(timeout 15 xdotool search --sync --name '^Form1$' | head -n 1)
[ -n "$window" ] || { echo "take-screenshots: the window did not come up" >&2; cat "$work/reelhouse.log" >&2; exit 1; }

python3 "$here/client.py" --refused "$work/share/music/cover.jpg" "$work/share/movies/The Long Night.mkv" \
  "$work/share/movies/Holiday 2023.mkv" "$work/share/movies/Concert.mkv" >"$work/client.log" 2>&1 &
pids+=($!)
for _ in $(seq 300); do grep -q ready "$work/client.log" && break; sleep 0.1; done
grep -q ready "$work/client.log" || { echo "take-screenshots: the client failed" >&2; cat "$work/client.log" >&2; exit 1; }

xdotool mousemove 1000 750
sleep 0.5
import -window "$window" "$work/start.png"
mapfile -t centres < <(python3 "$here/tab_centres.py" "$work/start.png")
[ ${#centres[@]} -eq 6 ] || { echo "take-screenshots: found ${#centres[@]} tabs, not 6" >&2; exit 1; }

names=(shared-media shared-dirs shared-files extra-options debug-log connections)
for i in "${!names[@]}"; do
  read -r x y <<<"${centres[$i]}"
  xdotool mousemove --window "$window" "$x" "$y" click 1 mousemove 1000 750
  # Shared Files takes the path to explain as soon as it shows.
  if [ "${names[$i]}" = shared-files ]; then
    sleep 0.3
    xdotool type --delay 5 "$work/share/music/cover.jpg"
    sleep 1.2 # the refused-request list is looked at every second
  fi
  sleep 0.5 # let the window repaint
  import -window "$window" "$out/$((i + 1))-${names[$i]}.png"
  echo "$out/$((i + 1))-${names[$i]}.png"
done

# SIGTERM closes the window as the close box does, without asking about the open transfers.
kill -TERM "$app"
wait "$app" || { echo "take-screenshots: reelhouse exited with $?" >&2; exit 1; }
