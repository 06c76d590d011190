#!/usr/bin/env bash
# One server run of the benchmark, meant to run in a network namespace of its
# own (scripts/bench.sh starts it under `unshare -n`): brings up loopback,
# starts SERVER, drives the selected LOADS against it with the load client,
# stops the server and prints one line per figure:
#   RESULT LOAD VALUE
# Usage: bench/one-server.sh BUILD WWW SECONDS SERVER LOAD...
#   SERVER  ours-relay | node | ours-http | busybox | lighttpd; the relay's
#           packet options: ours-relay-gap5 (--gap 5) | ours-relay-lines
#           (--lines); binary messages: ours-relay-binary | node-binary; or
#           over TLS with BUILD/tls/cert.pem and key.pem: ours-relay-tls |
#           node-tls | ours-https | lighttpd-https; a fleet of relays on serial
#           lines of their own: ours-fleet (publishing to a broker this
#           script starts) | ours-fleet-ws (each to one WebSocket client),
#           their packets lines (--lines --gap 20); ours-fleet-kib |
#           ours-fleet-kib-ws the same with the relay's own packets, which
#           the 1,024-byte cut ends under this feed; one publisher of
#           lines to a broker: ours-publish (--lines --mqtt) | mosquitto-pub
#           (mosquitto_pub -l -q 1) | paho-python (bench/paho_pub.py)
#   LOAD    idle | upgrade | fanout | line-latency (relays); fanout-binary (the
#           binary relays); fanout-console (ours-relay) | line-latency-console
#           (ours-relay-lines): half the clients on the relay's console
#           protocol; rss | file1k | script | file10m (HTTP);
#           upgrade-tls | fanout-tls (TLS relays); file1k-tls | file1k-resume
#           (HTTPS); fleet (the fleets); publish (the publishers)
set -euo pipefail

build=$1 www=$2 seconds=$3 server=$4
shift 4
loads=("$@")

here=$(cd "$(dirname "$0")" && pwd)
client="$build/bench/loadclient"
readonly RELAY_PORT=8082 HTTP_PORT=80 HTTPS_PORT=443
readonly CERT="$build/tls/cert.pem" KEY="$build/tls/key.pem"
readonly START_LIMIT_TENTHS=100   # a server that is not up within 10 s is not coming
readonly STOP_LIMIT_TENTHS=30     # then one that ignored its signal gets SIGKILL
readonly LOAD_LIMIT_S=180         # one load never runs longer than this
readonly FANOUT_CLIENTS=100 FANOUT_BYTES=$((4 * 1024 * 1024)) IDLE_CLIENTS=1000
readonly HTTP_CONCURRENCY=8
# The line load's sensor: a short line every 50 ms, 10 s in all.
readonly LINE_CLIENTS=100 LINE_COUNT=200 LINE_INTERVAL_MS=50
# The console loads: this many of the fan-out's and the line load's clients
# (every other one) speak the console protocol, beside as many plain ones.
readonly CONSOLE_CLIENTS=50
# The fleet: relays on one machine, each fed 10 KiB/s of lines for 10 s (the
# load client's pace), cutting packets as the package ships them. Without the
# broker as many relays run, each to one WebSocket client: one relay alone
# takes about one 10 ms tick of CPU time in those 10 s, too few to count.
readonly FLEET_RELAYS=20 FLEET_SECONDS=10 BROKER_PORT=1883
readonly FLEET_LINE_PACKETS=(--lines --gap 20)
# The publishers' load: 2,000 lines/s for this long.
readonly PUBLISH_SECONDS=10
# Every line the fleet writes, and then some: a subscriber that the shared
# cores pause must not lose lines at the broker, whose default keeps 1,000.
readonly BROKER_QUEUE=100000

run_dir=$(mktemp -d "${TMPDIR:-/tmp}/bench-run.XXXXXX")
pids=()

fail() {
    echo "one-server ($server): $*" >&2
    exit 1
}

