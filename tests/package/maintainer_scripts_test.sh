#!/usr/bin/env bash
# The package's maintainer scripts through a package's life: install, enable,
# upgrade (enabled, and stopped and disabled), remove, reinstall, purge. They
# run in a private mount namespace over copies of /etc and /var/lib (and an
# empty /var/cache), so that the real adduser, deb-systemd-helper and
# deb-systemd-invoke do their work on throwaway files; only systemctl is a
# stub, which keeps the unit's enabled and running state in files and records
# every call.
# Usage: maintainer_scripts_test.sh SCRIPTS_DIR SYSTEM_UNIT USER_UNIT
set -euo pipefail

scripts=$(realpath "$1")
unit=$(realpath "$2")
user_unit=$(realpath "$3")
skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root, for adduser and mounts in a private namespace"
for tool in adduser deb-systemd-helper deb-systemd-invoke unshare; do
    command -v "$tool" > /dev/null || skip "$tool is not installed"
done
unshare --mount true 2> /dev/null || skip "no private mount namespace here"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin" "$work/state"
cat > "$work/bin/systemctl" <<'STUB'
#!/bin/sh
# systemctl as far as the helpers ask it: calls recorded, state in files.
echo "systemctl $*" >> "$STUB_STATE/calls"
link=/etc/systemd/system/multi-user.target.wants/reelhouse.service
verb=
for arg in "$@"; do
    case "$arg" in -*) ;; *) [ -z "$verb" ] && verb=$arg ;; esac
done
case "$verb" in
    is-enabled) if [ -L "$link" ]; then echo enabled; else echo disabled; exit 1; fi ;;
    is-active) [ -e "$STUB_STATE/active" ] || exit 3 ;;
    start|restart) echo "$verb" >> "$STUB_STATE/runs"; touch "$STUB_STATE/active" ;;
    stop) rm -f "$STUB_STATE/active" ;;
    enable) mkdir -p "${link%/*}"; ln -sf /lib/systemd/system/reelhouse.service "$link"
            case " $* " in *" --now "*) echo start >> "$STUB_STATE/runs"; touch "$STUB_STATE/active" ;; esac ;;
esac
exit 0
STUB
chmod 755 "$work/bin/systemctl"
cp -a /etc "$work/etc"
# A machine that never had the package.
rm -rf "$work/etc/systemd/system/multi-user.target.wants/reelhouse.service"
sed -i '/^reelhouse:/d' "$work/etc/passwd" "$work/etc/group" "$work/etc/shadow" "$work/etc/gshadow" 2> /dev/null || true

export STUB_STATE="$work/state" SCRIPTS="$scripts" UNIT="$unit" USER_UNIT="$user_unit" WORK="$work"
unshare --mount --propagation private bash -euo pipefail -c '
    mount --bind "$WORK/etc" /etc
    mount -t tmpfs tmpfs /var/lib
    mount -t tmpfs tmpfs /var/cache
    mount -t tmpfs tmpfs /run
    mkdir -p /run/systemd/system
    mount -t tmpfs tmpfs /usr/lib/systemd/system
    mount -t tmpfs tmpfs /usr/lib/systemd/user
    # A container'"'"'s policy may forbid starting services; this one allows it.
    if [ -e /usr/sbin/policy-rc.d ]; then
        printf "#!/bin/sh\nexit 0\n" > "$WORK/policy-rc.d"; chmod 755 "$WORK/policy-rc.d"
        mount --bind "$WORK/policy-rc.d" /usr/sbin/policy-rc.d
    fi
    export PATH="$WORK/bin:$PATH" DPKG_MAINTSCRIPT_PACKAGE=reelhouse
    fail() { echo "FAIL: $*"; exit 1; }
    link=/etc/systemd/system/multi-user.target.wants/reelhouse.service
    runs() { cat "$STUB_STATE/runs" 2> /dev/null | tr "\n" " "; }
    step() { : > "$STUB_STATE/runs"; }
    # dpkg runs each script with these arguments, the files unpacked in between.
    script() { DPKG_MAINTSCRIPT_NAME=$1 "$SCRIPTS/$@"; }
    install_new() { cp "$UNIT" /usr/lib/systemd/system/reelhouse.service
                    cp "$USER_UNIT" /usr/lib/systemd/user/reelhouse.service
                    script postinst configure "$@" 2> "$WORK/postinst.err"; }
    upgrade() { script prerm upgrade 0.2.0; install_new 0.1.0; }
    remove() { script prerm remove; rm /usr/lib/systemd/{system,user}/reelhouse.service
              script postrm remove; }

    step; install_new
    # Only deb-systemd-invoke'"'"'s own note on a disabled unit, as for any package.
    ! grep -v "is a disabled or a static unit" "$WORK/postinst.err" || fail "the installation said the above"
    getent passwd reelhouse | grep -q ":/var/lib/reelhouse:" || fail "no user reelhouse with its home"
    [ "$(stat -c "%U:%G %a" /var/lib/reelhouse)" = "reelhouse:reelhouse 750" ] ||
        fail "the store folder is $(stat -c "%U:%G %a" /var/lib/reelhouse)"
    [ -z "$(runs)" ] && [ ! -L "$link" ] || fail "the installed unit was started or enabled: $(runs)"
    echo "installed: user and folder made, the service neither enabled nor started"

    step; upgrade
    [ -z "$(runs)" ] || fail "an upgrade started the disabled, stopped service: $(runs)"
    echo "upgraded while disabled and stopped: not started"

    systemctl enable --now reelhouse.service
    step; upgrade
    [ "$(runs)" = "restart " ] || fail "an upgrade of the running service did: $(runs)"
    echo "upgraded while enabled and running: restarted"

    rm "$link"
    step; upgrade
    [ "$(runs)" = "restart " ] || fail "an upgrade of the service running disabled did: $(runs)"
    echo "upgraded while running though disabled: restarted"

    systemctl enable reelhouse.service
    step; remove
    [ ! -e "$STUB_STATE/active" ] || fail "removal left the service running"
    grep -q "systemctl --system daemon-reload" "$STUB_STATE/calls" || fail "no daemon-reload"
    echo "removed: stopped"

    step; install_new 0.1.0
    [ "$(runs)" = "restart " ] || fail "reinstalling the enabled service did: $(runs)"
    [ ! -L /etc/systemd/system/reelhouse.service ] || fail "the mask of the removal stayed"
    echo "reinstalled while enabled: started again"

    remove
    install -d /var/cache/reelhouse # as systemd makes it for the running service
    script postrm purge
    [ ! -e "$link" ] && [ ! -L "$link" ] || fail "purge left $link"
    [ ! -e /etc/systemd/system/reelhouse.service ] || fail "purge left the mask"
    [ -z "$(ls -A /var/lib/systemd/deb-systemd-helper-enabled 2> /dev/null | grep reelhouse)" ] ||
        fail "purge left the helper state: $(ls -R /var/lib/systemd/deb-systemd-helper-enabled)"
    [ ! -e /var/lib/reelhouse ] || fail "purge left /var/lib/reelhouse"
    [ ! -e /var/cache/reelhouse ] || fail "purge left /var/cache/reelhouse"
    echo "purged: no link, no state, no store or cache folder"
'
echo PASS
