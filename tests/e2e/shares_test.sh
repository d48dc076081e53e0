#!/usr/bin/env bash
# `reelhouse shares` against real store files: add, list and remove, the
# 250-byte refusal, a duplicate row, names with control bytes on a terminal and
# with -0; a busy, a damaged and a missing store; a folder the store's owner
# cannot list; and where the store lives for a copy of the program in a
# writable, a read-only and a holding folder.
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
[ "$("$exe" "${store[@]}" shares list 2> "$work/err")" = "" ] || fail "a missing store is not an empty list"
grep -qx "reelhouse: no shares" "$work/err" || fail "an empty list says: $(cat "$work/err")"
[ ! -e "$db" ] || fail "listing made a store file"
out=$("$exe" "${store[@]}" shares add films '*.avi' 2>/dev/null)
[ "$out" = $'added 1\t'"$work/films/"$'\t*.avi' ] || fail "add printed '$out'"
"$exe" "${store[@]}" shares add "$work/music/" '*.mp3' > /dev/null 2>&1
"$exe" "${store[@]}" shares add music '*.ogg' > /dev/null 2>&1
[ "$(sqlite3 "$db" "PRAGMA user_version")" = 1 ] || fail "user_version"

# A folder or mask over 250 bytes (the folder once made absolute) would share
# something else if cut: refused, exit status 2, the file untouched.
cp "$db" "$work/before"
long=$(printf 'x%.0s' $(seq 251))
for args in "music|$long" "$long|*" "$(printf 'y%.0s' $(seq $((250 - ${#work}))))|*"; do
    status=0; "$exe" "${store[@]}" shares add "${args%%|*}" "${args#*|}" > "$work/out" 2> "$work/err" || status=$?
    [ "$status" -eq 2 ] && grep -q "bytes, over the list's 250; nothing changed" "$work/err" && [ ! -s "$work/out" ] ||
        fail "a long field: status $status, $(cat "$work/err")"
done
cmp -s "$db" "$work/before" || fail "a refused long field changed the store"

# A row already listed is named, not added again, and the file is not rewritten.
inode=$(stat -c %i "$db")
out=$("$exe" "${store[@]}" shares add "$work/music" '*.mp3' 2>/dev/null)
[ "$out" = $'already 2\t'"$work/music/"$'\t*.mp3' ] || fail "a duplicate add printed '$out'"
[ "$(sqlite3 "$db" "SELECT count(*) FROM DirectoryList")" = 3 ] && [ "$(stat -c %i "$db")" = "$inode" ] ||
    fail "a duplicate add changed the store"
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

# Control bytes in a folder's name: shown as \xNN on a terminal, kept as
# bytes in a pipe, and whole fields with -0.
odd=$'odd\e[2J\nname'
"$exe" "${store[@]}" shares add "$work/$odd" '*' > /dev/null 2>&1
script -qec "$(printf '%q ' "$exe" "${store[@]}" shares list)" /dev/null > "$work/tty" 2>&1
grep -qF 'odd\x1B[2J\x0Aname/' "$work/tty" || fail "the terminal saw: $(cat -v "$work/tty")"
! grep -q $'\e' "$work/tty" || fail "an escape byte reached the terminal"
fields=()
while IFS= read -r -d '' field; do fields+=("$field"); done < <("$exe" "${store[@]}" -0 shares list 2>/dev/null)
[ "${#fields[@]}" -eq 9 ] && [ "${fields[7]}" = "$work/$odd/" ] && [ "${fields[8]}" = '*' ] ||
    fail "-0 gave ${#fields[@]} fields: $(printf '%q ' "${fields[@]}")"
"$exe" "${store[@]}" shares remove 3 > /dev/null 2>&1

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

# A folder the store's owner cannot list: said on add and on every list. Root
# answers for the owner of the service's store; an ordinary user for itself.
mkdir -m 700 "$work/private"
if [ "$(id -u)" -eq 0 ]; then
    owned=(--store "$work/service"); owner=nobody
else
    owned=("${store[@]}"); owner=$(id -un); chmod 000 "$work/private"
fi
"$exe" "${owned[@]}" shares add "$work/private" '*' > /dev/null 2> "$work/err" || fail "add of a private folder"
grep -q "note: the user $owner cannot read $work/private/ (d.*): a server on this list, running as $owner, shares nothing" \
    "$work/err" || fail "add of a private folder said: $(cat "$work/err")"
"$exe" "${owned[@]}" shares list 2> "$work/err" > /dev/null
grep -q "note: row [0-9]*: the user $owner cannot read $work/private/" "$work/err" ||
    fail "list of a private folder said: $(cat "$work/err")"
! grep -q "$work/films/" "$work/err" || fail "a readable folder was reported: $(cat "$work/err")"
chmod 700 "$work/private"

# Root with the system service's folder present: without --system or --store a
# command refuses to guess (exit status 2, both choices named, nothing made);
# --system writes the service's list and leaves it with the service's user. A
# private mount namespace holds that folder, root's home, and the program in
# /usr/local/bin as installed.
if [ "$(id -u)" -eq 0 ] && unshare --mount true 2> /dev/null; then
    mkdir -p "$work/varlib/reelhouse" "$work/roothome"; chown 65534:65534 "$work/varlib/reelhouse"
    unshare --mount --propagation private bash -c '
        set -eu
        mount --bind "$1/varlib" /var/lib
        mount -t tmpfs tmpfs /usr/local/bin
        cp "$2" /usr/local/bin/reelhouse
        set -- "$1" /usr/local/bin/reelhouse
        export HOME="$1/roothome" XDG_CONFIG_HOME=
        status=0; "$2" shares add "$1/films" "*" 2> "$1/err" || status=$?
        [ "$status" -eq 2 ] && grep -q "which folder list? the system service.s: add --system" "$1/err" &&
            grep -q "add --store $1/roothome/.config/reelhouse" "$1/err" || { cat "$1/err"; exit 1; }
        [ ! -e "$1/roothome/.config/reelhouse/directories.cds" ] || { echo "a refused command made a list"; exit 1; }
        "$2" --system settings set http_port 8300 > /dev/null 2> "$1/err"
        grep -q "folder list: /var/lib/reelhouse/directories.cds (the system service.s, --system)" "$1/err"
        [ "$(stat -c %u /var/lib/reelhouse/directories.cds)" = 65534 ]
        # Once root has a list of its own, it is the one meant.
        "$2" --store "$1/roothome/.config/reelhouse" shares add "$1/films" "*" > /dev/null 2>&1
        "$2" shares list 2>&1 > /dev/null | grep -q "folder list: $1/roothome/.config/reelhouse/directories.cds"
    ' _ "$work" "$exe" || fail "the system service's list and root's own"
fi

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
