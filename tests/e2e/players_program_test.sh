#!/usr/bin/env bash
# build/reelhouse itself as players see it, inside a private network namespace:
# it announces "Reelhouse on HOSTNAME" over SSDP with the same UUID on every
# start, serves a shared file over HTTP on port 8200 beside port 1400, offers
# each video's art (made on request, kept in its cache; with ART_BUILT 1, a
# build that makes art), leaves its store file untouched when nothing
# changed, stops cleanly on SIGTERM, does the same with --headless, refuses on
# both ports a listed file replaced by a new one with its inode number until a
# rebuild lists it, with "Serve to UPnP/DLNA players" off sends no SSDP and
# opens no HTTP port, and two servers on two stores announce two identities.
# Usage: players_program_test.sh REELHOUSE [ART_BUILT]
# (The byebye is checked in tests/upnp/players_test.py.)
set -euo pipefail

if [ "${1:-}" != "--inside" ]; then
    exe=$(realpath "$1")
    art_built=${2:-0}
    command -v gssdp-discover >/dev/null || { echo "FAIL: gssdp-discover is missing (scripts/install-deps)"; exit 1; }
    source "$(dirname "$0")/namespace.sh"
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    cp "$exe" "$work/reelhouse"
    cp "$(dirname "$exe")/reelhouse-client" "$work/reelhouse-client"
    mkdir "$work/share"
    printf 'movie bytes' > "$work/share/a.avi"
    ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=s=320x240:d=1 -c:v mpeg4 "$work/share/clip.avi" \
        || { echo "FAIL: ffmpeg could not make the fixture"; exit 1; }
    sqlite3 "$work/directories.cds" \
        "CREATE TABLE DirectoryList(Directory TEXT, filemask TEXT);
         INSERT INTO DirectoryList VALUES('$work/share/', '*.avi');
         PRAGMA user_version = 1;"
    touch -d '2020-01-01 00:00:00' "$work/directories.cds"
    "${ns[@]}" bash "$0" --inside "$work" "$art_built"
    exit
fi

work=$2 art_built=$3
export XDG_CACHE_HOME="$work/cache" # media details stay in the test's folder
fail() { echo "FAIL: $*"; [ -f "$work/log" ] && tail -20 "$work/log"; exit 1; }
ip link set lo up
ip link set lo multicast on
export QT_QPA_PLATFORM=offscreen
target=urn:schemas-upnp-org:device:MediaServer:1
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; true' EXIT

start_program() {
    "$work/reelhouse" 2> "$work/log" &
    pid=$!
    for _ in $(seq 100); do
        grep -q "announced on lo" "$work/log" && return 0
        kill -0 "$pid" 2>/dev/null || fail "the program exited"
        sleep 0.1
    done
    fail "the device was never announced on lo"
}

# The URL a plain SOAP Browse gives for a file of the first container: URLs
# carry keys made from paths, not positions.
browse() { # control URL, object id
    curl -s --max-time 5 -H 'Content-Type: text/xml; charset="utf-8"' \
        -H 'SOAPACTION: "urn:schemas-upnp-org:service:ContentDirectory:1#Browse"' \
        --data "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><u:Browse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\"><ObjectID>$2</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter><StartingIndex>0</StartingIndex><RequestedCount>0</RequestedCount><SortCriteria></SortCriteria></u:Browse></s:Body></s:Envelope>" "$1"
}
first_listing() { # description URL: the Browse answer of the first container
    local control container
    control=$(curl -s --max-time 5 "$1" | tr -d '\n' \
              | sed 's|.*ContentDirectory:1</serviceType>||; s|</controlURL>.*||; s|.*<controlURL>||')
    control="${1%/*}/${control#/}"
    container=$(browse "$control" 0 | grep -o 'container id=&quot;[^&]*' | head -1 | sed 's/.*&quot;//')
    browse "$control" "$container"
}
media_url() { # description URL, file name
    first_listing "$1" | grep -o "http://[^&<]*/media/[^&<]*/$2" | head -1
}

stop_program() {
    kill -TERM "$pid"
    wait "$pid" || fail "exit status $? after SIGTERM"
    pid=
}

before=$(stat -c '%Y %s' "$work/directories.cds"; md5sum < "$work/directories.cds")