stop_all() {
    local i pid tries
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        pid=${pids[i]}
        kill -0 "$pid" 2>/dev/null || continue
        # ttyrelay's orderly shutdown runs on SIGINT, the others' on SIGTERM.
        if [[ $server == ours-relay* && $i -eq $((${#pids[@]} - 1)) ]]; then
            kill -INT "$pid" 2>/dev/null || true
        else
            kill -TERM "$pid" 2>/dev/null || true
        fi
        for ((tries = 0; tries < STOP_LIMIT_TENTHS; tries++)); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
}

on_exit() {
    local status=$?
    stop_all
    exec 3>&-
    rm -rf "$run_dir"
    exit "$status"
}
trap on_exit EXIT

start() {
    local name=$1
    shift
    "$@" >"$run_dir/$name.log" 2>&1 </dev/null 3>&- &
    pids+=("$!")
}

# start_reading NAME INPUT COMMAND...: as start, its standard input INPUT.
start_reading() {
    local name=$1 input=$2
    shift 2
    "$@" >"$run_dir/$name.log" 2>&1 <"$input" 3>&- &
    pids+=("$!")
}

# wait_until CHECK [ARG...]: until CHECK ARG... succeeds, while the process
# started last runs, within START_LIMIT_TENTHS.
wait_until() {
    local tries
    for ((tries = 0; tries < START_LIMIT_TENTHS; tries++)); do
        "$@" && return 0
        kill -0 "${pids[-1]}" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}

load() { timeout "$LOAD_LIMIT_S" "$client" "$@"; }

# value NAME LINE: the value of NAME=value in a line of the load client.
value() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<<"$2"; }

result() { echo "RESULT $1 $2"; }

# ---------------------------------------------------------------- relays

line_ready() { [[ -e $run_dir/tty ]]; }
# The log appears when the started server's shell opens it, which may be
# after the first look.
relay_ready() { grep -qs "Server Ready" "$run_dir/relay.log"; }

# The serial line: socat makes a pseudo-terminal and copies into it what the
# load client writes into the feed. The feed is also held open here, so that
# socat never sees its end between loads.
start_line() {
    mkfifo "$run_dir/feed"
    exec 3<>"$run_dir/feed"
    start socat socat -u "OPEN:$run_dir/feed" "PTY,link=$run_dir/tty,raw,echo=0"
    wait_until line_ready || fail "socat made no pseudo-terminal: $(cat "$run_dir/socat.log")"
}

start_relay() {
    # Every load client comes from loopback: one address, up to the idle load's count.
    local ours=("$build/bridge/ttyrelay" -s "$RELAY_PORT" -t "$run_dir/tty" -b 115200 -h local --per-address 4096)
    case $server in
        ours-relay) start relay "${ours[@]}" ;;
        ours-relay-gap5) start relay "${ours[@]}" --gap 5 ;;
        ours-relay-lines) start relay "${ours[@]}" --lines ;;
        ours-relay-binary) start relay "${ours[@]}" --binary ;;
        node) start relay node "$here/node/broadcast.mjs" "$RELAY_PORT" "$run_dir/tty" ;;
        node-binary) start relay node "$here/node/broadcast.mjs" --binary "$RELAY_PORT" "$run_dir/tty" ;;
        ours-relay-tls) start relay "${ours[@]}" --cert "$CERT" --key "$KEY" ;;
        node-tls) start relay node "$here/node/broadcast.mjs" "$RELAY_PORT" "$run_dir/tty" "$CERT" "$KEY" ;;
    esac
    wait_until relay_ready || fail "the relay did not start: $(cat "$run_dir/relay.log")"
}

# The keys of the line load's figures: one per way our relay cuts packets.
# Node's relay sends what each read returns, its one way: its figures stand
# beside each of ours.
line_keys() {
    case $server in
        ours-relay) echo line-default ;;
        ours-relay-gap5) echo line-gap5 ;;
        ours-relay-lines) echo line-lines ;;
        node) echo line-default line-gap5 line-lines ;;
        *) fail "the line load runs on ours-relay, ours-relay-gap5, ours-relay-lines or node" ;;
    esac
}

