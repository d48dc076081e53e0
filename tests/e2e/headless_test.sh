#!/usr/bin/env bash
# `reelhouse --headless` inside a private network namespace: it runs with no
# display and a Qt platform that does not exist, serves a client on port 1400,
# picks up `reelhouse shares` changes and new files in a shared folder, logs
# line for line on standard error,
# refuses a taken port, and stops with exit status 0 on SIGTERM and on SIGINT.
# Usage: headless_test.sh REELHOUSE REELHOUSE_CLIENT
set -euo pipefail

if [ "${1:-}" != "--inside" ]; then
    source "$(dirname "$0")/namespace.sh"
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    "${ns[@]}" bash "$0" --inside "$work" "$(realpath "$1")" "$(realpath "$2")"
    exit
fi

work=$2 exe=$3 client=$4
export XDG_CACHE_HOME="$work/cache" # media details stay in the test's folder
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; true' EXIT
fail() { echo "FAIL: $*"; [ -f "$work/log" ] && tail -20 "$work/log"; exit 1; }
ip link set lo up
mkdir "$work/films" "$work/music"
printf 'movie bytes' > "$work/films/a.avi"
printf 'song bytes' > "$work/music/b.mp3"
store=(--store "$work/store")
"$exe" "${store[@]}" shares add "$work/films" '*.avi' > /dev/null 2>&1

start() { # port signal-test-name
    env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=no-such-platform \
        "$exe" --headless "${store[@]}" --port "$1" 2> "$work/log" &
    pid=$!
    for _ in $(seq 100); do
        grep -q "^listening on port $1\$" "$work/log" 2>/dev/null && return
        kill -0 "$pid" 2>/dev/null || fail "the server exited before listening"
        sleep 0.05
    done
    fail "the server did not say it listens"
}
catalogue() { "$client" -p "$1" -t 5 cat 127.0.0.1; }
# Polls the catalogue, at most 5 s, until it equals the expected text.
await_catalogue() { # port expected
    for _ in $(seq 100); do
        [ "$(catalogue "$1")" = "$2" ] && return
        sleep 0.05
    done
    fail "the catalogue stayed '$(catalogue "$1")', expected '$2'"
}

start 1400
[ "$(catalogue 1400)" = "$work/films/a.avi" ] || fail "catalogue: $(catalogue 1400)"

"$exe" "${store[@]}" shares add "$work/music" '*.mp3' > /dev/null 2>&1
await_catalogue 1400 "$work/films/a.avi
$work/music/b.mp3"
"$exe" "${store[@]}" shares remove 1 > /dev/null 2>&1
await_catalogue 1400 "$work/music/b.mp3"
# The catalogue follows the disk without a window too.
printf 'another song' > "$work/music/c.mp3"
await_catalogue 1400 "$work/music/b.mp3
$work/music/c.mp3"

status=0; "$exe" --headless "${store[@]}" 2> "$work/second.log" || status=$?
[ "$status" -eq 1 ] && grep -q "^reelhouse: port 1400 is in use: is Reelhouse already running? (bind 0.0.0.0:1400: Address already in use)$" "$work/second.log" ||
    fail "a second server on the same port: status $status, $(cat "$work/second.log")"

cp "$work/store/directories.cds" "$work/before"
kill -TERM "$pid"
status=0; wait "$pid" || status=$?; pid=
[ "$status" -eq 0 ] || fail "exit status $status after SIGTERM"
cmp -s "$work/store/directories.cds" "$work/before" || fail "the server rewrote an unchanged store at exit"
# Each stage of a connection is a line of its own, as in the window's log.
for line in "folder list: $work/store/directories.cds (given with --store)" "Trying handshake" \
            "received greeting :reelhouse-client" "Command gotten : \*CAT" "Disconnected" \
            "directory list re-read; catalogue: 1 file from 1 folder" "stopped"; do
    grep -q "^$line\$" "$work/log" || fail "the log lacks the line '$line'"
done

start 1401
kill -INT "$pid"
status=0; wait "$pid" || status=$?; pid=
[ "$status" -eq 0 ] || fail "exit status $status after SIGINT"
echo "PASS"