start_program
found=$(gssdp-discover -i lo -n 2 -t "$target")
usn=$(printf '%s\n' "$found" | sed -n 's/^ *USN: *\(uuid:[^:]*\)::.*/\1/p' | head -1)
[ -n "$usn" ] || fail "gssdp-discover found no media server: $found"
location=$(printf '%s\n' "$found" | sed -n 's/^ *Location: *//p' | head -1)
curl -s --max-time 5 "$location" | grep -q "<friendlyName>Reelhouse on $(hostname)</friendlyName>" \
    || fail "the description at $location has another friendly name"
url=$(media_url "$location" a.avi)
[[ "$url" == http://127.0.0.1:8200/media/*/a.avi ]] || fail "Browse gave no URL for a.avi: '$url'"
body=$(curl -s --max-time 5 -r 0-4 "$url")
[ "$body" = "movie" ] || fail "HTTP range read gave '$body'"
# Each video offers art, made on the first request and kept in the user's
# cache folder: a frame of the film, and none (404, logged once) for a file
# that is no film.
if [ "$art_built" = 1 ]; then
    pictures=0 refused=0
    for art_url in $(first_listing "$location" | grep -o 'http://[^&<]*/art/[^&<]*\.jpg' | sort -u); do
        status=$(curl -s --max-time 20 -o "$work/art.jpg" -w '%{http_code} %{content_type}' "$art_url")
        case "$status" in
            "200 image/jpeg")
                [ "$(ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$work/art.jpg")" = mjpeg ] ||
                    fail "the art of $art_url is no JPEG"
                pictures=$((pictures + 1)) ;;
            404*) refused=$((refused + 1)) ;;
            *) fail "art $art_url answered $status" ;;
        esac
    done
    [ "$pictures $refused" = "1 1" ] || fail "of the two videos' art URLs $pictures gave a picture and $refused 404"
    [ -s "$work/cache/reelhouse/media.db" ] || fail "no art cache in \$XDG_CACHE_HOME/reelhouse"
    [ "$(grep -c '^media art: .*a\.avi' "$work/log")" = 1 ] || fail "the art that failed was not logged once"
fi
exec 3<> /dev/tcp/127.0.0.1/1400 || fail "port 1400 is not served beside the players' port"
exec 3<&-
grep -q "UPnP/DLNA: serving \"Reelhouse on $(hostname)\", media on HTTP port 8200" "$work/log" \
    || fail "the log does not give the HTTP port"

stop_program
[ "$(stat -c '%Y %s' "$work/directories.cds"; md5sum < "$work/directories.cds")" = "$before" ] \
    || fail "starting and stopping changed directories.cds"

start_program
again=$(gssdp-discover -i lo -n 2 -t "$target" | sed -n 's/^ *USN: *\(uuid:[^:]*\)::.*/\1/p' | head -1)
[ "$again" = "$usn" ] || fail "the UUID changed between runs: $usn then $again"
stop_program

# Without a window the players are served the same way.
"$work/reelhouse" --headless 2> "$work/log" &
pid=$!
for _ in $(seq 100); do
    grep -q "announced on lo" "$work/log" && break
    kill -0 "$pid" 2>/dev/null || fail "the headless program exited"
    sleep 0.1
done
headless=$(gssdp-discover -i lo -n 2 -t "$target" | sed -n 's/^ *USN: *\(uuid:[^:]*\)::.*/\1/p' | head -1)
[ "$headless" = "$usn" ] || fail "the headless program announced '$headless', not $usn"
body=$(curl -s --max-time 5 -r 6-10 "$url")
[ "$body" = "bytes" ] || fail "headless HTTP range read of the same URL gave '$body'"
stop_program

# A listed file deleted and replaced by a new one that the file system gave
# its inode number (ext4 often does) is not the listed file: both ports refuse
# it until a rebuild lists the new one. Rescans on changes are off here, so
# that nothing rebuilds before both ports are asked; the rebuild is the
# reload that follows an edit of the store file.
sqlite3 "$work/directories.cds" "CREATE TABLE Settings(name TEXT PRIMARY KEY, value TEXT);
                                 INSERT INTO Settings VALUES('auto_rescan', 'false');"