relay_loads() {
    local pid out keys key
    start_line
    start_relay
    pid=${pids[-1]}
    for l in "${loads[@]}"; do
        case $l in
            idle)
                out=$(load idle "$RELAY_PORT" "$IDLE_CLIENTS" "$pid")
                result idle "$(value kib_per_client "$out")"
                ;;
            upgrade)
                out=$(load upgrade "$RELAY_PORT" "$seconds")
                result upgrade "$(value rate "$out")"
                ;;
            fanout)
                out=$(load fanout "$RELAY_PORT" "$FANOUT_CLIENTS" "$FANOUT_BYTES" "$run_dir/feed" "$pid")
                result fanout "$(value mibs "$out")"
                result cpu "$(value cpu_ms_per_mib "$out")"
                ;;
            line-latency)
                keys=$(line_keys)
                out=$(load lines "$RELAY_PORT" "$LINE_CLIENTS" "$LINE_COUNT" "$LINE_INTERVAL_MS" "$run_dir/feed")
                for key in $keys; do
                    result "$key-p50" "$(value p50_ms "$out")"
                    result "$key-p99" "$(value p99_ms "$out")"
                done
                ;;
            fanout-console)
                out=$(load --console "$CONSOLE_CLIENTS" fanout "$RELAY_PORT" "$FANOUT_CLIENTS" "$FANOUT_BYTES" \
                    "$run_dir/feed" "$pid")
                result fanout-console "$(value mibs "$out")"
                result cpu-console "$(value cpu_ms_per_mib "$out")"
                result fanout-console-plain "$(value plain_mibs "$out")"
                result fanout-console-protocol "$(value console_mibs "$out")"
                ;;
            line-latency-console)
                out=$(load --console "$CONSOLE_CLIENTS" lines "$RELAY_PORT" "$LINE_CLIENTS" "$LINE_COUNT" \
                    "$LINE_INTERVAL_MS" "$run_dir/feed")
                for key in p50 p99; do
                    result "line-console-plain-$key" "$(value "plain_${key}_ms" "$out")"
                    result "line-console-protocol-$key" "$(value "console_${key}_ms" "$out")"
                done
                ;;
            fanout-binary)
                out=$(load --binary fanout "$RELAY_PORT" "$FANOUT_CLIENTS" "$FANOUT_BYTES" "$run_dir/feed" "$pid")
                result fanout-binary "$(value mibs "$out")"
                result cpu-binary "$(value cpu_ms_per_mib "$out")"
                ;;
            upgrade-tls)
                out=$(load --tls "$CERT" upgrade "$RELAY_PORT" "$seconds" "$pid")
                result upgrade-tls "$(value rate "$out")"
                result cpu-upgrade-tls "$(value cpu_us_per_upgrade "$out")"
                ;;
            fanout-tls)
                out=$(load --tls "$CERT" fanout "$RELAY_PORT" "$FANOUT_CLIENTS" "$FANOUT_BYTES" "$run_dir/feed" "$pid")
                result fanout-tls "$(value mibs "$out")"
                result cpu-tls "$(value cpu_ms_per_mib "$out")"
                ;;
        esac
    done
}

# ---------------------------------------------------------------- fleets

broker_ready() { (exec 4<>"/dev/tcp/127.0.0.1/$BROKER_PORT") 2>/dev/null; }
fleet_line_ready() { [[ -e $run_dir/tty-$1 && -e $run_dir/device-$1 ]]; }
fleet_relay_ready() { grep -qs "Server Ready" "$run_dir/relay-$1.log"; }

