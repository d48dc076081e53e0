#!/usr/bin/env bash
# Builds the Debian package from the build folder's install rules, unpacks it
# into a throwaway root, checks what it holds and what it tells of itself, runs
# the programs from there, and checks the package with lintian (pedantic: no
# warning) and its unit files with systemd-analyze.
# Usage: package_test.sh BUILD_DIR VERSION
set -euo pipefail

build=$(realpath "$1")
version=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" > "$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; fail "cpack could not build the package"; }
deb="$work/out/reelhouse_${version}_amd64.deb"
[ -f "$deb" ] || fail "no $(basename "$deb"): $(ls "$work/out")"

dpkg-deb -x "$deb" "$work/root"
(cd "$work/root" && find . -type f -o -type l | sed 's|^\.||' | sort) > "$work/files"
echo "The package holds:"
sed 's/^/  /' "$work/files"
expected=(
    /usr/bin/reelhouse
    /usr/bin/reelhouse-client
    /usr/share/applications/org.reelhouse.Reelhouse.desktop
    /usr/share/icons/hicolor/scalable/apps/org.reelhouse.Reelhouse.svg
    /usr/share/icons/hicolor/256x256/apps/org.reelhouse.Reelhouse.png
    /usr/share/metainfo/org.reelhouse.Reelhouse.metainfo.xml
    /usr/share/man/man1/reelhouse.1.gz
    /usr/share/man/man1/reelhouse-client.1.gz
    /usr/share/doc/reelhouse/copyright
    /usr/share/doc/reelhouse/changelog.gz
    /usr/share/doc/reelhouse/README.md.gz
    /usr/lib/systemd/system/reelhouse.service
    /usr/lib/systemd/user/reelhouse.service
)
for f in "${expected[@]}"; do
    grep -qxF "$f" "$work/files" || fail "the package lacks $f"
done
[ "$(wc -l < "$work/files")" -eq "${#expected[@]}" ] || fail "the package holds files nobody listed"

depends=$(dpkg-deb -f "$deb" Depends)
case "$depends" in
    *libqt6core6*libsqlite3-0*) ;;
    *) fail "Depends was not computed from the shared libraries: $depends" ;;
esac

dpkg-deb -e "$deb" "$work/control"
for script in postinst prerm postrm; do
    [ -x "$work/control/$script" ] || fail "the package has no $script"
done

# What it is, where a person looks: the players' side and its ports.
description=$(dpkg-deb -f "$deb" Description)
for says in UPnP/DLNA "port 8200" "port 1900" 1400; do
    grep -qF "$says" <<< "$description" || fail "the description does not say $says"
done
grep -q '^Keywords=.*DLNA;UPnP;media server;' "$work/root/usr/share/applications/org.reelhouse.Reelhouse.desktop" ||
    fail "the desktop entry's Keywords"
grep -q '<keyword>DLNA</keyword>' "$work/root/usr/share/metainfo/org.reelhouse.Reelhouse.metainfo.xml" ||
    fail "the metainfo's keywords"
"$work/root/usr/bin/reelhouse" --help | grep -q "UPnP/DLNA (SSDP discovery on 1900/udp, media over HTTP on port 8200/tcp" ||
    fail "--help does not name the players' side"
man_page=$(zcat "$work/root/usr/share/man/man1/reelhouse.1.gz")
grep -q '^\.SH PLAYERS AND PORTS' <<< "$man_page" || fail "the manual page lacks PLAYERS AND PORTS"
# Every setting the program knows is in the manual page.
while IFS=$'\t' read -r name _; do
    grep -qxF ".B $name" <<< "$man_page" || fail "the manual page does not list the setting $name"
done < <(env -u DISPLAY "$work/root/usr/bin/reelhouse" --store "$work/settings" settings list 2>/dev/null)
zcat "$work/root/usr/share/man/man1/reelhouse-client.1.gz" | grep -q '^\.B \\-0' || fail "reelhouse-client(1) lacks -0"

# The programs run from the unpacked root, before anything is installed.
[ "$("$work/root/usr/bin/reelhouse" --version)" = "reelhouse $version" ] || fail "reelhouse --version"
"$work/root/usr/bin/reelhouse-client" --help | grep -q "usage: reelhouse-client" || fail "reelhouse-client --help"
zcat "$work/root/usr/share/man/man1/reelhouse.1.gz" | grep -q '^\.SH SHARES' || fail "the manual page lacks SHARES"

# The operator's road on a machine without a display: add a share with the
# packaged program, start the system unit's own command line with its
# environment (its store, which is the service's home, moved into the test's
# folder), and fetch the catalogue with the packaged client, inside a private
# network namespace so that port 1400 is the test's own. Nothing but the list
# is left in the store's folder: no cache of GLib's settings.
mkdir "$work/films" "$work/var-lib-reelhouse"
printf 'movie bytes' > "$work/films/a.avi"
env -u DISPLAY -u WAYLAND_DISPLAY "$work/root/usr/bin/reelhouse" --store "$work/var-lib-reelhouse" \
    shares add "$work/films" '*.avi' > /dev/null 2>&1 || fail "shares add from the package"
