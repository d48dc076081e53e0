#!/usr/bin/env bash
# The layers as includes: which headers each part's files may include.
#
#   tests/layers_test.sh SOURCE_DIR
set -euo pipefail
cd "$1"
socket_layer='server/(socket|socket_system|client_socket|native_handles|winsock_error)\.h'
status=0

# check ALLOWED FILES...: every project header FILES include matches ALLOWED.
check() {
    local allowed=$1 found
    shift
    found=$(grep -HnoE '^#include "[a-z_]+/[^"]+"' "$@" | grep -vE "\"($allowed)\"\$" || true)
    if [ -n "$found" ]; then
        sed 's/^/crosses its layer: /' <<<"$found"
        status=1
    fi
}

check 'protocol/.*' protocol/*.h
check 'catalogue/.*' catalogue/*.h catalogue/*.cpp
check "client/.*|protocol/.*|$socket_layer|catalogue/expected\.h" client/*.h client/*.cpp
check "$socket_layer|catalogue/(expected|windows_text)\.h" \
    server/socket*.cpp server/socket.h server/socket_system.h server/client_socket* server/winsock_error* \
    server/native_handles.h
check "client/.*|protocol/.*|tools/.*|server/log_text\.h|catalogue/windows_text\.h" \
    tools/client_*.cpp tools/client_files.h tools/arguments.*
check 'media/.*|catalogue/(expected|file_identity)\.h' media/*.h media/*.cpp
exit $status
