# Sourced by the tests that run a real player against the UPnP/DLNA service
# inside their own network namespace (they re-run themselves in one through
# ../e2e/namespace.sh first). Players that discover over a network interface
# other than loopback get a veth pair, 10.77.0.1 (rh0) and 10.77.0.2 (rh1),
# with no route anywhere else (multicast goes out on rh1); the harness serves
# it and loopback.
#
#   make_veth_pair                     the links, up, their IPv6 addresses settled
#   start_harness NAME DIRECTORY MASK [OPTION...]
#                                      the service in the background, announced on both links
#   stop_harness                       quit it and wait for it, at most 30 s (the EXIT trap
#                                      ends it too)
# Sets `work` (a temporary folder, removed on exit); the service's log is
# $work/harness.log.

fail() { echo "FAIL: $*"; exit 1; }

make_veth_pair() {
    ip link set lo up
    ip link add rh0 type veth peer name rh1
    ip addr add 10.77.0.1/24 dev rh0
    ip addr add 10.77.0.2/24 dev rh1
    ip link set rh0 up
    ip link set rh1 up
    # With no route at all a player's search to 239.255.255.250 fails
    # (unreachable) and it hears the service only from its announcements, which
    # come in a burst at start; a route for multicast lets its search through
    # and the service's answer come back, so a player that starts late finds
    # the service as it would on a LAN.
    ip route add 224.0.0.0/4 dev rh1
    # Players' UPnP libraries bind the links' IPv6 addresses too, which fails
    # while they are still tentative (duplicate address detection, a second or two).
    local _
    for _ in $(seq 100); do
        [ -z "$(ip -6 addr show tentative)" ] && return 0
        sleep 0.1
    done
}

work=$(mktemp -d "${TMPDIR:-/tmp}/reelhouse-player-test.XXXXXX")
harness_pid=
extra_pids=()
cleanup() {
    local pid
    for pid in "${extra_pids[@]}" $harness_pid; do
        kill -TERM "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

start_harness() { # name directory mask [option...]
    mkfifo "$work/harness.in"
    "$harness" --store "$work/store" --name "$1" "${@:4}" "$2" "$3" \
        < "$work/harness.in" > "$work/harness.out" 2> "$work/harness.log" &
    harness_pid=$!
    exec 7> "$work/harness.in"
    local _
    for _ in $(seq 200); do
        grep -q "announced on rh0" "$work/harness.log" && grep -q "announced on rh1" "$work/harness.log" && return 0
        kill -0 "$harness_pid" 2>/dev/null || break
        sleep 0.1
    done
    fail "the service was not announced on the veth pair: $(cat "$work/harness.log")"
}

stop_harness() {
    echo quit >&7
    local _
    for _ in $(seq 300); do
        kill -0 "$harness_pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -0 "$harness_pid" 2>/dev/null && fail "the service did not stop within 30 s of quit: $(tail -5 "$work/harness.log")"
    wait "$harness_pid" || true
    harness_pid=
}

# The service's log shows a read of PATH from its start, and a ranged read
# from past its middle (a player's seek to three quarters): prints its offset.
check_reads() { # path size
    grep -qE "GET /$1 (bytes=0-)?: 20[06]$" "$work/harness.log" || return 1
    local from
    from=$(sed -nE "s|.*GET /$1 bytes=([0-9]+)-: 206$|\1|p" "$work/harness.log" | sort -n | tail -1)
    [ -n "$from" ] && [ "$from" -gt $(($2 / 2)) ] && [ "$from" -lt "$2" ] && echo "$from"
}