exec_start=$(sed -n 's/^ExecStart=//p' "$work/root/usr/lib/systemd/system/reelhouse.service")
[ "$exec_start" = "/usr/bin/reelhouse --headless --store /var/lib/reelhouse" ] || fail "ExecStart is '$exec_start'"
read -r -a service <<< "${exec_start//\/var\/lib\/reelhouse/$work/var-lib-reelhouse}"
service[0]="$work/root${service[0]}"
read -r -a environment <<< "$(sed -n 's/^Environment=//p' "$work/root/usr/lib/systemd/system/reelhouse.service" |
                              sed "s|%C|$work/var-cache|g")"
service=(env HOME="$work/var-lib-reelhouse" "${environment[@]}" "${service[@]}")
namespace_optional=1
source "$(dirname "$0")/../e2e/namespace.sh"
if [ ${#ns[@]} -gt 0 ]; then
    "${ns[@]}" bash -c '
        set -u
        ip link set lo up
        env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=no-such-platform "${@:2}" 2> "$1/service.log" &
        pid=$!
        # Port 1400, then the UPnP side, whose start reads the GLib settings.
        for _ in $(seq 100); do grep -q "^listening on port 1400$" "$1/service.log" && break; sleep 0.05; done
        for _ in $(seq 100); do grep -q "^UPnP: .* announced on lo" "$1/service.log" && break; sleep 0.05; done
        "$1/root/usr/bin/reelhouse-client" cat 127.0.0.1 > "$1/catalogue"
        kill -TERM $pid
        wait $pid' _ "$work" "${service[@]}" || fail "the service's command line: $(cat "$work/service.log")"
    [ "$(cat "$work/catalogue")" = "$work/films/a.avi" ] || fail "the service served '$(cat "$work/catalogue")'"
    # The list, and the lock the service held while it ran (emptied as it stopped).
    [ "$(ls -A "$work/var-lib-reelhouse" | tr '\n' ' ')" = "directories.cds directories.cds.pid " ] &&
        [ ! -s "$work/var-lib-reelhouse/directories.cds.pid" ] ||
        fail "the service left in its store's folder: $(ls -A "$work/var-lib-reelhouse")"
    echo "The unit's command line served the share added with reelhouse shares."
else
    echo "no private network namespace: the unit's command line was not run"
fi

checked=()
if command -v lintian > /dev/null; then
    status=0
    lintian --pedantic --fail-on error,warning,pedantic --tag-display-limit 0 "$deb" > "$work/lintian.log" 2>&1 ||
        status=$?
    grep -v "running with root privileges" "$work/lintian.log" || true
    [ "$status" -eq 0 ] || fail "lintian reports errors, warnings or pedantic tags"
    checked+=(lintian)
else
    echo "lintian is not installed: the package was not checked with it"
fi
if command -v desktop-file-validate > /dev/null; then
    desktop-file-validate "$work/root/usr/share/applications/org.reelhouse.Reelhouse.desktop" || fail "desktop file"
    checked+=(desktop-file-validate)
fi
if command -v appstreamcli > /dev/null; then
    appstreamcli validate --no-net "$work/root/usr/share/metainfo/org.reelhouse.Reelhouse.metainfo.xml" ||
        fail "metainfo"
    checked+=(appstreamcli)
fi

# systemd-analyze checks that ExecStart names an executable, so the units are
# verified as copies that point into the unpacked root.
if command -v systemd-analyze > /dev/null; then
    mkdir -p "$work/units/system" "$work/units/user" "$work/runtime"
    chmod 700 "$work/runtime"
    for kind in system user; do
        sed "s|/usr/bin/reelhouse|$work/root/usr/bin/reelhouse|" \
            "$work/root/usr/lib/systemd/$kind/reelhouse.service" > "$work/units/$kind/reelhouse.service"
    done
    systemd-analyze verify --man=no --recursive-errors=no "$work/units/system/reelhouse.service" ||
        fail "systemd-analyze verify of the system unit"
    XDG_RUNTIME_DIR="$work/runtime" systemd-analyze --user verify --man=no --recursive-errors=no \
        "$work/units/user/reelhouse.service" || fail "systemd-analyze verify of the user unit"
    # The threshold counts in tenths of the printed exposure level (now 1.7 of 10).
    systemd-analyze security --offline=true --threshold=30 "$work/units/system/reelhouse.service" > /dev/null ||
        fail "the system unit's exposure is above 3.0"
    checked+=(systemd-analyze)
else
    echo "systemd-analyze is not installed: the unit files were not verified"
fi
echo "PASS (checked with: ${checked[*]:-nothing else})"