# Debian's mosquitto on loopback with a configuration of this run's own.
start_broker() {
    {
        # As root mosquitto would switch to its own user, which a user
        # namespace does not have.
        [ "$(id -u)" -ne 0 ] || echo "user root"
        echo "listener $BROKER_PORT 127.0.0.1"
        echo "allow_anonymous true"
        echo "persistence false"
        echo "max_queued_messages $BROKER_QUEUE"
        echo "log_dest stderr"
    } >"$run_dir/broker.conf"
    start broker mosquitto -c "$run_dir/broker.conf"
    wait_until broker_ready || fail "the broker did not start: $(cat "$run_dir/broker.log")"
}

# Relay K (from 1) reads the pseudo-terminal tty-K, which socat links with
# device-K, the load client's end; it listens on RELAY_PORT + K - 1 and, in
# the broker's fleet, publishes under bench/relay-K.
start_fleet_relay() {
    local k=$1 options=()
    [[ $server == ours-fleet-kib* ]] || options=("${FLEET_LINE_PACKETS[@]}")
    start "line-$k" socat "PTY,link=$run_dir/tty-$k,raw,echo=0" "PTY,link=$run_dir/device-$k,raw,echo=0"
    wait_until fleet_line_ready "$k" || fail "socat made no pseudo-terminals: $(cat "$run_dir/line-$k.log")"
    if [[ $server != *-ws ]]; then
        options+=(--mqtt "mqtt://127.0.0.1:$BROKER_PORT" --mqtt-topic "bench/relay-$k")
    fi
    start "relay-$k" "$build/bridge/ttyrelay" -s $((RELAY_PORT + k - 1)) -t "$run_dir/tty-$k" -b 115200 \
        -h local "${options[@]}"
    wait_until fleet_relay_ready "$k" || fail "relay $k did not start: $(cat "$run_dir/relay-$k.log")"
}

fleet_loads() {
    local k way=ws port=$RELAY_PORT key=${server#ours-} relays=() out
    [[ ${loads[*]} == fleet ]] || fail "the fleets run the fleet load only"
    if [[ $server != *-ws ]]; then
        way=mqtt port=$BROKER_PORT
        start_broker
    fi
    for ((k = 1; k <= FLEET_RELAYS; k++)); do
        start_fleet_relay "$k"
        relays+=("$run_dir/device-$k" "${pids[-1]}")
    done
    out=$(load fleet "$port" "$way" "$FLEET_SECONDS" "${relays[@]}")
    result "$key-cpu" "$(value cpu_ms_per_mib "$out")"
    result "$key-p50" "$(value p50_ms "$out")"
    result "$key-p99" "$(value p99_ms "$out")"
}

# One publisher reading a pseudo-terminal that socat links with the load
# client's end: our relay (--lines, each line one message), mosquitto_pub -l
# or a Python paho loop, each publishing every line to bench/relay-1/rx at
# QoS 1.
publish_loads() {
    local out line="$run_dir/tty-1"
    [[ ${loads[*]} == publish ]] || fail "the publishers run the publish load only"
    start_broker
    start line-1 socat "PTY,link=$line,raw,echo=0" "PTY,link=$run_dir/device-1,raw,echo=0"
    wait_until fleet_line_ready 1 || fail "socat made no pseudo-terminals: $(cat "$run_dir/line-1.log")"
    case $server in
        ours-publish)
            start relay-1 "$build/bridge/ttyrelay" -s "$RELAY_PORT" -t "$line" -b 115200 -h local --lines \
                --mqtt "mqtt://127.0.0.1:$BROKER_PORT" --mqtt-topic bench/relay-1
            wait_until fleet_relay_ready 1 || fail "the relay did not start: $(cat "$run_dir/relay-1.log")"
            ;;
        mosquitto-pub)
            start_reading publisher "$line" mosquitto_pub -h 127.0.0.1 -p "$BROKER_PORT" -i bench-mosquitto-pub \
                -l -q 1 -t bench/relay-1/rx
            ;;
        # Debian's python3, which has Debian's python3-paho-mqtt (the one on
        # PATH may be a build without it).
        paho-python) start_reading publisher "$line" /usr/bin/python3 "$here/paho_pub.py" "$BROKER_PORT" bench/relay-1/rx ;;
    esac
    out=$(load publish "$BROKER_PORT" "$PUBLISH_SECONDS" "$run_dir/device-1" "${pids[-1]}")
    result publish-cpu "$(value cpu_ms_per_kline "$out")"
    result publish-p50 "$(value p50_ms "$out")"
    result publish-p99 "$(value p99_ms "$out")"
}

