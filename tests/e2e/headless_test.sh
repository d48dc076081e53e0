#!/usr/bin/env bash
# `reelhouse --headless` inside a private network namespace: it runs with no
# display and a Qt platform that does not exist, serves a client on port 1400,
# picks up `reelhouse shares` and `reelhouse settings` changes (each command
# saying so) and new files in a shared folder, logs line for line on standard
# error, refuses a second server on its store whatever the port and a taken
# port, logs the rows whose folder its user cannot list, and stops with exit
# status 0 on SIGTERM and on SIGINT.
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

# Each command that changes the list says, on its second line, that the server picks it up.
picked_up() { # command...
    "$exe" "${store[@]}" "$@" > /dev/null 2> "$work/command.err" || fail "$*: $(cat "$work/command.err")"
    [ "$(sed -n 2p "$work/command.err")" = "reelhouse: the running Reelhouse server (pid $pid) picks the change up" ] ||
        fail "$* said: $(cat "$work/command.err")"
}
picked_up shares add "$work/music" '*.mp3'
await_catalogue 1400 "$work/films/a.avi
$work/music/b.mp3"
picked_up settings set serve_upnp false
for _ in $(seq 100); do grep -q "^UPnP/DLNA: off (Serve to UPnP/DLNA players)$" "$work/log" && break; sleep 0.05; done
grep -q "^UPnP/DLNA: off (Serve to UPnP/DLNA players)$" "$work/log" || fail "the server did not take the setting"
"$exe" "${store[@]}" shares add "$work/music" '*.mp3' > /dev/null 2> "$work/command.err"
[ "$(wc -l < "$work/command.err")" -eq 1 ] || fail "a command that changed nothing said: $(cat "$work/command.err")"
"$exe" "${store[@]}" shares remove 1 > /dev/null 2>&1
await_catalogue 1400 "$work/music/b.mp3"
# The catalogue follows the disk without a window too.
printf 'another song' > "$work/music/c.mp3"
await_catalogue 1400 "$work/music/b.mp3
$work/music/c.mp3"

# One server per store, on whatever port: the second is told which holds it.
# On a store of its own, the taken port stops it.
status=0; "$exe" --headless "${store[@]}" --port 1402 2> "$work/second.log" || status=$?
[ "$status" -eq 1 ] && grep -qxF "reelhouse: a Reelhouse server (pid $pid) uses this list ($work/store/directories.cds): stop it with Ctrl+C where it runs, or \`kill $pid\`" "$work/second.log" ||
    fail "a second server on the same store: status $status, $(cat "$work/second.log")"
status=0; "$exe" --headless --store "$work/other" 2> "$work/second.log" || status=$?
[ "$status" -eq 1 ] && grep -q "^reelhouse: port 1400 is in use: is Reelhouse already running? (bind 0.0.0.0:1400: Address already in use)$" "$work/second.log" ||
    fail "a second server on the same port: status $status, $(cat "$work/second.log")"

cp "$work/store/directories.cds" "$work/before"
kill -TERM "$pid"
status=0; wait "$pid" || status=$?; pid=
[ "$status" -eq 0 ] || fail "exit status $status after SIGTERM"
cmp -s "$work/store/directories.cds" "$work/before" || fail "the server rewrote an unchanged store at exit"
"$exe" "${store[@]}" settings set serve_upnp true > /dev/null 2> "$work/command.err"
[ "$(wc -l < "$work/command.err")" -eq 1 ] || fail "with no server running a command said: $(cat "$work/command.err")"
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

# Folders the server's user cannot list: a folder it may not read, one behind
# a folder it may not search (a home folder of mode 0700), and one it may read
# but not search. Each row is logged once when a rebuild finds it so, not at
# rebuilds that change nothing, and once when it can be read again. The
# server runs as nobody, which needs root to start it.
if [ "$(id -u)" -ne 0 ] || ! command -v setpriv > /dev/null; then
    echo "PASS (unreadable folders not checked: needs root and setpriv)"
    exit 0
fi
chmod 755 "$work"
lim="$work/limits"
mkdir -m 755 "$lim" "$lim/open"; mkdir -m 700 "$lim/private" "$lim/home"; mkdir -m 744 "$lim/listonly"
mkdir -m 755 "$lim/home/Videos" "$lim/store"; chown 65534:65534 "$lim/store"
printf 'x' > "$lim/private/p.avi"; printf 'x' > "$lim/open/o.avi"
nobody_store=(--store "$lim/store")
for folder in private home/Videos listonly open; do
    "$exe" "${nobody_store[@]}" shares add "$lim/$folder" '*.avi' > /dev/null 2>&1
done
"$exe" "${nobody_store[@]}" settings set serve_upnp false > /dev/null 2>&1
setpriv --reuid=65534 --regid=65534 --clear-groups env HOME="$lim/store" \
    "$exe" --headless "${nobody_store[@]}" --port 1402 2> "$work/log" &
pid=$!
for _ in $(seq 100); do grep -q "^listening on port 1402$" "$work/log" && break; sleep 0.05; done
await_catalogue 1402 "$lim/open/o.avi"
nogroup=$(getent group 0 | cut -d: -f1)
said=("row 1: the user nobody cannot read $lim/private (drwx------ root:$nogroup); the row shares nothing"
      "row 2: the user nobody cannot search $lim/home (drwx------ root:$nogroup); the row shares nothing"
      "row 3: the user nobody cannot search $lim/listonly (drwxr--r-- root:$nogroup); the row shares nothing")
printf 'y' > "$lim/open/o2.avi" # a rebuild that changes no row's state
await_catalogue 1402 "$lim/open/o.avi
$lim/open/o2.avi"
for line in "${said[@]}"; do
    [ "$(grep -cxF "$line" "$work/log")" -eq 1 ] || fail "the log has '$line' $(grep -cxF "$line" "$work/log") times"
done
[ "$(grep -c "the row shares nothing" "$work/log")" -eq 3 ] || fail "the readable row was reported"
chmod 755 "$lim/private"
printf 'z' > "$lim/open/o3.avi"
await_catalogue 1402 "$lim/private/p.avi
$lim/open/o.avi
$lim/open/o2.avi
$lim/open/o3.avi"
grep -qxF "row 1: $lim/private can be read again" "$work/log" || fail "the readable folder was not reported"
kill -TERM "$pid"; wait "$pid" || fail "exit status $? as nobody"; pid=
echo "PASS"
