# Sourced by the end-to-end tests that run build/reelhouse in the background
# (its pid in `pid`, its standard error in "$work/log") and look at it from
# outside: failing with the log's end, bounded polls, and a clean stop.

case_name=
fail() {
    echo "FAIL [$case_name]: $*"
    [ -f "$work/log" ] && tail -25 "$work/log"
    exit 1
}
# Polls `condition` (a command) every 0.05 s for at most `tries` turns.
poll() { # tries condition...
    local tries=$1
    shift
    for _ in $(seq "$tries"); do
        "$@" && return 0
        kill -0 "$pid" 2>/dev/null || fail "the program exited"
        sleep 0.05
    done
    return 1
}
logged() { grep -q -- "$1" "$work/log"; }
# SIGTERM, and exit status 0 expected.
stop() {
    kill -TERM "$pid"
    local status=0
    wait "$pid" || status=$?
    pid=
    [ "$status" -eq 0 ] || fail "exit status $status after SIGTERM"
}
