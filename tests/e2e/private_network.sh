# Sourced by the tests that run the real program on port 1400.
# private_network: sets `ns` to the command that runs another in a private
# network namespace, or returns 1 when none can be made here.
private_network() {
    if unshare --net true 2>/dev/null; then
        ns=(unshare --net)
    elif unshare --user --map-root-user --net true 2>/dev/null; then
        ns=(unshare --user --map-root-user --net)
    else
        return 1
    fi
}
skip_without_private_network() {
    private_network || {
        echo "SKIP: no private network namespace can be made here (unshare --net refused)"
        exit 77
    }
}
