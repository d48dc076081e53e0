# Sourced by the end-to-end tests: sets `ns` to the command that runs a
# program in a private network namespace, or skips the test (exit 77) where
# none can be made. A test with more to check than the network sets
# namespace_optional=1 before sourcing, and finds `ns` empty instead.
ns=()
if unshare --net true 2>/dev/null; then
    ns=(unshare --net)
elif unshare --user --map-root-user --net true 2>/dev/null; then
    ns=(unshare --user --map-root-user --net)
elif [ -z "${namespace_optional:-}" ]; then
    echo "SKIP: no private network namespace can be made here (unshare --net refused)"
    exit 77
fi
