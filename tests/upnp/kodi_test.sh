#!/usr/bin/env bash
# Kodi, headless under Xvfb, finds the UPnP/DLNA service with its own UPnP
# client, lists it (the song with the title, artist and length its tags and
# streams give) and plays a song, driven through its JSON-RPC
# (kodi_client.py). (Kodi reads a small file whole into its cache and ALSA's
# null device does not keep time, so a seek shows nothing here: VLC's test
# seeks.) Like VLC, Kodi discovers over a network interface other
# than loopback: the test makes its own network namespace with a veth pair.
#
#   kodi_test.sh UPNP_HARNESS KODI_CLIENT
set -euo pipefail
harness=$1
client=$2
kodi=/usr/lib/x86_64-linux-gnu/kodi/kodi.bin

if [ "${3:-}" != "--inside" ]; then
    for tool in "$kodi" Xvfb ffmpeg ip; do
        command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/install-deps installs it)"; exit 1; }
    done
    source "$(dirname "$0")/../e2e/namespace.sh"
    exec "${ns[@]}" bash "$0" "$harness" "$client" --inside
fi

source "$(dirname "$0")/veth_harness.sh"
make_veth_pair

mkdir -p "$work/music" "$work/home"
ffmpeg -loglevel error -f lavfi -i sine=duration=20 -b:a 32k \
    -metadata title="Kodi test tone" -metadata artist="The Test Signals" "$work/music/tone.mp3"
ffmpeg -loglevel error -f lavfi -i testsrc=duration=1:size=64x48:rate=5 "$work/music/clip.mp4"
touch "$work/music/notes.txt"
name="Reelhouse Kodi test $$"
start_harness "$name" "$work/music/" '*' --details-cache "$work/media.db"
# Kodi lists what the tree holds when it asks: the details first.
for _ in $(seq 200); do grep -q "media details: 2 files in" "$work/harness.log" && break; sleep 0.1; done
grep -q "media details: 2 files in" "$work/harness.log" || fail "the files' details never came: $(cat "$work/harness.log")"

# Xvfb picks a free display itself (other tests may hold some).
exec 8> "$work/display"
Xvfb -displayfd 8 -screen 0 640x480x24 -nolisten tcp > "$work/xvfb.log" 2>&1 &
extra_pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
display=:$(head -1 "$work/display")

# No sound card: ALSA's null device takes the sound at the clock's pace.
echo 'pcm.!default { type null }' > "$work/home/.asoundrc"
HOME=$work/home DISPLAY=$display KODI_AE_SINK=ALSA timeout -k 10 150 "$kodi" --standalone \
    > "$work/kodi.out" 2>&1 &
kodi_pid=$!
extra_pids+=($kodi_pid)
status=0
timeout -k 10 120 /usr/bin/python3 "$client" "$name" > "$work/client.log" 2>&1 || status=$?
kill -TERM "$kodi_pid" 2>/dev/null || true
stop_harness

show() {
    echo "--- the client (exit status $status):"; cat "$work/client.log"
    echo "--- Kodi's log:"; grep -i -E "error|upnp" "$work/home/.kodi/temp/kodi.log" 2>/dev/null | tail -20
    echo "--- the service:"; tail -40 "$work/harness.log"
}
[ "$status" = 0 ] || { show; fail "$(tail -1 "$work/client.log")"; }
step() { sed -n "s/^kodi_client: $1 //p" "$work/client.log" | head -1; }
# The root holds the row's folder and the views; the row's folder lists the
# song (by its title) and the clip but not the text file.
root=$(step root)
for label in music "All videos" "All music" "All pictures" "Recently added"; do
    [[ $root == *"\"$label\""* ]] || { show; fail "Kodi's listing of the root lacks $label: $root"; }
done
row=$(step "folder music")
[ "$row" = '["Kodi test tone", "clip.mp4"]' ] || { show; fail "Kodi listed the row's folder as $row"; }

# Kodi shows the song's details as the tree gives them: title and artist from
# its tags, its length from its streams.
song=$(step song)
[ "$song" = '{"artist": ["The Test Signals"], "duration": 20, "title": "Kodi test tone"}' ] \
    || { show; fail "Kodi shows the song as $song"; }
grep -qE "GET /media/[^/]+/tone\.mp3 (bytes=0-)?: 20[06]$" "$work/harness.log" \
    || { show; fail "no read of tone.mp3 from its start"; }
echo "PASS: Kodi found $(step found), listed $row in the row's folder, showed the song as $song and played it"
