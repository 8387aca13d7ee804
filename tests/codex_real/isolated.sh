#!/bin/sh
# Runs a command in a network namespace of its own with only loopback up, so that the real Codex reaches
# nothing but the fakes. Where no namespace can be made (no privilege), runs it as it is: the fence the
# roads put in front of Codex still refuses every host but the fakes'.
if command -v ip >/dev/null 2>&1 && unshare -n true 2>/dev/null; then
  exec unshare -n sh -c 'ip link set lo up && CODEX_ROAD_ISOLATED=1 exec "$@"' sh "$@"
fi
echo "skipped: the network namespace of its own (needs root); the fence alone keeps Codex to the fakes" >&2
exec "$@"
