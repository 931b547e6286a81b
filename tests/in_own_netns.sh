#!/bin/sh
# Runs a test program in a network namespace of its own with only loopback
# up; 77 (skipped) where no namespace can be made.
if ! unshare --net true 2>/dev/null && ! unshare --user --map-root-user --net true 2>/dev/null; then
    echo "skipped: no network namespace can be made here (unshare)"
    exit 77
fi
flags="--net"
unshare --net true 2>/dev/null || flags="--user --map-root-user --net"
# shellcheck disable=SC2086
exec unshare $flags sh -c 'ip link set lo up && KALVEX_OWN_NETNS=1 exec "$@"' sh "$@"
