#!/usr/bin/env bash
# Runs a test program inside a private network namespace with loopback up (and
# multicast on it), for window tests whose service announces itself on every
# interface. Usage: in_private_network.sh PROGRAM ARGUMENTS...
set -euo pipefail
if [ "${1:-}" != "--inside" ]; then
    source "$(dirname "$0")/../e2e/namespace.sh"
    exec "${ns[@]}" bash "$0" --inside "$@"
fi
shift
ip link set lo up
ip link set lo multicast on
export REELHOUSE_PRIVATE_NETWORK=1 QT_QPA_PLATFORM=offscreen
exec "$@"