# ---------------------------------------------------------------- HTTP servers

# A subshell, so that the probe's connection is closed whatever happens.
http_ready() (
    exec 4<>"/dev/tcp/127.0.0.1/$HTTP_PORT" || exit 1
    printf 'GET /1k.html HTTP/1.0\r\n\r\n' >&4
    IFS= read -r -t 2 status_line <&4 || exit 1
    [[ $status_line == HTTP/1.?" 200"* ]]
) 2>/dev/null

https_ready() { "$client" --tls "$CERT" probe "$HTTPS_PORT" /1k.html "$www/htdocs/1k.html" 2>/dev/null; }

start_http() {
    case $server in
        ours-http) start http "$build/webserver/paneld" "$www" ;;
        busybox) start http busybox httpd -f -p "127.0.0.1:$HTTP_PORT" -h "$www/htdocs" -c "$www/busybox-httpd.conf" ;;
        lighttpd) start http lighttpd -D -f "$www/lighttpd.conf" ;;
        ours-https) start http "$build/webserver/paneld" "$www" --port "$HTTPS_PORT" --cert "$CERT" --key "$KEY" ;;
        lighttpd-https) start http lighttpd -D -f "$www/lighttpd-https.conf" ;;
    esac
    local ready=http_ready
    [[ $server == *-https ]] && ready=https_ready
    wait_until "$ready" || fail "the server did not answer: $(cat "$run_dir/http.log")"
}

# Each server names the script by its own rule: paneld runs ROOT/cgi/NAME,
# the others run /cgi-bin/NAME under their document root.
script_path() { [[ $server == ours-http ]] && echo /j.sh || echo /cgi-bin/j.sh; }

http_loads() {
    local pid out
    start_http
    pid=${pids[-1]}
    for l in "${loads[@]}"; do
        case $l in
            rss)
                sleep 0.5
                result rss "$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status")"
                ;;
            file1k)
                out=$(load http "$HTTP_PORT" /1k.html "$www/htdocs/1k.html" "$HTTP_CONCURRENCY" "$seconds")
                result file1k "$(value rate "$out")"
                ;;
            script)
                out=$(load http "$HTTP_PORT" "$(script_path)" "$www/script.expected" "$HTTP_CONCURRENCY" "$seconds")
                result script "$(value rate "$out")"
                ;;
            file10m)
                out=$(load http "$HTTP_PORT" /10m.html "$www/htdocs/10m.html" 1 "$seconds")
                result file10m "$(value mibs "$out")"
                ;;
            file1k-tls)
                out=$(load --tls "$CERT" http "$HTTPS_PORT" /1k.html "$www/htdocs/1k.html" "$HTTP_CONCURRENCY" "$seconds")
                result file1k-tls "$(value rate "$out")"
                ;;
            file1k-resume)
                out=$(load --tls "$CERT" --resume http "$HTTPS_PORT" /1k.html "$www/htdocs/1k.html" \
                    "$HTTP_CONCURRENCY" "$seconds")
                result file1k-resume "$(value rate "$out")"
                result resumed "$(value resumed_pct "$out")"
                ;;
        esac
    done
}

ip link set lo up
case $server in
    ours-relay | ours-relay-gap5 | ours-relay-lines | ours-relay-binary | node | node-binary | ours-relay-tls | node-tls)
        relay_loads ;;
    ours-http | busybox | lighttpd | ours-https | lighttpd-https) http_loads ;;
    ours-fleet | ours-fleet-ws | ours-fleet-kib | ours-fleet-kib-ws) fleet_loads ;;
    ours-publish | mosquitto-pub | paho-python) publish_loads ;;
    *) fail "unknown server" ;;
esac
