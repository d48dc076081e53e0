#!/usr/bin/env bash
# `reelhouse settings` against real store files: list, get, set and reset, by
# stored name and by label; refusals that write nothing; the rows of other
# settings and of the folder list kept; an unreadable store refused.
set -euo pipefail

exe=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
store=(--store "$work/store")
db="$work/store/directories.cds"
rh() { "$exe" "${store[@]}" "$@"; }

# A missing store holds the defaults, and reading it makes no file.
rh settings list > "$work/list" 2>/dev/null || fail "settings list on a missing store"
grep -qx $'http_port\t8200\tHTTP port (1 to 65535, default 8200)' "$work/list" || fail "list: $(cat "$work/list")"
grep -qx $'greeting_deadline\t10\tGreeting deadline (1 to 3600 s, default 10)' "$work/list" || fail "list: $(cat "$work/list")"
grep -qx $'serve_upnp\ttrue\tServe to UPnP/DLNA players (true or false, default true)' "$work/list" ||
    fail "list: $(cat "$work/list")"
grep -qx $'listen_on\t\tListen on (interface names or IPv4 addresses, default every interface)' "$work/list" ||
    fail "list: $(cat "$work/list")"
[ "$(rh settings get http_port 2>/dev/null)" = 8200 ] || fail "get of a default"
[ ! -e "$db" ] || fail "reading the settings made a store file"

# set, by name and by label, lands in the Settings table beside the list and
# any row this version does not know.
rh shares add "$work" '*' > /dev/null 2>&1
sqlite3 "$db" "CREATE TABLE IF NOT EXISTS Settings(name TEXT PRIMARY KEY, value TEXT);
               INSERT INTO Settings VALUES ('from_a_later_version', 'kept')"
[ "$(rh settings set http_port 8300 2>/dev/null)" = $'set http_port\t8300' ] || fail "set by name"
[ "$(rh settings set 'serve to upnp/dlna players' off 2>/dev/null)" = $'set serve_upnp\tfalse' ] || fail "set by label"
[ "$(sqlite3 "$db" "SELECT name || '=' || value FROM Settings ORDER BY name")" = "from_a_later_version=kept
http_port=8300
serve_upnp=false" ] || fail "the Settings table: $(sqlite3 "$db" "SELECT * FROM Settings")"
[ "$(sqlite3 "$db" "SELECT count(*) FROM DirectoryList")" = 1 ] || fail "set lost the folder list"
[ "$(rh -0 settings get http_port 2>/dev/null | od -An -c | tr -s ' ')" = " 8 3 0 0 \0" ] || fail "get -0"

# "Listen on" is text, stored in its normal form; whether the names exist is the server's to say.
[ "$(rh settings set 'Listen on' 'eth0  192.168.1.20,eth0' 2>/dev/null)" = $'set listen_on\teth0, 192.168.1.20' ] ||
    fail "set of Listen on"
[ "$(sqlite3 "$db" "SELECT value FROM Settings WHERE name = 'listen_on'")" = "eth0, 192.168.1.20" ] ||
    fail "Listen on as stored: $(sqlite3 "$db" "SELECT * FROM Settings")"
[ "$(rh settings get listen_on 2>/dev/null)" = "eth0, 192.168.1.20" ] || fail "get of Listen on"

# A port below 1024 is taken, with a word on why the players' side will not start on it.
[ "$(rh settings set http_port 80 2> "$work/err")" = $'set http_port\t80' ] || fail "set of port 80"
grep -q "settings set http_port: a port below 1024 needs a privilege" "$work/err" ||
    fail "no word on port 80: $(cat "$work/err")"
rh settings set http_port 8300 > /dev/null 2> "$work/err"
! grep -q "below 1024" "$work/err" || fail "a word on port 8300: $(cat "$work/err")"

# A value already in force writes nothing.
inode=$(stat -c %i "$db")
[ "$(rh settings set http_port 8300 2>/dev/null)" = $'already http_port\t8300' ] || fail "set of the same value"
[ "$(stat -c %i "$db")" = "$inode" ] || fail "set of the same value rewrote the store"

# Refusals: one line, exit status 2, the file untouched.
cp "$db" "$work/before"
while IFS='|' read -r name words says; do
    read -r -a args <<< "$words"
    status=0; rh settings "${args[@]}" > "$work/out" 2> "$work/err" || status=$?
    grep -v "^reelhouse: folder list: " "$work/err" > "$work/said" || true
    [ "$status" -eq 2 ] && [ "$(wc -l < "$work/said")" -eq 1 ] && grep -qF "$says" "$work/said" && [ ! -s "$work/out" ] ||
        fail "$name: status $status, $(cat "$work/err")"
done <<'CASES'
unknown name|set frobs 1|no setting "frobs"; settings list names them
above range|set http_port 65536|"65536" is not a whole number from 1 to 65535
below range|set poll_interval 4|"4" is not a whole number from 5 to 3600 s
not a number|set greeting_deadline 10s|"10s" is not a whole number
not a switch|set auto_rescan maybe|"maybe" is not true or false
not an address|set listen_on 192.168.1.300|settings set listen_on: "192.168.1.300" is not an IPv4 address; nothing changed
not a name|set listen_on eth0;|"eth0;" is not an IPv4 address or an interface name
every interface by address|set listen_on 0.0.0.0|0.0.0.0 is every interface: leave the list empty for that
unknown name to get|get frobs|no setting "frobs"
unknown name to reset|reset frobs|no setting "frobs"
CASES
cmp -s "$db" "$work/before" || fail "a refusal changed the store"

# reset drops the row: the default is in force again.
[ "$(rh settings reset http_port 2>/dev/null)" = $'reset http_port\t8200' ] || fail "reset"
[ "$(sqlite3 "$db" "SELECT count(*) FROM Settings WHERE name = 'http_port'")" = 0 ] || fail "reset kept the row"
[ "$(rh settings get 'HTTP PORT' 2>/dev/null)" = 8200 ] || fail "get after reset"
[ "$(rh settings reset listen_on 2>/dev/null)" = $'reset listen_on\t' ] || fail "reset of Listen on"
[ -z "$(rh settings get listen_on 2>/dev/null)" ] || fail "Listen on after reset"

# A store that is no database is refused and left as it is.
printf 'not a database' > "$db"
status=0; rh settings set http_port 9000 2> "$work/err" || status=$?
[ "$status" -eq 1 ] && grep -q "not a database" "$work/err" && [ "$(cat "$db")" = "not a database" ] ||
    fail "a damaged store: status $status, $(cat "$work/err")"
echo PASS