start_program
listed=$work/share/a.avi
served_over_http() { # bytes, within 10 s
    for _ in $(seq 100); do
        [ "$(curl -s --max-time 5 "$url")" = "$1" ] && return 0
        sleep 0.1
    done
    return 1
}
# ext4 gives a freed inode number back at once only within the second it was
# freed (and not while something, the media details prober say, still holds
# the file), so the file is replaced in one quick step, and when it got
# another number the catalogue is rebuilt to list it and the next round tries
# again.
reused=
for round in 1 2 3 4 5; do
    inode=$(stat -c %i "$listed")
    python3 -c 'import os, sys
os.unlink(sys.argv[1])
with open(sys.argv[1], "wb") as f: f.write(sys.argv[2].encode())' "$listed" "round $round"
    if [ "$(stat -c %i "$listed")" = "$inode" ]; then reused=$round; break; fi
    sqlite3 "$work/directories.cds" "INSERT OR REPLACE INTO Settings VALUES('poll_interval', '$((60 + round))');"
    served_over_http "round $round" || fail "the reload after an edit of the store file did not list the new file"
done
if [ -n "$reused" ]; then
    status=$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "$url")
    [ "$status" = 404 ] || fail "port 8200 answered $status for a replacement with the listed inode"
    rc=0
    "$work/reelhouse-client" get 127.0.0.1 "$listed" -o "$work/got" 2> "$work/client.err" || rc=$?
    [ "$rc" = 5 ] || fail "port 1400 served a replacement with the listed inode (exit $rc: $(cat "$work/client.err"))"
    sqlite3 "$work/directories.cds" "UPDATE Settings SET value = 'true' WHERE name = 'auto_rescan';"
    served_over_http "round $reused" || fail "port 8200 did not serve the new file after the rebuild"
    "$work/reelhouse-client" get 127.0.0.1 "$listed" -o "$work/got" || fail "port 1400 refused the new file after the rebuild"
    [ "$(cat "$work/got")" = "round $reused" ] || fail "port 1400 served '$(cat "$work/got")' after the rebuild"
else
    echo "not tried: the file system gave no inode number back in 5 rounds"
fi
stop_program

# Off: no announcement and no HTTP port, while port 1400 still serves.
sqlite3 "$work/directories.cds" "INSERT OR REPLACE INTO Settings VALUES('serve_upnp', 'false');"
"$work/reelhouse" 2> "$work/log" &
pid=$!
for _ in $(seq 100); do
    grep -q "UPnP/DLNA: off" "$work/log" && break
    sleep 0.1
done
grep -q "UPnP/DLNA: off" "$work/log" || fail "the program did not say UPnP/DLNA is off"
exec 3<> /dev/tcp/127.0.0.1/1400 || fail "port 1400 is not served with UPnP/DLNA off"
exec 3<&-
if (exec 3<> /dev/tcp/127.0.0.1/8200) 2>/dev/null; then fail "port 8200 is open with UPnP/DLNA off"; fi
[ -z "$(gssdp-discover -i lo -n 2 -t "$target" | grep USN)" ] || fail "a media server answered with UPnP/DLNA off"
stop_program

# Two headless servers on two stores: two devices, each with its own UUID
# (the second takes the next free HTTP and description ports).
sqlite3 "$work/directories.cds" "DELETE FROM Settings"
mkdir "$work/second"
pids=()
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; true' EXIT
for store in "$work" "$work/second"; do
    "$work/reelhouse" --headless --store "$store" --port $((1400 + ${#pids[@]})) 2> "$store/headless.log" &
    pids+=($!)
    for _ in $(seq 100); do grep -q "announced on lo" "$store/headless.log" && break; sleep 0.1; done
    grep -q "announced on lo" "$store/headless.log" || fail "the server on $store was not announced: $(cat "$store/headless.log")"
done
uuids=$(gssdp-discover -i lo -n 2 -t "$target" | sed -n 's/^ *USN: *\(uuid:[^:]*\)::.*/\1/p' | sort -u)
[ "$(printf '%s\n' "$uuids" | grep -c .)" -eq 2 ] || fail "two stores announced: $uuids"
printf '%s\n' "$uuids" | grep -qx "$usn" || fail "the first store's UUID $usn is not among $uuids"
for p in "${pids[@]}"; do kill -TERM "$p"; wait "$p" || fail "exit status $? after SIGTERM"; done
pids=()
echo "PASS"
