#!/usr/bin/env bash
# Runs players_test.py against the UPnP/DLNA service inside a private network
# namespace that has only loopback (with multicast, for SSDP), so nothing it
# announces or fetches leaves this machine.
set -euo pipefail
harness=$1
script=$2

if [ "${3:-}" != "--inside" ]; then
    for tool in gssdp-discover ffmpeg ffprobe curl chromium; do
        command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/install-deps installs it)"; exit 1; }
    done
    /usr/bin/python3 -c 'import gi; gi.require_version("GUPnP", "1.6"); gi.require_version("GUPnPAV", "1.0")' \
        || { echo "FAIL: Python GUPnP bindings are missing (scripts/install-deps installs them)"; exit 1; }
    source "$(dirname "$0")/../e2e/namespace.sh"
    exec "${ns[@]}" bash "$0" "$harness" "$script" --inside "${@:3}"
fi

ip link set lo up
ip link set lo multicast on
exec /usr/bin/python3 "$script" "$harness" "${@:4}"
