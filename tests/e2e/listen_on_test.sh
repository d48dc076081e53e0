#!/usr/bin/env bash
# "Listen on" as clients on two networks see it, inside a private network
# namespace with a veth pair (rh-a 10.77.1.1, rh-b 10.77.2.1): port 1400, the
# HTTP port, the description port and SSDP answer on the listed interface
# and refuse (or stay silent) on the other and on loopback; changing the
# setting while the program runs moves all of them; a name that matches no
# interface is logged, serves nothing, and the program goes on, taking the
# interface once it comes up. Both faces.
# Usage: listen_on_test.sh REELHOUSE REELHOUSE_CLIENT
set -euo pipefail

if [ "${1:-}" != "--inside" ]; then
    command -v gssdp-discover >/dev/null || { echo "FAIL: gssdp-discover is missing (scripts/install-deps)"; exit 1; }
    source "$(dirname "$0")/namespace.sh"
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    "${ns[@]}" bash "$0" --inside "$work" "$(realpath "$1")" "$(realpath "$2")"
    exit
fi

work=$2 exe=$3 client=$4
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; true' EXIT
unset DISPLAY WAYLAND_DISPLAY
export XDG_CACHE_HOME="$work/cache" # media details stay in the test's folder
ip link set lo up
ip link set lo multicast on
if ! ip link add rh-a type veth peer name rh-b 2>/dev/null; then
    echo "SKIP: no veth pair can be made in this namespace"
    exit 77
fi
ip addr add 10.77.1.1/24 dev rh-a
ip addr add 10.77.2.1/24 dev rh-b
ip link set rh-a up
ip link set rh-b up
a=10.77.1.1 b=10.77.2.1
target=urn:schemas-upnp-org:device:MediaServer:1

source "$(dirname "$0")/program_support.sh"
serves_1400() { "$client" -t 3 cat "$1" > /dev/null 2>&1; }
# An HTTP answer of any status: something listens there.
serves_http() { curl -s -o /dev/null --max-time 3 "http://$1:$2/"; }
# The USNs of media servers answering a search sent out of interface $1.
discovered() { gssdp-discover -i "$1" -n 2 -t "$target" 2>/dev/null | grep USN || true; }

# Served on address $1 only of $a, $b and 127.0.0.1: each port answers there
# and is refused elsewhere; the device answers searches on interface $2 only.
served_on_only() { # address interface
    local other searches=()
    poll 200 serves_1400 "$1" || fail "port 1400 does not answer on $1"
    poll 200 serves_http "$1" 8200 || fail "HTTP port 8200 does not answer on $1"
    poll 200 serves_http "$1" 8201 || fail "description port 8201 does not answer on $1"
    for other in $a $b 127.0.0.1; do
        [ "$other" = "$1" ] && continue
        if serves_1400 "$other"; then fail "port 1400 answers on $other"; fi
        if serves_http "$other" 8200; then fail "HTTP port 8200 answers on $other"; fi
        if serves_http "$other" 8201; then fail "description port 8201 answers on $other"; fi
    done
    # The three searches at once, each listening for its 2 s.
    for other in rh-a rh-b lo; do
        discovered "$other" > "$work/found-$other" &
        searches+=($!)
    done
    wait "${searches[@]}"
    [ -s "$work/found-$2" ] || fail "no answer to a search on $2"
    for other in rh-a rh-b lo; do
        [ "$other" = "$2" ] && continue
        [ ! -s "$work/found-$other" ] || fail "a search on $other was answered: $(cat "$work/found-$other")"
    done
}

rh() { "$exe" --store "$work/store" "$@" > /dev/null 2>&1; }

start() { # face
    local face=()
    if [ "$1" = headless ]; then face=(--headless); else export QT_QPA_PLATFORM=offscreen; fi
    "$exe" "${face[@]}" --store "$work/store" 2> "$work/log" &
    pid=$!
    unset QT_QPA_PLATFORM
    poll 200 logged "UPnP/DLNA" || fail "no line about the players' side"
}

mkdir -p "$work/share"
printf 'movie bytes' > "$work/share/a.avi"

for face in headless window; do
    rm -rf "$work/store"
    mkdir "$work/store"
    rh shares add "$work/share/" '*.avi'
    rh settings set "Listen on" rh-a

    case_name="$face: the listed interface only"
    start "$face"
    if [ "$face" = headless ]; then
        logged "^listening on port 1400 at $a (rh-a)\$" || fail "the start does not say where it listens"
    fi
    served_on_only $a rh-a
    logged "announced on rh-a ($a)" || fail "not announced on rh-a"
    ! logged "announced on rh-b\|announced on lo" || fail "announced on another interface"

    case_name="$face: changed while running"
    rh settings set listen_on "$b"
    poll 200 logged "^port 1400: listening on $b (rh-b)\$" || fail "the change was not applied"
    served_on_only $b rh-b

    case_name="$face: a name that matches nothing"
    rh settings set listen_on "rh-none"
    poll 200 logged "^Listen on \"rh-none\": no such interface\$" || fail "no line about the unknown name"
    poll 200 logged "^port 1400: listening on no address\$" || fail "no line saying it listens nowhere"
    poll 200 logged "^UPnP/DLNA: not started, as \"Listen on\" matches no address\$" ||
        fail "no line saying the players' side is not started"
    for other in $a $b 127.0.0.1; do
        if serves_1400 "$other"; then fail "port 1400 answers on $other"; fi
        if serves_http "$other" 8200; then fail "HTTP port 8200 answers on $other"; fi
    done
    rh settings set listen_on "rh-none, rh-a"
    poll 200 logged "^port 1400: listening on $a (rh-a)\$" || fail "the entry that matches was not taken"
    served_on_only $a rh-a

    if [ "$face" = headless ]; then
        # An interface that comes up later (a cable plugged in, a network
        # started after the service) is taken at the next look, within 30 s.
        case_name="$face: an interface that comes up later"
        rh settings set listen_on rh-c
        poll 200 logged "^Listen on \"rh-c\": no such interface\$" || fail "no line about rh-c"
        ip link add rh-c type veth peer name rh-d
        ip addr add 10.77.3.1/24 dev rh-c
        ip link set rh-d up
        ip link set rh-c up
        poll 800 logged "^port 1400: listening on 10.77.3.1 (rh-c)\$" || fail "rh-c was not taken within 40 s"
        poll 200 serves_1400 10.77.3.1 || fail "port 1400 does not answer on rh-c"
        poll 200 serves_http 10.77.3.1 8200 || fail "HTTP port 8200 does not answer on rh-c"
        ip link del rh-c
    fi

    case_name="$face: every interface again"
    rh settings reset listen_on
    poll 200 logged "^port 1400: listening on every interface\$" || fail "the reset was not applied"
    for other in $a $b 127.0.0.1; do
        poll 200 serves_1400 "$other" || fail "port 1400 does not answer on $other"
        poll 200 serves_http "$other" 8200 || fail "HTTP port 8200 does not answer on $other"
    done
    stop
    echo "ok: $face"
done
echo PASS
