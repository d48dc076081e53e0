#!/usr/bin/env bash
# The package's life under a real systemd: the machine's own systemd boots as
# PID 1 in private mount, PID, network and control-group namespaces, over a
# throwaway copy of / (an overlay on a tmpfs), and the package goes through
# apt there: installed (disabled, not started), enabled and started (the
# unit's command line serves its list to a client, and picks up a change
# from `reelhouse --system shares`), upgraded to a newer version while running
# (the new program serves), reinstalled while running though disabled
# (restarted), reinstalled while stopped and disabled (not started), removed
# while running (stopped), purged (no link, no store or cache folder).
# Skips (77) where no such boot can be made here.
# Usage: systemd_boot_test.sh BUILD_DIR VERSION
set -euo pipefail

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }

if [ "${1:-}" = "--boot" ]; then
    # In the new namespaces: the throwaway root, then systemd in it.
    root=$2 out=$3
    mount -t tmpfs tmpfs "$root"
    mkdir -p "$root"/{up,work,root}
    mount -t overlay overlay -o "lowerdir=/,upperdir=$root/up,workdir=$root/work" "$root/root"
    r=$root/root
    mount -t proc proc "$r/proc"
    mount --rbind /dev "$r/dev"
    mount -t sysfs sysfs "$r/sys"
    mount -t cgroup2 cgroup2 "$r/sys/fs/cgroup"
    mount -t tmpfs tmpfs "$r/run"
    mount -t tmpfs tmpfs "$r/tmp"
    mkdir -p "$r/mnt/check"
    mount --bind "$out" "$r/mnt/check"
    # A container image's policy may forbid starting services; a Debian machine has none.
    rm -f "$r/usr/sbin/policy-rc.d"
    # Only the check and the journal start: none of the machine's own services.
    cat > "$r/etc/systemd/system/package-check.target" <<'UNIT'
[Unit]
DefaultDependencies=no
Wants=systemd-journald.socket package-check.service
UNIT
    cat > "$r/etc/systemd/system/package-check.service" <<'UNIT'
[Unit]
DefaultDependencies=no
After=systemd-journald.socket
[Service]
Type=oneshot
ExecStart=/bin/bash /mnt/check/inside.sh
StandardOutput=file:/mnt/check/inside.log
StandardError=inherit
ExecStopPost=/bin/systemctl poweroff --no-block
UNIT
    ip link set lo up
    export container=other
    exec chroot "$r" /lib/systemd/systemd --system --unit=package-check.target \
        --log-target=console --log-level=warning < /dev/null > "$out/console.log" 2>&1
fi

build=$(realpath "$1")
version=$2
[ "$(id -u)" -eq 0 ] || skip "not root: no throwaway root can be made"
[ -x /lib/systemd/systemd ] || skip "no systemd"
command -v apt-get > /dev/null || skip "no apt"
if [ -d /sys/fs/cgroup/unified ]; then
    hierarchy=/sys/fs/cgroup/unified
elif [ "$(stat -f -c %T /sys/fs/cgroup)" = cgroup2fs ]; then
    hierarchy=/sys/fs/cgroup
else
    skip "no unified control-group hierarchy"
fi

work=$(mktemp -d)
cgroup="$hierarchy/reelhouse-package-test-$$"
cleanup() {
    [ -d "$cgroup" ] && find "$cgroup" -depth -type d -exec rmdir {} \; 2> /dev/null
    rm -rf "$work"
}
trap cleanup EXIT
mkdir "$cgroup" 2> /dev/null || skip "no control group can be made in $hierarchy"
unshare --mount --pid --fork --net --cgroup true 2> /dev/null || skip "no private namespaces here"

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" > "$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; fail "cpack could not build the package"; }
mkdir -m 755 "$work/check" "$work/root"
cp "$work/out/reelhouse_${version}_amd64.deb" "$work/check/old.deb"
# The same package with a newer version, for the upgrade.
dpkg-deb -R "$work/check/old.deb" "$work/newer"
sed -i "s/^Version: .*/Version: ${version}+1/" "$work/newer/DEBIAN/control"
dpkg-deb -b "$work/newer" "$work/check/new.deb" > /dev/null

