#!/usr/bin/env bash
# Each stored setting takes effect the same way in both faces of the program,
# the window (on the offscreen platform) and --headless, as a client sees it:
# the greeting deadline drops a silent client, the per-address cap closes a
# connection beyond it, links leading outside the shares are listed, files in
# the folders below are listed, served and followed when subfolders are included, the
# catalogue follows a new file, the players' HTTP port follows "Serve to
# UPnP/DLNA players", "HTTP port" and "UPnP description port", and a setting changed in the store file
# while the program runs applies once the file is re-read. Runs in a private
# network namespace; every wait is a bounded poll.
# Usage: settings_modes_test.sh REELHOUSE REELHOUSE_CLIENT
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
ip link set lo up
ip link set lo multicast on
unset DISPLAY WAYLAND_DISPLAY

source "$(dirname "$0")/program_support.sh"
catalogue() { "$client" -p "$port" -t 5 cat 127.0.0.1; }
listens() { catalogue > /dev/null 2>&1; }
lists() { catalogue 2>/dev/null | grep -qxF -- "$1"; }
# True once the server closed descriptor `fd` (an end of file or a reset), false after `seconds`.
closed_within() { # seconds fd
    local status=0
    timeout "$1" cat <&"$2" > /dev/null 2>&1 || status=$?
    [ "$status" -ne 124 ]
}
count_logged() { grep -c -- "$1" "$work/log" || true; }

mkdir -p "$work/share" "$work/outside"
printf 'movie bytes' > "$work/share/a.avi"
printf 'elsewhere' > "$work/outside/b.avi"
ln -s "$work/outside/b.avi" "$work/share/link.avi"
mkdir -p "$work/share/sub/deeper"
printf 'deep bytes' > "$work/share/sub/deeper/deep.avi"

# A store with the share and `settings` (name=value ...), players off unless a
# row says otherwise, so that each row sees only its own setting's effect.
make_store() { # settings...
    rm -rf "$work/store"
    mkdir "$work/store"
    "$exe" --store "$work/store" shares add "$work/share/" '*.avi' > /dev/null 2>&1
    set_settings serve_upnp=false "$@"
}
set_settings() { # settings...
    local setting
    for setting in "$@"; do
        sqlite3 "$work/store/directories.cds" \
            "CREATE TABLE IF NOT EXISTS Settings(name TEXT PRIMARY KEY, value TEXT);
             INSERT OR REPLACE INTO Settings VALUES('${setting%%=*}', '${setting#*=}');"
    done
}

start() { # mode
    local face=()
    if [ "$1" = headless ]; then
        face=(--headless)
    else
        export QT_QPA_PLATFORM=offscreen
    fi
    "$exe" "${face[@]}" --store "$work/store" --port "$port" 2> "$work/log" &
    pid=$!
    unset QT_QPA_PLATFORM
    poll 200 listens || fail "nothing listens on port $port"
    # The players' side starts after the first rebuild: its line says start-up is over.
    poll 200 logged "UPnP/DLNA" || fail "no line about the players' side"
}

# --- the rows: each sets up its store, then checks its effect from outside ----

greeting_deadline() {
    make_store greeting_deadline=1
    start "$1"
    exec 3<> "/dev/tcp/127.0.0.1/$port"
    # The default deadline (10 s) would outlast the wait.
    closed_within 5 3 || fail "a silent client was not dropped within 5 s"
    exec 3<&-
    stop
}

connections_per_address() {
    make_store connections_per_address=2
    start "$1"
    exec 3<> "/dev/tcp/127.0.0.1/$port" 4<> "/dev/tcp/127.0.0.1/$port"
    poll 100 test "$(count_logged '^Trying handshake$')" -ge 2 || fail "the first two were not accepted"
    exec 5<> "/dev/tcp/127.0.0.1/$port"
    # Closed at once, before any greeting; the default cap (32) keeps it open.
    closed_within 3 5 || fail "the third connection from one address stayed open"
    exec 3<&- 4<&- 5<&-
    stop
}

list_outside_links() {
    make_store list_outside_links=true
    start "$1"
    [ "$(catalogue)" = "$work/share/a.avi
$work/share/link.avi" ] || fail "catalogue: $(catalogue)"
    stop
    make_store list_outside_links=false
    start "$1"
    [ "$(catalogue)" = "$work/share/a.avi" ] || fail "catalogue without outside links: $(catalogue)"
    stop
}

# Files below the row's folder are listed and served, and a folder made while
# the program runs is watched: a file written into it is listed.
include_subfolders() {
    make_store include_subfolders=true
    rm -rf "$work/share/new"
    start "$1"
    [ "$(catalogue)" = "$work/share/a.avi
$work/share/sub/deeper/deep.avi" ] || fail "catalogue with subfolders: $(catalogue)"
    rm -f "$work/got"
    "$client" -p "$port" -t 5 get 127.0.0.1 "$work/share/sub/deeper/deep.avi" -o "$work/got" ||
        fail "the file below could not be fetched"
    [ "$(cat "$work/got")" = "deep bytes" ] || fail "fetched: $(cat "$work/got")"
    # The first file comes with the new folder; the rebuild that lists it
    # watches the folder, so the second is seen there.
    mkdir "$work/share/new"
    printf 'new' > "$work/share/new/first.avi"
    poll 200 lists "$work/share/new/first.avi" || fail "a new subfolder's file never reached the catalogue"
    printf 'new' > "$work/share/new/late.avi"
    poll 200 lists "$work/share/new/late.avi" || fail "a file in a new subfolder never reached the catalogue: $(catalogue)"
    rm -rf "$work/share/new"
    stop
    make_store include_subfolders=false
    start "$1"
    [ "$(catalogue)" = "$work/share/a.avi" ] || fail "catalogue without subfolders: $(catalogue)"
    stop
}

auto_rescan() {
    make_store auto_rescan=true
    rm -f "$work/share/new.avi"
    start "$1"
    printf 'new' > "$work/share/new.avi"
    poll 200 lists "$work/share/new.avi" || fail "the new file never reached the catalogue: $(catalogue)"
    rm "$work/share/new.avi"
    stop
}

serve_upnp() {
    local http=$((port + 1000)) description=$((port + 2000))
    make_store serve_upnp=true http_port=$http upnp_description_port=$description
    start "$1"
    poll 100 logged "media on HTTP port $http, description port $description\$" ||
        fail "the log does not name HTTP port $http and description port $description"
    for served in $http $description; do
        poll 100 curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$served/" || fail "port $served is not served"
    done
    stop
    make_store serve_upnp=false http_port=$http
    start "$1"
    logged "^UPnP/DLNA: off (Serve to UPnP/DLNA players)\$" || fail "no line saying the players' side is off"
    if curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$http/"; then fail "HTTP port $http is open while off"; fi
    stop
}

# A setting written into the store while the program runs (as another program
# would) applies once the store file is re-read.
changed_while_running() {
    make_store
    start "$1"
    set_settings greeting_deadline=1
    poll 200 logged "re-read" || fail "the changed store file was not re-read"
    exec 3<> "/dev/tcp/127.0.0.1/$port"
    closed_within 5 3 || fail "the re-read greeting deadline did not apply"
    exec 3<&-
    stop
}

port=1500
for row in greeting_deadline connections_per_address list_outside_links include_subfolders auto_rescan serve_upnp \
           changed_while_running; do
    for mode in window headless; do
        case_name="$row, $mode"
        port=$((port + 1))
        "$row" "$mode"
        echo "ok: $case_name"
    done
done
echo "PASS"
