# Sourced by the end-to-end tests: sets `ns` to the command that runs another
# in a private network namespace, or skips the test (exit status 77).
if unshare --net true 2>/dev/null; then
    ns=(unshare --net)
elif unshare --user --map-root-user --net true 2>/dev/null; then
    ns=(unshare --user --map-root-user --net)
else
    echo "SKIP: no private network namespace can be made here (unshare --net refused)"
    exit 77
fi
