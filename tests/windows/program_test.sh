#!/usr/bin/env bash
# Runs the Windows program from its zip under wine, on port 1400 inside a
# private network namespace with a wine prefix (and so a wineserver) of its
# own, its window on a private Xvfb display: it greets a client, lists its
# store file's share, serves a file with
# OPEN and READ (a small read and a large one), lists and serves a file to the
# zip's reelhouse-client.exe, refuses a second instance on its store (naming
# the window that holds it) and one on another store on the same port, stops
# cleanly as an operator stops it (WM_CLOSE, the close box, Ctrl+C and
# Ctrl+Break in its console, through the helper operator_stop.exe found beside
# the zip), and keeps its store file beside the exe unchanged.
#
#   tests/windows/program_test.sh build-win/reelhouse-VERSION-windows-x64.zip
set -euo pipefail

if [ "${1:-}" != "--inside" ]; then
    zip=$(realpath "$1")
    for tool in wine wineserver Xvfb unzip sqlite3 python3; do
        command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/install-deps-windows)"; exit 1; }
    done
    # A process namespace too: wine's helper processes (wineserver,
    # winedevice, services) all end with the test, however it ends.
    if unshare --net --pid --fork true 2>/dev/null; then
        ns=(unshare --net --pid --fork)
    elif unshare --user --map-root-user --net --pid --fork true 2>/dev/null; then
        ns=(unshare --user --map-root-user --net --pid --fork)
    else
        echo "SKIP: no private network namespace can be made here (unshare --net refused)"
        exit 77
    fi
    work=$(mktemp -d)
    [ -n "${KEEP_WORK:-}" ] || trap 'rm -rf "$work"' EXIT
    # A new prefix has no wineserver yet: the one started inside the namespace
    # is the prefix's only one, so the program's sockets live in the namespace.
    status=0
    "${ns[@]}" bash "$0" --inside "$work" "$zip" || status=$?
    exit $status
fi

work=$2
zip=$3
log=$work/log
fail() {
    echo "FAIL: $*"
    if [ -n "${pid:-}" ] && ! kill -0 "$pid" 2>/dev/null; then
        local status=0; wait "$pid" || status=$?; echo "the program has exited with status $status"
    fi
    [ -f "$log" ] && tail -20 "$log"; [ -n "${KEEP_WORK:-}" ] && echo "kept $work"; exit 1; }
ip link set lo up

export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
stop_wine() { wineserver -k 2>/dev/null || true; }
trap stop_wine EXIT
mkdir -p "$WINEPREFIX"
wineserver -p
# The window opens on an X server of our own, as wine draws Windows windows there.
display=
for n in $(seq 120 160); do
    if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then display=:$n; break; fi
done
[ -n "$display" ] || fail "no free X display number"
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb=$!
# Xvfb removes its lock file as it ends: waited for, as the namespace's end
# would kill it before that.
stop_all() { stop_wine; kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; }
trap stop_all EXIT
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.1; done
export DISPLAY=$display
# The prefix is made once the display is there: wine's desktop starts with it,
# and a desktop started without a display refuses every window after it (the
# program then runs unseen, and no close box can reach it).
wineboot --init >/dev/null 2>&1 || fail "wineboot failed"

drive=$WINEPREFIX/drive_c
unzip -q "$zip" -d "$drive"
name=$(basename "$zip" .zip)
app=$drive/$name
[ -f "$app/reelhouse.exe" ] && [ -f "$app/Qt6Core.dll" ] && [ -f "$app/platforms/qwindows.dll" ] \
    || fail "the zip does not hold reelhouse.exe with Qt's DLLs and plugins"
mkdir "$drive/share"
python3 -c 'import random, sys; random.seed(7); sys.stdout.buffer.write(bytes(random.getrandbits(8) for _ in range(700000)))' \
    >"$drive/share/film.avi"
printf 'not shared' >"$drive/share/notes.txt"
sqlite3 "$app/directories.cds" \
    "CREATE TABLE DirectoryList(Directory TEXT, filemask TEXT);
     INSERT INTO DirectoryList VALUES('C:\\share\\', '*.avi');
     PRAGMA user_version = 1;"

cat >"$work/client.py" <<'EOF'
import socket, sys, time

expected = open(sys.argv[1], "rb").read()

def connect():
    deadline = time.monotonic() + 60  # the first start of a prefix is slow
    while True:
        try:
            return socket.create_connection(("127.0.0.1", 1400), timeout=10)
        except OSError:
            if time.monotonic() > deadline:
                raise SystemExit("nothing listens on port 1400")
            time.sleep(0.2)

def exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise SystemExit("the server closed after %d of %d bytes" % (len(data), n))
        data += chunk
    return data

def request(s, command, parameter=None):
    s.sendall(command if parameter is None else command + b" " + parameter)
    return exact(s, 32).rstrip(b" ").decode()

def greeted():
    s = connect()
    s.sendall(b"hello from wine test\r\n")
    greeting = exact(s, 13)
    assert greeting == b"HELLO XBOX!\r\n", greeting
    return s

if sys.argv[2] == "catalogue":
    # The catalogue ends its connection.
    s = greeted()
    status = request(s, b"*CAT")
    catalogue = exact(s, int(status.split()[0]))
    assert b"<ITEM><PATH>C:\\share\\film.avi</PATH></ITEM>" in catalogue, catalogue
    assert b"notes.txt" not in catalogue, catalogue
    print("client: greeting and catalogue as expected")
