#!/usr/bin/env bash
# status.sh must print one valid JSON object and exit 0 whatever the board
# offers: once on this machine, and once with /proc hidden (a private mount
# namespace with an empty file system over it), where every value is null.
set -euo pipefail

script="$BOARD_SOURCE_DIR/panel/cgi/status.sh"

# Checks the object's shape; $1 says whether the values must be present or null.
check() {
    # shellcheck disable=SC2016  # JavaScript, not shell
    node -e '
        const expect = process.argv[1];
        const state = JSON.parse(require("fs").readFileSync(0, "utf8"));
        const values = [state.uptime_s, ...state.load, state.memory.total_kb, state.memory.free_kb];
        const ok = expect === "present"
            ? values.every((v) => typeof v === "number") && typeof state.hostname === "string"
            : values.every((v) => v === null) && state.hostname === null;
        if (!ok || typeof state.relay.running !== "boolean" || !Array.isArray(state.relay.ports)) {
            console.error(`unexpected status (${expect}): ${JSON.stringify(state)}`);
            process.exit(1);
        }' "$1"
}

# The arguments paneld passes: request path, server root and a body.
"$script" /status.sh "$BOARD_SOURCE_DIR/panel" EMPTY | check present

if [[ $(id -u) -ne 0 ]]; then
    echo "hiding /proc needs root; that case is skipped"
    exit 77
fi
# shellcheck disable=SC2016  # $0 expands in the inner shell
unshare -m -- bash -c 'mount -t tmpfs none /proc && exec "$0" /status.sh /' "$script" | check null
echo "status.sh: valid JSON with and without /proc"
