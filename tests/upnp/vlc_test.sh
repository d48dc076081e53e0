#!/usr/bin/env bash
# VLC finds the UPnP/DLNA service by its own discovery, browses it, plays the
# first item and seeks in it. VLC's discovery listens on a network interface
# that is not loopback, so the test makes its own network namespace holding a
# veth pair (10.77.0.1 and 10.77.0.2, no route anywhere else) beside loopback.
#
#   vlc_test.sh UPNP_HARNESS PLAYER_SCRIPT
set -euo pipefail
harness=$1
player=$2

if [ "${3:-}" != "--inside" ]; then
    for tool in vlc ffmpeg ip; do
        command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/install-deps installs it)"; exit 1; }
    done
    source "$(dirname "$0")/../e2e/namespace.sh"
    exec "${ns[@]}" bash "$0" "$harness" "$player" --inside
fi

source "$(dirname "$0")/veth_harness.sh"
make_veth_pair

# 20 s of tone at 128 kb/s: large enough that a seek to three quarters lies
# beyond what VLC has read (its read-ahead is kept small below).
mkdir -p "$work/music" "$work/data/vlc/lua/intf" "$work/config"
ffmpeg -loglevel error -f lavfi -i sine=duration=20 -b:a 128k "$work/music/tone.mp3"
cp "$player" "$work/data/vlc/lua/intf/reelhouse_player.lua"
name="Reelhouse VLC test $$"
start_harness "$name" "$work/music/" '*.mp3'

# VLC will not run as root: it runs as user 1000 of a user namespace of its own
# (any uid but 0 will do), in this network namespace still. Its script quits
# within 80 s. A VLC still running 90 s on has hung (once in CI, on a busy
# machine; not seen again in some 140 runs): it is killed, its log
# shown, and if it had not yet seeked a new VLC tries once more against the
# same service. A service at fault fails both.
run_vlc() { # log
    status=0
    HOME=$work XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/config \
    REELHOUSE_SERVER=$name \
        timeout -k 10 90 unshare --user --map-user=1000 --map-group=1000 \
        vlc -I luaintf --lua-intf reelhouse_player --no-media-library --no-metadata-network-access \
            -A dummy -V dummy --prefetch-buffer-size=64 --prefetch-read-size=16384 \
            > "$1" 2>&1 || status=$?
}
run_vlc "$work/vlc.log"
if { [ "$status" = 124 ] || [ "$status" = 137 ]; } && ! grep -q "^vlc_player: seeked" "$work/vlc.log"; then
    echo "--- VLC hung and was killed (exit status $status); its log's last lines:"
    tail -20 "$work/vlc.log"
    echo "--- trying once more with a new VLC"
    mv "$work/vlc.log" "$work/vlc-hung.log"
    run_vlc "$work/vlc.log"
fi
stop_harness

show() {
    echo "--- VLC (exit status $status):"; grep -v '^\[' "$work/vlc.log" | tail -20
    grep '^\[' "$work/vlc.log" | grep -i -E 'error|upnp' | tail -20
    echo "--- the service:"; tail -40 "$work/harness.log"
}
step() { sed -n "s/^vlc_player: $1 //p" "$work/vlc.log" | head -1; }
grep -q "^vlc_player: missing" "$work/vlc.log" && { show; fail "$(step missing)"; }
found=$(step found)
[[ $found == upnp://*/control/* ]] || { show; fail "VLC did not find the server by UPnP"; }
played=$(step playing)
[[ $played =~ ^http://(10\.77\.0\.[12]|127\.0\.0\.1):[0-9]+/media/[^/]+/tone\.mp3$ ]] \
    || { show; fail "VLC played '$played', not the service's tone.mp3"; }
[ -n "$(step seeked)" ] || { show; fail "VLC did not play on after seeking"; }

# What the service saw: VLC browsed the root and the row's container, read the
# file from its start, and again from three quarters in (its seek).
grep -q "Browse 0 BrowseDirectChildren" "$work/harness.log" || { show; fail "VLC never browsed the root"; }
size=$(stat -c %s "$work/music/tone.mp3")
seek_from=$(check_reads "${played#http://*/}" "$size") \
    || { show; fail "no read of $played from its start and from past its middle after the seek"; }
echo "PASS: VLC found $found, played $played and seeked to byte $seek_from of $size"
