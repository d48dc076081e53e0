#!/usr/bin/env bash
# Runs the real program on port 1400 inside a private network namespace with a
# hostile standard error: a pipe nobody reads must not stop service, a reader
# that goes away must not kill the program, and client bytes reach the
# terminal escaped.
#   stderr_test.sh REELHOUSE SOAK-DRIVER
set -euo pipefail

if [ "${1:-}" != "--inside" ]; then
    exe=$(realpath "$1")
    soak=$(realpath "$2")
    source "$(dirname "$0")/namespace.sh"
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    cp "$exe" "$work/reelhouse"
    cp "$soak" "$work/soak"
    "${ns[@]}" bash "$0" --inside "$work"
    exit
fi

work=$2
export XDG_CACHE_HOME="$work/cache" # media details stay in the test's folder
pid=
fail() { echo "FAIL: $*"; exit 1; }
ip link set lo up
export QT_QPA_PLATFORM=offscreen
stop_program() {
    [ -n "$pid" ] || return 0
    kill -TERM "$pid" 2>/dev/null || true
    local status=0
    wait "$pid" || status=$?
    pid=
    return "$status"
}
trap 'stop_program || true' EXIT

# Waits (bounded) until the program answers a greeting.
wait_until_serving() {
    for _ in $(seq 100); do
        if exec 3<> /dev/tcp/127.0.0.1/1400; then
            printf 'ready?\n' >&3
            if IFS= read -r -t 5 greeting <&3 && [ "$greeting" = $'HELLO XBOX!\r' ]; then
                exec 3<&-
                return 0
            fi
            exec 3<&-
        fi 2>/dev/null
        kill -0 "$pid" 2>/dev/null || fail "the program exited before serving"
        sleep 0.1
    done
    fail "the program does not answer on port 1400"
}

# 1. Standard error is a pipe that nobody reads: 6,000 clients, each with a
# dozen log lines and one of them cut at 1,000 bytes (more than the mirror's
# queue holds), are all served; once the pipe is read, the dropped lines are counted.
mkfifo "$work/stderr.fifo"
exec 4<> "$work/stderr.fifo" # held open, read only at the end
"$work/reelhouse" 2> "$work/stderr.fifo" &
pid=$!
wait_until_serving
result=$(timeout 120 "$work/soak" info -n 6000 -c 4 --size 2000 --pid "$pid") || fail "the clients were not served: $result"
case "$result" in *" failures=0 "*) ;; *) fail "some clients were not served: $result" ;; esac
drained=$(timeout 3 cat <&4 || true)
case "$drained" in *" log lines dropped]"*) ;; *) fail "no count of dropped lines once the pipe was read" ;; esac
stop_program || fail "exit status $? after SIGTERM with a stalled standard error"
exec 4<&-

# 2. The reader of standard error goes away: the program goes on serving (no
# SIGPIPE) and stops cleanly.
"$work/reelhouse" 2> >(head -c 1 > /dev/null) &
pid=$!
wait_until_serving
result=$(timeout 60 "$work/soak" churn -n 200 -c 2 --pid "$pid") || fail "not served after the reader left: $result"
case "$result" in *" failures=0 "*) ;; *) fail "some clients were not served after the reader left: $result" ;; esac
kill -0 "$pid" || fail "the program died when the reader of its standard error left"
stop_program || fail "exit status $? after SIGTERM with no reader of standard error"

# 3. Control bytes in a greeting are shown escaped, not obeyed.
"$work/reelhouse" 2> "$work/log" &
pid=$!
wait_until_serving
exec 3<> /dev/tcp/127.0.0.1/1400
printf '\e]0;owned\a\e[2Jhi\n' >&3
IFS= read -r -t 5 greeting <&3 || fail "no greeting"
exec 3<&-
stop_program || fail "exit status $? after SIGTERM"
grep -qF 'received greeting :\x1B]0;owned\x07\x1B[2Jhi' "$work/log" || fail "the greeting was not logged escaped"
if grep -q $'\e' "$work/log"; then fail "an escape byte reached standard error"; fi
echo "PASS"
