#!/usr/bin/env bash
# status.sh must print one valid JSON object and exit 0 whatever the board
# offers: once on this machine, and once with /proc hidden (a private mount
# namespace with an empty file system over it), where every value is null.
# It reports each relay's options as the relay's option parser reads them.
set -euo pipefail

script="$BOARD_SOURCE_DIR/panel/cgi/status.sh"
work=$(mktemp -d)
fakes=()
cleanup() {
    local pid
    for pid in "${fakes[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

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
        if (!ok || typeof state.relay.running !== "boolean" || !Array.isArray(state.relay.ports)
            || !Array.isArray(state.relay.instances)) {
            console.error(`unexpected status (${expect}): ${JSON.stringify(state)}`);
            process.exit(1);
        }' "$1"
}

# The arguments paneld passes: request path, server root and a body.
"$script" /status.sh "$BOARD_SOURCE_DIR/panel" EMPTY | check present

# Relay command lines and the options status.sh must read from them
# ("writable history_kib foreign_hosts sign_in"). A fake relay is a copy of bash named ttyrelay:
# "-s PORT" makes it read commands from its standard input, a pipe that stays
# silent, and leaves every later argument alone in its command line.
cases=(
    "-t /dev/ttyS0 -b 9600 -h local|false null false false"
    "-t /dev/ttyS0 -b 9600 -h foreign -w -r 4|true 4 true false"
    "-w -r4 -hforeign|true 4 true false"
    "-wr 16 -h Foreign|true 16 false false"
    "-r 4 -r 1024 -h foreign -h local|false 1024 false false"
    "-r 0016|false 16 false false"
    "-r many -w|true null false false"
    "-t -w|false null false false"
    "-- -w -r 4|false null false false"
    "-h local --auth /etc/board-software/users|false null false true"
    "--auth=/etc/users -w|true null false true"
    "--au /etc/users|false null false true"
    "--origin --auth -w|true null false false"
    "--write-queue 64 --per-address 4 -r 8|false 8 false false"
    "--lag 64 -w --origin=http://panel:80 -h foreign|true null true false"
    "-- --auth /etc/users|false null false false"
)
cp "$(command -v bash)" "$work/ttyrelay"
mkfifo "$work/silence"
exec 3<>"$work/silence"   # keeps the pipe open, so the fakes wait for commands
for entry in "${cases[@]}"; do
    # shellcheck disable=SC2086  # the case's words are the arguments
    "$work/ttyrelay" -s 8082 ${entry%|*} <"$work/silence" &
    fakes+=("$!")
done
exec 3>&-

# status.sh reads the command line at once; wait until each fake is ttyrelay.
for pid in "${fakes[@]}"; do
    for ((tries = 0; tries < 50; tries++)); do
        [[ $(cat "/proc/$pid/comm" 2>/dev/null) == ttyrelay ]] && break
        sleep 0.1
    done
done

expected=()
for i in "${!cases[@]}"; do expected+=("${fakes[i]} ${cases[i]#*|} ${cases[i]%|*}"); done
# shellcheck disable=SC2016  # JavaScript, not shell
"$script" /status.sh "$BOARD_SOURCE_DIR/panel" | node -e '
    const state = JSON.parse(require("fs").readFileSync(0, "utf8"));
    let failed = false;
    for (const line of process.argv.slice(1)) {
        const [pid, writable, history, foreign, signIn, ...args] = line.split(" ");
        const found = state.relay.instances.find((r) => r.pid === Number(pid));
        const wanted = {
            writable: writable === "true",
            history_kib: history === "null" ? null : Number(history),
            foreign_hosts: foreign === "true",
            sign_in: signIn === "true",
        };
        const got = found && { writable: found.writable, history_kib: found.history_kib,
            foreign_hosts: found.foreign_hosts, sign_in: found.sign_in };
        if (!state.relay.pids.includes(Number(pid)) || JSON.stringify(got) !== JSON.stringify(wanted)) {
            console.error(`ttyrelay -s 8082 ${args.join(" ")}: expected ${JSON.stringify(wanted)}, got ${JSON.stringify(found)}`);
            failed = true;
        }
    }
    if (state.relay.running !== true) { console.error("relays run, but running is not true"); failed = true; }
    process.exit(failed ? 1 : 0);' "${expected[@]}"

if [[ $(id -u) -ne 0 ]]; then
    echo "hiding /proc needs root; that case is skipped"
    exit 77
fi
# shellcheck disable=SC2016  # $0 expands in the inner shell
unshare -m -- bash -c 'mount -t tmpfs none /proc && exec "$0" /status.sh /' "$script" | check null
echo "status.sh: valid JSON with and without /proc, and each relay's options"