else:
    s = greeted()
    assert request(s, b"OPEN", b"C:\\share\\film.avi") == "700000 OK"
    assert request(s, b"READ", b"0,1000") == "1000 OK"
    assert exact(s, 1000) == expected[:1000]
    assert request(s, b"READ", b"1000,600000") == "600000 OK"
    assert exact(s, 600000) == expected[1000:601000], "large read differs"
    assert request(s, b"READ", b"650000,600000") == "50000 OK"
    assert exact(s, 50000) == expected[650000:]
    assert request(s, b"OPEN", b"C:\\share\\notes.txt") == "-1 UNABLE TO OPEN"
    s.close()
    print("client: OPEN and READ as expected")
EOF
start() {
    wine "C:\\$name\\reelhouse.exe" >"$log" 2>&1 &
    pid=$!
}

start
python3 "$work/client.py" "$drive/share/film.avi" catalogue || fail "the catalogue conversation failed"
python3 "$work/client.py" "$drive/share/film.avi" transfer || fail "the transfer conversation failed"
# The zip's own client: the catalogue, and a download compared byte for byte.
client="C:\\$name\\reelhouse-client.exe"
[ "$(wine "$client" cat 127.0.0.1 2>&1)" = 'C:\share\film.avi' ] || fail "reelhouse-client cat said: $(wine "$client" cat 127.0.0.1 2>&1)"
wine "$client" get 127.0.0.1 'C:\share\film.avi' -o 'C:\film-copy.avi' >"$work/get.log" 2>&1 \
    || fail "reelhouse-client get failed: $(cat "$work/get.log")"
cmp "$drive/share/film.avi" "$drive/film-copy.avi" || fail "the client's download differs"
echo "client: reelhouse-client.exe cat and get as expected"
# A second instance says why it cannot start (and shows it in a message box,
# which is not waited for here): on the same list, which window holds it; on
# a list of its own, the taken port.
second_says() { # TEXT ARGUMENTS...
    local text=$1; shift
    wine "C:\\$name\\reelhouse.exe" "$@" >"$work/second.log" 2>&1 &
    second=$!
    for _ in $(seq 300); do
        grep -q "$text" "$work/second.log" && break
        kill -0 "$second" 2>/dev/null || break
        sleep 0.1
    done
    grep -q "$text" "$work/second.log" || fail "second instance ($*) said: $(cat "$work/second.log")"
    kill "$second" 2>/dev/null || true
    wait "$second" 2>/dev/null || true
}
second_says "a Reelhouse window (pid [0-9]*) uses this list (.*directories.cds): close its window" --port 1401
second_says "bind 0.0.0.0:1400: Address already in use" --store 'C:\other'

# Stops as an operator does, each bounded; a program still running after its
# stop is forced to end, and fails the test. First WM_CLOSE (what the close
# box leads to, sent by taskkill without /f), after the clients above.
stop_wait=30
ended_cleanly() { # PID WHAT: the program ends with status 0 within stop_wait
    for _ in $(seq $((stop_wait * 10))); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$1" 2>/dev/null; then
        wine taskkill /f /im reelhouse.exe >/dev/null 2>&1 || true
        fail "$2: still running ${stop_wait} s later (forced to end)"
    fi
    local status=0
    wait "$1" || status=$?
    [ "$status" -eq 0 ] || fail "$2: the program exited with status $status"
}
store_kept() {
    [ "$(sqlite3 "$app/directories.cds" 'SELECT Directory FROM DirectoryList')" = 'C:\share\' ] \
        || fail "the store file beside the exe changed ($1)"
}
wine taskkill /im reelhouse.exe >/dev/null 2>&1 || fail "taskkill found no window of reelhouse.exe"
ended_cleanly "$pid" "WM_CLOSE"
store_kept "WM_CLOSE"

# Then the close box, Ctrl+C and Ctrl+Break, each raised by the helper, which
# starts the program with a console of its own and stops it once a client has
# been served (the trigger file), and exits with the program's status (124:
# still running; 125: could not stop it at all).
helper=$(dirname "$zip")/operator_stop.exe
[ -f "$helper" ] || fail "no $helper beside the zip (make windows)"
cp "$helper" "$drive/operator_stop.exe"
# A console event that wine lost (127: the window still open 10 s after it,
# closed with the close box instead) is tried again with a new program, up to
# three times; a program that takes the event and does not end fails at once.
for how in close-box ctrl-c ctrl-break; do
    for attempt in 1 2 3; do
        rm -f "$drive/served"
        wine 'C:\operator_stop.exe' "$how" 'C:\served' "$stop_wait" "C:\\$name\\reelhouse.exe" >"$log" 2>&1 &
        pid=$!
        python3 "$work/client.py" "$drive/share/film.avi" catalogue >/dev/null || fail "$how: the client was not served"
        touch "$drive/served"
        status=0
        wait "$pid" || status=$?
        pid=
        [ "$status" -eq 127 ] || break
        echo "$how: attempt $attempt: wine did not deliver the console event; the program closed by its close box"
    done
    [ "$status" -eq 127 ] && fail "$how: the console event was never taken in three tries"
    # wine 8 raises Ctrl+C only: GenerateConsoleCtrlEvent refuses
    # CTRL_BREAK_EVENT (the program takes it as it takes Ctrl+C); the helper
    # then stops the program with its close box.
    if [ "$how" = ctrl-break ] && [ "$status" -eq 126 ]; then
        echo "SKIP ctrl-break: wine does not raise it ($(grep -o 'operator_stop: the stop could not.*' "$log"))"
        continue
    fi
    if [ "$status" -eq 124 ]; then
        wine taskkill /f /im reelhouse.exe >/dev/null 2>&1 || true
        fail "$how: still running ${stop_wait} s later (forced to end)"
    fi
    [ "$status" -eq 0 ] || fail "$how: the program exited with status $status"
    echo "$(grep -o 'operator_stop: the program exited.*' "$log") ($how)"
    store_kept "$how"
done
echo "PASS"
