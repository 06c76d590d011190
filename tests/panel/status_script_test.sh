#!/usr/bin/env bash
# status.sh must print one valid JSON object and exit 0 whatever the board
# offers: once on this machine, and once with /proc hidden (a private mount
# namespace with an empty file system over it), where every value is null.
# It reports each relay's options as the relay's option parser reads them.
set -euo pipefail

# status.sh lists every ttyrelay in /proc and the ports each one listens on:
# the test runs again in process and network namespaces of its own, so that
# a relay running elsewhere on the machine is not listed with its fakes. The
# child is killed with unshare, and everything in its namespace with it.
if [[ ${STATUS_TEST_IN_NAMESPACE:-} != 1 ]]; then
    own=(-n -p --kill-child --mount-proc)
    [[ $(id -u) -eq 0 ]] || own=(-r "${own[@]}")
    STATUS_TEST_IN_NAMESPACE=1 exec unshare "${own[@]}" -- "$BASH" "$0" "$@"
fi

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

# Relay command lines and the options status.sh must read from them, in two
# tables: what a page may do, and the serial line's settings. A fake relay is
# a copy of bash named ttyrelay: "-s PORT" makes it read commands from its
# standard input, a pipe that stays silent, and leaves every later argument
# alone in its command line. Arguments are split at spaces; quotes in them are
# part of the argument (they must not reach the JSON as they are).
option_fields="writable history_kib foreign_hosts sign_in"
option_cases=(
    "-t /dev/ttyS0 -b 9600 -h local|false null false false"
    "-t /dev/ttyS0 -b 9600 -h foreign -w -r 4|true 4 true false"
    "-w -r4 -hforeign|true 4 true false"
    "-wr 16 -h Foreign|true 16 false false"
    "-r 4 -r 1024 -h foreign -h local|false 1024 false false"
    "-r 0016|false 16 false false"
    "-r many -w|true null false false"
    "-t -w|false null false false"
    "-c -w|false null false false"
    "-c8 -w|true null false false"
    "-- -w -r 4|false null false false"
    "-h local --auth /etc/board-software/users|false null false true"
    "--auth=/etc/users -w|true null false true"
    "--au /etc/users|false null false true"
    "--origin --auth -w|true null false false"
    "--write-queue 64 --per-address 4 -r 8|false 8 false false"
    "--lag 64 -w --origin=http://panel:80 -h foreign|true null true false"
    "--listen -w --cert -r --key -h|false null false false"
    "--auth --rs485 -w|true null false true"
    "-- --auth /etc/users|false null false false"
)
line_fields="baud frame flow rs485 binary lines gap_ms"
line_cases=(
    "-t /dev/ttyS0 -b 115200 -h local|115200 8N1 none false false false 500"
    "-b 250000 --frame 7E1 --flow rtscts --rs485 --gap 20|250000 7E1 rtscts true false false 20"
    "-b115200 --frame=8O2 --flow=xonxoff --binary --lines --gap=10000|115200 8O2 xonxoff false true true 10000"
    "-wb 3840 --fr 5S1 --fl none --rs --bin --lin --g 1|3840 5S1 none true true true 1"
    "-b 00115200 --gap 0500 --frame 6M2|115200 6M2 none false false false 500"
    "--frame 8N1 --frame 7N2 --flow rtscts --flow none|null 7N2 none false false false 500"
    "-b 0 --frame 8o2 --flow RTSCTS --gap 0|null 8O2 null false false false null"
    "-b 9600baud --frame 9N1 --flow hardware --gap 10001|null null null false false false null"
    "-b -9600 --frame 8N3 --flow= --gap 1.5|null null null false false false null"
    "-b 12345678901 --frame 8N1x --gap 00000000020|null null none false false false 20"
    "-b 4294967296 --frame 8x1|null null none false false false 500"
    "-b 4294967295 --frame 5e2|4294967295 5E2 none false false false 500"
    '-b 9600" --frame 8N1",1 --flow none"} --gap 5"|null null null false false false null'
    "--origin --binary --listen --lines --auth --rs485 -b 9600|9600 8N1 none false false false 500"
    "--lis 127.0.0.1 --lin -b 1200|1200 8N1 none false false true 500"
    "--binary=yes --lines=1 --gap|null 8N1 none false false false 500"
    "-- --binary --lines -b 9600|null 8N1 none false false false 500"
)
cp "$(command -v bash)" "$work/ttyrelay"
mkfifo "$work/silence"
exec 3<>"$work/silence"   # keeps the pipe open, so the fakes wait for commands
expected=()
start_fakes() {
    local fields=$1 entry
    shift
    for entry in "$@"; do
        # shellcheck disable=SC2086  # the case's words are the arguments
        "$work/ttyrelay" -s 8082 ${entry%|*} <"$work/silence" &
        fakes+=("$!")
        expected+=("$!|$fields|${entry#*|}|${entry%|*}")
    done
}
start_fakes "$option_fields" "${option_cases[@]}"
start_fakes "$line_fields" "${line_cases[@]}"
exec 3>&-

# status.sh reads the command line at once; wait until each fake is ttyrelay.
for pid in "${fakes[@]}"; do
    for ((tries = 0; tries < 50; tries++)); do
        [[ $(cat "/proc/$pid/comm" 2>/dev/null) == ttyrelay ]] && break
        sleep 0.1
    done
done

# Each expected entry: "PID|FIELDS|VALUES|ARGUMENTS"; a value is null, a
# boolean, a number or else a string.
# shellcheck disable=SC2016  # JavaScript, not shell
"$script" /status.sh "$BOARD_SOURCE_DIR/panel" | node -e '
    const state = JSON.parse(require("fs").readFileSync(0, "utf8"));
    const value = (word) => word === "null" ? null : word === "true" ? true : word === "false" ? false
        : /^[0-9]+$/.test(word) ? Number(word) : word;
    let failed = false;
    for (const line of process.argv.slice(1)) {
        const [pid, fields, values, args] = line.split("|");
        const names = fields.split(" ");
        const words = values.split(" ");
        const found = state.relay.instances.find((r) => r.pid === Number(pid));
        const wanted = Object.fromEntries(names.map((name, i) => [name, value(words[i])]));
        const got = found && Object.fromEntries(names.map((name) => [name, found[name]]));
        if (!state.relay.pids.includes(Number(pid)) || JSON.stringify(got) !== JSON.stringify(wanted)) {
            console.error(`ttyrelay -s 8082 ${args}: expected ${JSON.stringify(wanted)}, got ${JSON.stringify(found)}`);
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