cat > "$work/check/inside.sh" <<'INSIDE'
#!/bin/bash
set -u
export DEBIAN_FRONTEND=noninteractive
result() { echo "$1" >> /mnt/check/results; }
check() { if eval "$2"; then result "ok: $1"; else result "FAIL: $1"; fi; }
apt_() { apt-get install -y -q "$@" > /mnt/check/apt.log 2>&1 || { cat /mnt/check/apt.log; result "FAIL: apt-get install $*"; }; }
pid() { systemctl show -p MainPID --value reelhouse; }
active() { systemctl is-active --quiet reelhouse; }
# The catalogue as a client sees it, polled at most 5 s until it lists $1.
lists() { for _ in $(seq 50); do reelhouse-client -t 2 cat 127.0.0.1 2>/dev/null | grep -qxF "$1" && return; sleep 0.1; done; false; }

mkdir -p /srv/films && echo film > /srv/films/a.mkv && echo film > /srv/films/b.avi
apt_ /mnt/check/old.deb
check "installed disabled and not started" '! systemctl is-enabled --quiet reelhouse && ! active'
reelhouse --system shares add /srv/films '*.mkv' > /dev/null 2>&1
systemctl enable --now reelhouse > /dev/null 2>&1
check "enabled and started, the unit serves its list" 'active && lists /srv/films/a.mkv'
said=$(reelhouse --system shares add /srv/films '*.avi' 2>&1)
check "a change names the running service" '[[ "$said" == *"the running Reelhouse system service (pid $(pid)) picks the change up"* ]]'
check "the running service picks the change up" 'lists /srv/films/b.avi'
check "its log is in the journal" 'journalctl -u reelhouse --no-pager | grep -q "listening on port 1400"'
before=$(pid)
apt_ /mnt/check/new.deb
check "upgraded while running: the new program serves" \
    'active && [ "$(pid)" != "$before" ] && [[ "$(readlink /proc/$(pid)/exe)" != *deleted* ]] && lists /srv/films/a.mkv'
systemctl disable reelhouse > /dev/null 2>&1
before=$(pid)
apt_ --reinstall /mnt/check/new.deb
check "reinstalled while running though disabled: restarted" 'active && [ "$(pid)" != "$before" ]'
systemctl stop reelhouse
apt_ --reinstall /mnt/check/new.deb
check "reinstalled while stopped and disabled: not started" '! active'
systemctl enable --now reelhouse > /dev/null 2>&1
dpkg -r reelhouse > /mnt/check/apt.log 2>&1
check "removed while running: stopped" '! active'
apt-get purge -y -q reelhouse > /mnt/check/apt.log 2>&1
check "purged: no enablement link" '[ ! -L /etc/systemd/system/multi-user.target.wants/reelhouse.service ]'
check "purged: no store or cache folder" '[ ! -e /var/lib/reelhouse ] && [ ! -e /var/cache/reelhouse ]'
result done
INSIDE

# The boot runs in its own control group, which it sees as its hierarchy's root.
status=0
timeout 150 bash -c 'echo $$ > "$1/cgroup.procs" && exec unshare --mount --pid --fork --net --cgroup \
    bash "$2" --boot "$3" "$4"' _ "$cgroup" "$(realpath "$0")" "$work/root" "$work/check" || status=$?
if [ ! -f "$work/check/results" ]; then
    tail -20 "$work/check/console.log" 2> /dev/null
    grep -q "package-check" "$work/check/console.log" 2> /dev/null && fail "the check did not run (status $status)"
    skip "systemd did not boot here (status $status)"
fi
cat "$work/check/results"
grep -q "^FAIL" "$work/check/results" && fail "see above"
grep -qx done "$work/check/results" || fail "the check stopped before its end (status $status)"
echo PASS
