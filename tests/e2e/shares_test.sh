#!/usr/bin/env bash
# `reelhouse shares` against real store files: add, list and remove with the
# 250-byte cut; a busy, a damaged and a missing store; and where the store
# lives for a copy of the program in a writable, a read-only and a holding folder.
set -euo pipefail

exe=$(realpath "$1")
work=$(mktemp -d)
holder=
trap '[ -n "$holder" ] && kill "$holder" 2>/dev/null; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
cd "$work"
mkdir films music
store=(--store "$work/store")
db="$work/store/directories.cds"

# add, list, remove, and what each prints.
[ "$("$exe" "${store[@]}" shares list 2>/dev/null)" = "" ] || fail "a missing store is not an empty list"
[ ! -e "$db" ] || fail "listing made a store file"
out=$("$exe" "${store[@]}" shares add films '*.avi' 2>/dev/null)
[ "$out" = $'added 1\t'"$work/films/"$'\t*.avi' ] || fail "add printed '$out'"
"$exe" "${store[@]}" shares add "$work/music/" '*.mp3' > /dev/null 2>&1
long=$(printf 'x%.0s' $(seq 300))
"$exe" "${store[@]}" shares add music "$long" > /dev/null 2> "$work/err"
grep -q "MASK cut to 250 bytes, from 300" "$work/err" || fail "the cut was not reported: $(cat "$work/err")"
[ "$(sqlite3 "$db" "SELECT length(filemask) FROM DirectoryList WHERE rowid = 3")" = 250 ] || fail "the mask was not cut"
[ "$(sqlite3 "$db" "PRAGMA user_version")" = 1 ] || fail "user_version"
listed=$("$exe" "${store[@]}" shares list 2>/dev/null | cut -f1,2)
[ "$listed" = "1	$work/films/
2	$work/music/
3	$work/music/" ] || fail "list printed '$listed'"
out=$("$exe" "${store[@]}" shares remove 1 2>/dev/null)
[ "$out" = $'removed 1\t'"$work/films/"$'\t*.avi' ] || fail "remove printed '$out'"
[ "$(sqlite3 "$db" "SELECT Directory FROM DirectoryList ORDER BY rowid LIMIT 1")" = "$work/music/" ] ||
    fail "remove took the wrong row"

# Commands run at once all land: none undoes another.
for i in $(seq 8); do "$exe" "${store[@]}" shares add "$work/films" "*.$i" > /dev/null 2>&1 & done
wait
[ "$(sqlite3 "$db" "SELECT count(*) FROM DirectoryList")" = 10 ] || fail "parallel adds: $(sqlite3 "$db" "SELECT filemask FROM DirectoryList")"
for i in $(seq 8); do "$exe" "${store[@]}" shares remove 3 > /dev/null 2>&1 & done
wait
[ "$(sqlite3 "$db" "SELECT count(*) FROM DirectoryList")" = 2 ] || fail "parallel removes"

# Refusals leave the file exactly as it was.
cp "$db" "$work/before"
status=0; "$exe" "${store[@]}" shares remove 9 2> "$work/err" || status=$?
[ "$status" -eq 1 ] && grep -q "no row 9; the list has 2 rows" "$work/err" || fail "remove 9: $status $(cat "$work/err")"
status=0; "$exe" "${store[@]}" shares frobnicate 2> "$work/err" || status=$?
[ "$status" -eq 2 ] && [ "$(wc -l < "$work/err")" -eq 1 ] || fail "a bad command: status $status, $(cat "$work/err")"

# Busy: another program holds the store in an exclusive transaction.
mkfifo "$work/fifo"
sqlite3 "$db" < "$work/fifo" > "$work/holder.out" &
holder=$!
exec 4> "$work/fifo"
echo "BEGIN EXCLUSIVE; SELECT 'locked';" >&4
for _ in $(seq 100); do grep -q locked "$work/holder.out" && break; sleep 0.05; done
grep -q locked "$work/holder.out" || fail "the test could not lock the store"
status=0; "$exe" "${store[@]}" shares add films '*' 2> "$work/err" || status=$?
[ "$status" -eq 1 ] && grep -q "locked; nothing changed" "$work/err" || fail "busy store: status $status, $(cat "$work/err")"
echo "COMMIT;" >&4
exec 4>&-
wait "$holder"; holder=
cmp -s "$db" "$work/before" || fail "a refused command changed the store"

# Damaged: refused, neither overwritten nor moved aside.
printf 'not a database at all' > "$db"
status=0; "$exe" "${store[@]}" shares add films '*' 2> "$work/err" || status=$?
[ "$status" -eq 1 ] && grep -q "not a database" "$work/err" || fail "damaged store: status $status, $(cat "$work/err")"
[ "$(cat "$db")" = "not a database at all" ] && [ ! -e "$db.unreadable" ] || fail "the damaged store was touched"

# Where the store lives, for a copy of the program in a folder of its own. A
# read-only folder needs an ordinary user: root may write anywhere.
as_user=()
if [ "$(id -u)" -eq 0 ]; then
    command -v setpriv > /dev/null || { echo "PASS (setpriv missing: store location as a user not checked)"; exit 0; }
    as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi
# Root changing the service user's store leaves the file with that user.
if [ "$(id -u)" -eq 0 ]; then
    mkdir "$work/service"; chown 65534:65534 "$work/service"
    "$exe" --store "$work/service" shares add "$work/films" '*' > /dev/null 2>&1 || fail "root's add to another's store"
    [ "$(stat -c %u:%g "$work/service/directories.cds")" = 65534:65534 ] ||
        fail "the store now belongs to $(stat -c %u:%g "$work/service/directories.cds")"
fi
chmod 755 "$work"
mkdir -m 777 "$work/prog" "$work/home"
cp "$exe" "$work/prog/reelhouse"
where() { env HOME="$work/home" XDG_CONFIG_HOME= "${as_user[@]}" "$work/prog/reelhouse" "$@" shares list 2>&1 >/dev/null |
          sed -n 's/^reelhouse: folder list: //p'; }
[ "$(where)" = "$work/prog/directories.cds (beside the program)" ] || fail "writable folder: $(where)"
chmod 555 "$work/prog"
[ "$(where)" = "$work/home/.config/reelhouse/directories.cds (the configuration folder)" ] ||
    fail "read-only folder: $(where)"
chmod 755 "$work/prog"; sqlite3 "$work/prog/directories.cds" "CREATE TABLE DirectoryList(Directory TEXT, filemask TEXT)"
chmod 555 "$work/prog"
[ "$(where)" = "$work/prog/directories.cds (beside the program)" ] || fail "read-only folder holding the file: $(where)"
[ "$(where --store "$work/home/s")" = "$work/home/s/directories.cds (given with --store)" ] || fail "--store: $(where)"
chmod 755 "$work/prog"
echo "PASS"
