#!/usr/bin/env bash
# Runs the real program on port 1400 inside a private network namespace: it
# greets a client, serves its store file's share, refuses a second window on
# the same store (naming this one) and one on another store that wants the
# same port, stops cleanly on SIGTERM, and still comes up when its store
# file is unreadable, having moved that file aside. There is no display (and
# QT_QPA_PLATFORM is set but empty, as Qt takes none): the window runs on the
# offscreen platform by itself.
set -euo pipefail

if [ "${1:-}" != "--inside" ]; then
    exe=$(realpath "$1")
    source "$(dirname "$0")/namespace.sh"
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    cp "$exe" "$work/reelhouse"
    mkdir "$work/share"
    printf 'movie bytes' > "$work/share/a.avi"
    sqlite3 "$work/directories.cds" \
        "CREATE TABLE DirectoryList(Directory TEXT, filemask TEXT);
         INSERT INTO DirectoryList VALUES('$work/share/', '*.avi');
         PRAGMA user_version = 1;"
    exec "${ns[@]}" bash "$0" --inside "$work"
fi

work=$2
export XDG_CACHE_HOME="$work/cache" # media details stay in the test's folder
fail() { echo "FAIL: $*"; [ -f "$work/log" ] && tail -20 "$work/log"; exit 1; }
ip link set lo up
unset DISPLAY WAYLAND_DISPLAY
export QT_QPA_PLATFORM=

start_program() {
    "$work/reelhouse" 2> "$work/log" &
    pid=$!
    connected=
    for _ in $(seq 100); do
        if exec 3<> /dev/tcp/127.0.0.1/1400; then connected=1; break; fi 2>/dev/null
        kill -0 "$pid" 2>/dev/null || fail "the program exited before listening"
        sleep 0.1
    done
    [ -n "$connected" ] || fail "nothing listens on port 1400"
}
trap 'kill "$pid" 2>/dev/null || true' EXIT

start_program
grep -qxF "reelhouse: no display found, running on the offscreen platform" "$work/log" ||
    fail "without a display the window did not say it runs offscreen"
printf 'hello from the test\r\n' >&3
IFS= read -r -t 5 greeting <&3 || fail "no greeting"
[ "$greeting" = $'HELLO XBOX!\r' ] || fail "greeting was '$greeting'"
printf '*CAT' >&3
reply=$(timeout 5 cat <&3) || fail "no catalogue"
exec 3<&-
case "$reply" in
    *"<ITEM><PATH>$work/share/a.avi</PATH></ITEM>"*) ;;
    *) fail "catalogue did not list the shared file: $reply" ;;
esac

if "$work/reelhouse" --port 1401 2> "$work/second.log"; then
    fail "a second window started on the same store"
fi
grep -qxF "reelhouse: a Reelhouse window (pid $pid) uses this list ($work/directories.cds): close its window" \
    "$work/second.log" || fail "a second window on the same store said: $(cat "$work/second.log")"
if "$work/reelhouse" --store "$work/other" 2> "$work/second.log"; then
    fail "a second instance started on the same port"
fi
grep -q "Address already in use" "$work/second.log" || fail "second instance said: $(cat "$work/second.log")"
grep -q "port 1400 is in use: is Reelhouse already running?" "$work/second.log" \
    || fail "second instance did not say what a taken port means: $(cat "$work/second.log")"

kill -TERM "$pid"
status=0
wait "$pid" || status=$?
[ "$status" -eq 0 ] || fail "exit status $status after SIGTERM"
grep -q "received greeting :hello from the test" "$work/log" || fail "the greeting was not logged"

# An unreadable store file is moved aside, never overwritten, and the program comes up empty.
printf 'not a database at all' > "$work/directories.cds"
start_program
printf 'again\n' >&3
IFS= read -r -t 5 greeting <&3 || fail "no greeting with an unreadable store"
exec 3<&-
[ "$(cat "$work/directories.cds.unreadable")" = "not a database at all" ] || fail "the unreadable store was not kept aside"
kill -TERM "$pid"
wait "$pid" || fail "exit status $? after SIGTERM with an unreadable store"
echo "PASS"
