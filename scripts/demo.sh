#!/usr/bin/env bash
# Starts the board panel on this machine: builds ttyrelay and paneld when
# needed, feeds a simulated sensor (or a real serial device) to ttyrelay,
# serves the sample root panel/ with paneld on port 80 (with --tls: HTTPS on
# 443, and the relay over wss://) and prints the address to open. With
# --fleet N: a local MQTT broker (mosquitto) and N simulated boards, each a
# relay publishing to it, watched together on the fleet page. Ctrl-C, the
# end of its terminal or any other way out stops everything this script
# started and removes its temporary folder (the password hash, the TLS key).
#
# DEMO_PROGRAMS=DIR runs the ttyrelay and paneld of the build folder DIR as
# they are, without building: the project's tests run the demo on the
# programs they test.
set -euo pipefail

usage() {
    cat <<'EOF'
Usage: scripts/demo.sh [options]

  --device PATH     relay a real serial device instead of the simulated sensor
  --baud RATE       the device's baud rate: any rate, standard (9600, 115200,
                    ...) or not (250000, 3840; default 9600)
  --frame DPS       data bits 5-8, parity N, E, O, M or S, stop bits 1 or 2,
                    for example 7E1 (default 8N1)
  --flow MODE       flow control: none, rtscts or xonxoff (default none)
  --rs485           with --device: the port's RS-485 mode (the relay stops
                    with a message when the port has none)
  --binary          the relay sends the device's bytes as they are, as binary
                    messages (no UTF-8 repair); with --write the page's
                    messages reach the device as they are too
  --lines           a packet ends after each line feed, so every line reaches
                    the page at once, as one message (the default)
  --no-lines        packets end only at a pause (--gap) or at 1,024 bytes
  --gap MS          the pause that ends a packet, 1-10000 ms (default 20; the
                    relay's own default is 500)
  --port N          the relay's WebSocket port, 1025-65535 (default 8082);
                    the page is then opened with ?port=N
  --foreign         let pages opened from other machines connect to the relay;
                    by default it only accepts pages opened as http://localhost/
  --write           let the page send lines to the device (the relay's -w);
                    by default the page can only watch
  --writers MODE    with --write: one (pages take turns at the keyboard, with
                    Take and Release on the page) or all (every page types
                    at once); the relay's --writers. Default: one with
                    --console, else the relay's own, all
  --history KiB     the relay keeps the last KiB (1-1024) of the stream and
                    replays it to each page that joins (the relay's -r)
  --interval SEC    seconds between the simulated sensor's lines (default 1)
  --console         a simulated device console instead of the sensor
                    (scripts/console-sim.py): it boots with colours, a
                    countdown and a progress bar each time the relay opens
                    it, then offers a shell prompt; open the page's Terminal
                    view and type help. Implies --write and --writers one
  --auth USER       asks once for a password (not shown) and starts both
                    programs with --auth: the browser asks for USER and that
                    password, and the relay takes the page's session
  --tls             makes a throw-away certificate for localhost and serves
                    the page over HTTPS on port 443 and the relay over wss://
  --fleet N         a site of N simulated boards (1-16) on one MQTT broker:
                    starts mosquitto (MQTT on 127.0.0.1:1883, WebSocket on
                    port 9001 of this machine only, anonymous clients
                    allowed), N relays on ports 8082, 8083, ... (from --port)
                    publishing as board/sim-1 ... board/sim-N (the relay's
                    --mqtt), and paneld; open the fleet page it prints. The
                    relay and sensor options above apply to every board;
                    not with --device, --auth or --tls. A board that ends
                    is shown offline and the others go on
  -h, --help        show this help

Ctrl-C, closing the terminal or any other end stops every program the demo
started and removes its temporary folder.
EOF
}

root=$(cd "$(dirname "$0")/.." && pwd)
build=${DEMO_PROGRAMS:-"$root/build/demo"}
logs="$build/logs"
ttyrelay="$build/bridge/ttyrelay"
paneld="$build/webserver/paneld"
readonly START_LIMIT_S=10      # a server that has not answered by then is not coming up
readonly STOP_LIMIT_S=3        # then a process that ignored its signal gets SIGKILL
readonly FLEET_MAX=16          # each board is three processes: a handful shows a site
readonly BROKER_PORT=1883      # MQTT's own port, where the boards publish
readonly BROKER_WS_PORT=9001   # the broker's WebSocket listener, the fleet page's default
mqtt_client="$root/panel/htdocs/vendor/mqtt/mqtt.min.js"   # the fleet page's MQTT client (scripts/vendor-mqtt.sh)

device=""
baud=9600
frame=8N1
flow=none
rs485=false
binary=false
# The relay's packets: a line each, or what a short pause ends, so that the
# sensor's readings and its answers to typed commands reach the page at once.
lines=true
gap=20
port=8082
hosts=local
interval=1
write=false
writers=""   # the relay's --writers; empty leaves the relay's own default
history=""
auth_user=""
tls=false
fleet=""   # how many simulated boards with --fleet; 0 without
console=false   # the simulated device console instead of the sensor
# paneld's port: HTTP's, or HTTPS's with --tls.
web_port=80

say() { printf 'demo: %s\n' "$*"; }
fail() {
    printf 'demo: %s\n' "$1" >&2
    shift
    (($#)) && printf '      %s\n' "$@" >&2
    exit 1
}

parse_options() {
    while (($#)); do
        case $1 in
            --device) (($# > 1)) || fail "--device needs a path"; device=$2; shift ;;
            --baud) (($# > 1)) || fail "--baud needs a rate"; baud=$2; shift ;;
            --frame) (($# > 1)) || fail "--frame needs data bits, parity and stop bits (e.g. 7E1)"; frame=$2; shift ;;
            --flow) (($# > 1)) || fail "--flow needs none, rtscts or xonxoff"; flow=$2; shift ;;
            --gap) (($# > 1)) || fail "--gap needs milliseconds"; gap=$2; shift ;;
            --rs485) rs485=true ;;
            --binary) binary=true ;;
            --lines) lines=true ;;
            --no-lines) lines=false ;;
            --port) (($# > 1)) || fail "--port needs a number"; port=$2; shift ;;
            --interval) (($# > 1)) || fail "--interval needs seconds"; interval=$2; shift ;;
            --history) (($# > 1)) || fail "--history needs a size in KiB"; history=$2; shift ;;
            --auth) (($# > 1)) || fail "--auth needs a user name"; auth_user=$2; shift ;;
            --foreign) hosts=foreign ;;
            --write) write=true ;;
            --writers) (($# > 1)) || fail "--writers needs one or all"; writers=$2; shift ;;
            --tls) tls=true; web_port=443 ;;
            --fleet) (($# > 1)) || fail "--fleet needs a number of boards"; fleet=$2; shift ;;
            --console) console=true; write=true ;;
            -h | --help) usage; exit 0 ;;
            *) usage >&2; fail "unknown option: $1" ;;
        esac
        shift
    done
    # ttyrelay silently falls back to its defaults for values it does not
    # know; refusing them here keeps the page and the relay in agreement.
    if ! [[ $baud =~ ^[0-9]{1,9}$ ]] || ((10#$baud < 1)); then
        fail "baud rate must be a positive number: $baud"
    fi
    baud=$((10#$baud))
    frame=${frame^^}
    [[ $frame =~ ^[5-8][NEOMS][12]$ ]] ||
        fail "frame must be data bits 5-8, parity N, E, O, M or S and stop bits 1 or 2 (e.g. 8N1, 7E1): $frame"
    [[ $flow =~ ^(none|rtscts|xonxoff)$ ]] || fail "flow control must be none, rtscts or xonxoff: $flow"
    if ! [[ $gap =~ ^[0-9]{1,5}$ ]] || ((10#$gap < 1 || 10#$gap > 10000)); then
        fail "gap must be 1-10000 ms: $gap"
    fi
    gap=$((10#$gap))
    if ! [[ $port =~ ^[0-9]{1,5}$ ]] || ((10#$port < 1025 || 10#$port > 65535)); then
        fail "relay port must be 1025-65535: $port"
    fi
    port=$((10#$port))
    [[ $interval =~ ^[0-9]+(\.[0-9]+)?$ ]] || fail "interval must be a number of seconds: $interval"
    if [[ -n $history ]]; then
        if ! [[ $history =~ ^[0-9]{1,4}$ ]] || ((10#$history < 1 || 10#$history > 1024)); then
            fail "history must be 1-1024 KiB: $history"
        fi
        history=$((10#$history))
    fi
    # A name the password file can hold, and a browser's sign-in can send.
    if [[ -n $auth_user ]] && ! [[ $auth_user =~ ^[A-Za-z0-9._-]{1,32}$ ]]; then
        fail "user name must be 1-32 letters, digits, dots, dashes or underscores: $auth_user"
    fi
    if [[ -n $fleet ]]; then
        if ! [[ $fleet =~ ^[0-9]{1,2}$ ]] || ((10#$fleet < 1 || 10#$fleet > FLEET_MAX)); then
            fail "--fleet takes 1-$FLEET_MAX boards: $fleet"
        fi
        fleet=$((10#$fleet))
        [[ -z $device ]] || fail "--fleet simulates its boards: leave out --device"
        # The page would need the broker's account and TLS too; the demo's
        # broker has neither.
        [[ -z $auth_user ]] || fail "--fleet runs without sign-in: leave out --auth"
        ! $tls || fail "--fleet serves plain HTTP and WebSocket: leave out --tls"
        ((port + fleet - 1 <= 65535)) || fail "--fleet $fleet needs relay ports $port to $((port + fleet - 1))"
    fi
    fleet=${fleet:-0}
    if $console; then
        [[ -z $device ]] && ((fleet == 0)) || fail "--console is a simulated device: leave out --device and --fleet"
        # A console shared by several pages is typed into by one at a time.
        writers=${writers:-one}
    fi
    [[ -z $writers || $writers =~ ^(one|all)$ ]] || fail "--writers takes one or all: $writers"
    [[ -z $writers ]] || $write || fail "--writers says who may type: add --write"
    # A pseudo-terminal has no RS-485 mode, and the relay would stop at once.
    [[ -n $device ]] || ! $rs485 || fail "--rs485 needs a real device (--device PATH)"
    if [[ -n $device ]]; then
        [[ -e $device ]] || fail "no such device: $device"
        ((${#device} <= 255)) || fail "device path longer than 255 characters: $device"
        [[ -r $device && -w $device ]] ||
            fail "cannot read and write $device as $(id -un)." \
                "Add yourself to its group (often: sudo usermod -aG dialout $(id -un), then log in again) or run as root."
    fi
}

# ---------------------------------------------------------------- building

ensure_tools() {
    local missing=()
    # ss tells which process listens on a port: this demo's own, or another.
    local tools=(cmake make c++ socat setsid ss)
    if [[ -n $auth_user ]] || $tls; then tools+=(openssl); fi
    if ((fleet)); then
        tools+=(mosquitto)
        [[ -f $mqtt_client ]] || tools+=(npm)
    fi
    for tool in "${tools[@]}"; do
        command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
    done
    if ((${#missing[@]})); then
        local mode=--build-only
        ((fleet == 0)) || mode=--fleet
        say "missing ${missing[*]}: installing them with scripts/setup.sh $mode"
        "$root/scripts/setup.sh" "$mode"
    fi
    # The page's MQTT client is not in git: the setup script puts it there.
    if ((fleet)) && [[ ! -f $mqtt_client ]]; then
        say "the fleet page's MQTT client is missing: fetching it with scripts/vendor-mqtt.sh"
        "$root/scripts/vendor-mqtt.sh"
    fi
    if $console && [[ ! -f $root/panel/htdocs/vendor/xterm/xterm.js ]]; then
        say "the page's terminal (xterm.js) is missing: fetching it with scripts/vendor.sh"
        "$root/scripts/vendor.sh"
    fi
}

build_servers() {
    mkdir -p "$logs"
    if [[ -n ${DEMO_PROGRAMS:-} ]]; then
        [[ -x $ttyrelay && -x $paneld ]] || fail "DEMO_PROGRAMS=$DEMO_PROGRAMS holds no built ttyrelay and paneld"
        return
    fi
    local log="$logs/build.log"
    if [[ ! -f $build/CMakeCache.txt ]]; then
        say "configuring the build in ${build#"$root"/}"
        cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >"$log" 2>&1 ||
            { tail -n 30 "$log" >&2; fail "configuring failed (whole log: $log)"; }
    fi
    say "building ttyrelay and paneld (log: ${log#"$root"/})"
    cmake --build "$build" --target ttyrelay paneld -j "$(nproc)" >>"$log" 2>&1 ||
        { tail -n 30 "$log" >&2; fail "building failed (whole log: $log)"; }
}

# ---------------------------------------------------------------- processes

run_dir=""
simulated=false
names=()
pids=()

# start NAME INPUT OUTPUT COMMAND...: starts a program in a session of its
# own, so that the terminal's Ctrl-C reaches only this script, which then
# stops each program once, in order. Its standard error goes to logs/NAME.log.
start() {
    local name=$1 input=$2 output=$3
    shift 3
    : >"$logs/$name.log"
    setsid "$@" <"$input" >>"$output" 2>>"$logs/$name.log" &
    names+=("$name")
    pids+=("$!")
}

alive() { kill -0 "$1" 2>/dev/null; }

# stop_one I: stops the I-th program started and forgets its PID, which
# the system may give to another process once it has been collected.
stop_one() {
    local i=$1 pid=${pids[$1]} signal waited
    [[ -n $pid ]] || return 0
    if alive "$pid"; then
        # ttyrelay's orderly shutdown (close frames to the pages, offline to
        # the broker) runs on SIGINT.
        signal=TERM
        [[ ${names[i]} == ttyrelay* ]] && signal=INT
        kill -s "$signal" "$pid" 2>/dev/null || true
        for ((waited = 0; waited < STOP_LIMIT_S * 10; waited++)); do
            alive "$pid" || break
            sleep 0.1
        done
        if alive "$pid"; then kill -s KILL "$pid" 2>/dev/null || true; fi
    fi
    wait "$pid" 2>/dev/null || true
    pids[i]=""
}

stop_all() {
    local i
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do stop_one "$i"; done
}

running_names() {
    local i list=()
    for i in "${!pids[@]}"; do [[ -z ${pids[i]} ]] || list+=("${names[i]}"); done
    printf '%s' "${list[*]}"
}

# Every way out comes here: an error, the end of the programs, Ctrl-C, the
# end of the terminal (SIGHUP), SIGTERM. With the terminal gone, what is
# printed fails: the clean-up goes on regardless, and a second signal (Ctrl-C
# pressed again, the terminal closing after it) does not cut it short.
on_exit() {
    local status=$?
    trap - EXIT
    trap '' INT TERM HUP PIPE
    set +e
    local still
    [[ -z $ticker ]] || kill "$ticker" 2>/dev/null
    still=$(running_names)
    if [[ -n $still ]]; then
        say "stopping $still" 2>/dev/null
        stop_all
    fi
    [[ -z $run_dir ]] || rm -rf "$run_dir"
    exit "$status"
}

# wait_until PID CHECK [ARG...]: waits until `CHECK ARG...` succeeds; false
# when the program ends first or time runs out.
wait_until() {
    local pid=$1 check=$2 tries
    shift 2
    for ((tries = 0; tries < START_LIMIT_S * 10; tries++)); do
        "$check" "$@" && return 0
        alive "$pid" || return 1
        sleep 0.1
    done
    return 1
}

# listens PID PORT: whether process PID itself listens on TCP port PORT.
# Something answering there may be another's: a server left over from an
# earlier run, for one.
listens() {
    ss -Htlnp "sport = :$2" 2>/dev/null | grep -q "pid=$1,"
}

# port_holders PORT: who listens on TCP port PORT, as "NAME (pid N)", one
# after another; empty when nobody does. A process of another user shows
# without its name unless this runs as root.
port_holders() {
    local port=$1 listeners holders
    listeners=$(ss -Htlnp "sport = :$port" 2>/dev/null) || true
    [[ -n $listeners ]] || return 0
    holders=$(grep -o '("[^"]*",pid=[0-9]*' <<<"$listeners" |
        sed 's/^("\(.*\)",pid=\([0-9]*\)$/\1 (pid \2)/' | sort -u | paste -s -d ',' - | sed 's/,/, /g') || true
    local unseen="a process of another user (sudo ss -ltnp 'sport = :$port' names it)"
    printf '%s\n' "${holders:-$unseen}"
}

# ---------------------------------------------------------------- sign-in

auth_hash=""
users_file=""

# Asks for the password of --auth once, from the terminal and without echo,
# and keeps only its hash: the password goes to openssl on its standard
# input, never on a command line or into the environment.
ask_password() {
    local password=""
    if ! { exec 3</dev/tty; } 2>/dev/null; then
        fail "--auth asks for a password: run the demo from a terminal"
    fi
    IFS= read -r -s -u 3 -p "demo: password for $auth_user (not shown): " password || true
    exec 3<&-
    echo >&2
    [[ -n $password ]] || fail "no password given"
    auth_hash=$(printf '%s\n' "$password" | openssl passwd -6 -stdin) || fail "openssl could not hash the password"
    password=""
}

# The password file, mode 0600 in the demo's own folder: both programs run
# as this user, and nobody else may read it.
write_password_file() {
    ensure_run_dir
    users_file="$run_dir/users"
    (umask 077 && printf '%s:%s\n' "$auth_user" "$auth_hash" >"$users_file")
}

# ---------------------------------------------------------------- certificate

cert_file=""
key_file=""

# A self-signed certificate for this machine's names, valid for a day, in the
# demo's own folder: the key is made there with mode 0600 and never leaves
# it. With --foreign the machine's addresses are named too, so that a page
# opened from another machine matches the certificate (once trusted).
make_certificate() {
    ensure_run_dir
    cert_file="$run_dir/localhost.pem"
    key_file="$run_dir/localhost.key"
    local alt_names="DNS:localhost,IP:127.0.0.1,IP:::1" address
    if [[ $hosts == foreign ]]; then
        for address in $(hostname -I 2>/dev/null); do alt_names+=",IP:$address"; done
    fi
    (umask 077 && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
        -subj "/CN=localhost" -addext "subjectAltName=$alt_names" -keyout "$key_file" -out "$cert_file") \
        >"$logs/openssl.log" 2>&1 || fail "openssl could not make the certificate:" "$(cat "$logs/openssl.log")"
    chmod 0644 "$cert_file"
}

# The certificate's SHA-256 fingerprint, as browsers show it.
certificate_fingerprint() {
    openssl x509 -in "$cert_file" -noout -fingerprint -sha256 | sed 's/^[^=]*=//'
}

# ---------------------------------------------------------------- paneld

# The status line paneld answers to a HEAD request, over TLS when it serves
# it (trusting only the demo's own certificate).
paneld_status_line() {
    if $tls; then
        printf 'HEAD /index.html HTTP/1.0\r\n\r\n' | timeout 3 openssl s_client -quiet -connect "127.0.0.1:$web_port" \
            -servername localhost -CAfile "$cert_file" -verify_return_error 2>/dev/null | head -n 1 || true
        # (s_client reports the server's close without close_notify as an
        # error; only the status line tells.)
        return
    fi
    # A subshell, so that the connection is closed whatever happens.
    (
        exec 3<>"/dev/tcp/127.0.0.1/$web_port" || exit 1
        printf 'HEAD /index.html HTTP/1.0\r\n\r\n' >&3
        IFS= read -r -t 2 status_line <&3 || exit 1
        printf '%s\n' "$status_line"
    ) 2>/dev/null
}

paneld_answers() {
    local status_line
    listens "$1" "$web_port" || return 1
    status_line=$(paneld_status_line) || return 1
    # With --auth a request without credentials is asked to sign in.
    [[ $status_line == HTTP/1.?" 200"* || (-n $users_file && $status_line == HTTP/1.?" 401"*) ]]
}

# Whether this user may bind ports below 1024 with this binary.
may_bind_web_port() {
    (($(id -u) == 0)) && return 0
    local first
    first=$(cat /proc/sys/net/ipv4/ip_unprivileged_port_start 2>/dev/null || echo 1024)
    ((first <= web_port)) && return 0
    command -v getcap >/dev/null 2>&1 && getcap "$paneld" 2>/dev/null | grep -q cap_net_bind_service
}

explain_web_port() {
    local holders
    holders=$(port_holders "$web_port")
    if [[ -n $holders ]]; then
        fail "port $web_port is taken by $holders" \
            "Stop it first (kill PID, or for a service: sudo systemctl stop apache2 nginx lighttpd), then try again."
    fi
    if ! may_bind_web_port; then
        fail "paneld serves the page on port $web_port, which only root may open here. Either" \
            "  run the demo as root:   sudo $0${*:+ $*}" \
            "  or allow the binary:    sudo setcap cap_net_bind_service=+ep $paneld" \
            "                          (setcap comes with the package libcap2-bin)"
    fi
    fail "paneld could not open port $web_port; its console:" "$(cat "$logs/paneld.log")"
}

start_paneld() {
    local options=()
    [[ -z $users_file ]] || options+=(--auth "$users_file")
    if $tls; then options+=(--port "$web_port" --cert "$cert_file" --key "$key_file"); fi
    start paneld /dev/null "$logs/paneld.log" "$paneld" "$root/panel" "${options[@]}"
    wait_until "${pids[-1]}" paneld_answers "${pids[-1]}" && return 0
    grep -q "Couldn't bind" "$logs/paneld.log" 2>/dev/null && explain_web_port "$@"
    fail "paneld did not answer on port $web_port within ${START_LIMIT_S}s; its console:" \
        "$(cat "$logs/paneld.log")"
}

# ---------------------------------------------------------------- device and relay

device_ready() { [[ -e $device ]]; }
relay_name=ttyrelay   # the relay that start_relay waits for
# relay_ready PID PORT
relay_ready() { grep -q "Server Ready" "$logs/$relay_name.log" && listens "$1" "$2"; }

# The demo's own temporary folder, removed when it ends.
ensure_run_dir() {
    [[ -n $run_dir ]] || run_dir=$(mktemp -d "${TMPDIR:-/tmp}/board-demo.XXXXXX")
}

# start_simulator [NAME DEVICE]: the sensor on DEVICE (default: the single
# board's), which becomes $device.
start_simulator() {
    local name=${1:-socat}
    ensure_run_dir
    simulated=true
    device=${2:-"$run_dir/ttySIM0"}
    # socat runs the sensor with its standard input and output joined to the
    # master side of a new pseudo-terminal, whose other side is the device
    # that ttyrelay opens: readings go out, commands from the page come in.
    # The sensor is told how the relay cuts packets, so that its answers
    # and its advice on the pace fit them.
    # socat splits its addresses at spaces, commas and colons, so the sensor
    # is named relative to its folder; the sensor's console joins socat's.
    local packets=pause
    if $lines; then packets=lines; fi
    if $console; then
        # The console makes its pseudo-terminal itself, to see when the relay opens it.
        start "$name" /dev/null "$logs/$name.log" python3 "$root/scripts/console-sim.py" "$device"
    else
        start "$name" /dev/null "$logs/$name.log" env -C "$root/scripts" \
            socat "PTY,link=$device,raw,echo=0" "EXEC:./device-sim.sh $interval $gap $packets"
    fi
    wait_until "${pids[-1]}" device_ready ||
        fail "socat did not create the simulated device; its console:" "$(cat "$logs/$name.log")"
}

# start_relay [NAME PORT OPTION...]: the relay of $device on PORT (default
# --port's), with the options of the command line and the OPTIONs.
start_relay() {
    relay_name=${1:-ttyrelay}
    local relay_port=${2:-$port}
    shift $(($# < 2 ? $# : 2))
    local options=(--frame "$frame" --flow "$flow" --gap "$gap")
    if $lines; then options+=(--lines); fi
    if $binary; then options+=(--binary); fi
    if $rs485; then options+=(--rs485); fi
    if $write; then options+=(-w); fi
    [[ -z $writers ]] || options+=(--writers "$writers")
    [[ -z $history ]] || options+=(-r "$history")
    [[ -z $users_file ]] || options+=(--auth "$users_file")
    if $tls; then options+=(--cert "$cert_file" --key "$key_file"); fi
    start "$relay_name" /dev/null "$logs/$relay_name.log" "$ttyrelay" -s "$relay_port" -t "$device" -b "$baud" \
        -h "$hosts" "${options[@]}" "$@"
    wait_until "${pids[-1]}" relay_ready "${pids[-1]}" "$relay_port" && return 0
    local holders
    holders=$(port_holders "$relay_port")
    if [[ -n $holders ]]; then
        fail "the relay port $relay_port is taken by $holders" \
            "Stop it first (kill PID), or choose another port with --port N."
    fi
    fail "$relay_name did not start; its console:" "$(cat "$logs/$relay_name.log")"
}

# ---------------------------------------------------------------- fleet

broker_config=""

# The demo's broker, configured in its own folder: plain MQTT for the relays
# on loopback, a WebSocket listener for the fleet page, anonymous clients
# welcome, nothing kept on disk. Debian 12's mosquitto (2.0.11) binds a
# WebSocket listener to the network interface named, not to an address:
# `lo` keeps it on this machine (an address there would serve every network).
write_broker_config() {
    ensure_run_dir
    broker_config="$run_dir/mosquitto.conf"
    cat >"$broker_config" <<EOF
# The demo's broker: the boards publish on $BROKER_PORT, pages watch on $BROKER_WS_PORT.
allow_anonymous true
persistence false
log_dest stderr
listener $BROKER_PORT 127.0.0.1
listener $BROKER_WS_PORT lo
protocol websockets
EOF
}

broker_ready() { grep -q "mosquitto version .* running" "$logs/mosquitto.log"; }

start_broker() {
    local broker_port holders
    for broker_port in "$BROKER_PORT" "$BROKER_WS_PORT"; do
        holders=$(port_holders "$broker_port")
        [[ -z $holders ]] ||
            fail "the broker's ports $BROKER_PORT and $BROKER_WS_PORT must be free; $broker_port is taken by $holders" \
                "Another broker runs here (Debian's mosquitto service starts one on $BROKER_PORT when installed):" \
                "stop it for the demo (sudo systemctl stop mosquitto, or kill PID), then try again."
    done
    write_broker_config
    start mosquitto /dev/null "$logs/mosquitto.log" mosquitto -c "$broker_config"
    wait_until "${pids[-1]}" broker_ready ||
        fail "mosquitto did not start; its console:" "$(cat "$logs/mosquitto.log")"
}

start_fleet() {
    start_broker
    local k
    for ((k = 1; k <= fleet; k++)); do
        start_simulator "socat-$k" "$run_dir/ttySIM$k"
        start_relay "ttyrelay-$k" $((port + k - 1)) \
            --mqtt "mqtt://127.0.0.1:$BROKER_PORT" --mqtt-topic "board/sim-$k"
    done
}

print_fleet_addresses() {
    local k relay_port query
    echo
    say "a site of $fleet simulated boards is running:"
    echo "      open  http://localhost/fleet.html  in a browser on this machine"
    echo "      broker: mosquitto, MQTT on 127.0.0.1:$BROKER_PORT, WebSocket on port $BROKER_WS_PORT of this machine only"
    echo "      (the page connects to ws://localhost:$BROKER_WS_PORT/; watch it too: mosquitto_sub -v -t 'board/#')"
    for ((k = 1; k <= fleet; k++)); do
        relay_port=$((port + k - 1)) query=""
        ((relay_port == 8082)) || query="?port=$relay_port"
        echo "      board/sim-$k: relay port $relay_port, its own panel http://localhost/$query"
    done
    if $write; then
        echo "      the relays take lines for their devices from their pages and from board/sim-K/tx:"
        echo "        echo 'units F' | mosquitto_pub -t board/sim-1/tx -s"
    fi
    echo "      logs:   ${logs#"$root"/}/"
    say "press Ctrl-C to stop"
}

print_addresses() {
    local query="" address scheme=http
    ((port == 8082)) || query="?port=$port"
    if $tls; then scheme=https; fi
    echo
    say "the board panel is running:"
    echo "      open  $scheme://localhost/$query  in a browser on this machine"
    if [[ $hosts == foreign ]]; then
        echo "      (the relay accepts pages opened from any machine)"
        for address in $(hostname -I 2>/dev/null); do
            [[ $address == *:* ]] || echo "        or  $scheme://$address/$query  from another machine"
        done
    else
        echo "      (the relay accepts local pages only; use --foreign to open it from other machines)"
    fi
    if $write && $simulated && ! $console; then
        echo "      the page may send lines to the device: try help, rate 0.5 or units F"
    elif $write; then
        echo "      the page may send lines to the device"
    else
        echo "      the page only watches; use --write to send lines to the device"
    fi
    if [[ $writers == one ]]; then
        echo "      one page types at a time (--writers one): press Take on the page, Release to let another"
    elif [[ $writers == all ]]; then
        echo "      every page types at once (--writers all)"
    fi
    [[ -z $history ]] || echo "      pages that join get the last $history KiB of the stream first"
    if [[ -n $auth_user ]]; then
        echo "      sign in as $auth_user with the password you typed; the relay takes the page's session"
    fi
    if $tls; then
        echo "      page over HTTPS, stream over wss://, with a throw-away certificate that no browser"
        echo "      trusts: accept it once when the browser warns; its SHA-256 fingerprint is"
        echo "        $(certificate_fingerprint)"
        echo "      Firefox asks per port: also open https://localhost:$port/ once and accept it there."
        echo "      certificate: $cert_file (its key beside it, mode 0600)"
    fi
    if $lines; then
        echo "      packets: one per line, or after a pause of $gap ms (a line that never ends)"
    else
        echo "      packets: after a pause of $gap ms, or at 1,024 bytes"
    fi
    if $binary; then echo "      messages: binary, the device's bytes as they are"; fi
    if $console; then
        echo "      device: simulated device console on $device: open the Terminal view and type help"
    elif $simulated; then
        echo "      device: simulated sensor on $device"
    else
        local wiring="$frame, flow control $flow"
        if $rs485; then wiring+=", RS-485"; fi
        echo "      device: $device at $baud baud, $wiring"
    fi
    echo "      logs:   ${logs#"$root"/}/"
    say "press Ctrl-C to stop"
}

ticker=""          # the pause between two looks at the programs
declare -A ended_with=()   # the exit status of a program, by PID, once collected

# watch: returns when a program ends by itself; at once on a signal,
# through its trap. In a fleet a board that ends (its sensor or its relay)
# is stopped whole and the rest go on: its relay's last word, or the
# broker on its behalf, tells the fleet page that it is offline.
watch() {
    local i status ended live
    while :; do
        for i in "${!pids[@]}"; do
            if [[ -z ${pids[i]} ]] || alive "${pids[i]}"; then continue; fi
            status=${ended_with[${pids[i]}]:-}
            [[ -n $status ]] || { wait "${pids[i]}" && status=0 || status=$?; }
            pids[i]=""
            if ((fleet)) && [[ ${names[i]} =~ ^(socat|ttyrelay)-([0-9]+)$ ]]; then
                board_ended "${BASH_REMATCH[2]}" "${names[i]}" "$status"
                continue
            fi
            fail "${names[i]} ended unexpectedly (status $status); its console:" "$(tail -n 20 "$logs/${names[i]}.log")"
        done
        # Sleeps until a program ends, or a second at most: a program whose
        # end bash has already reported is no longer waited for by `wait -n`
        # and is found by the look above.
        live=()
        for i in "${!pids[@]}"; do [[ -z ${pids[i]} ]] || live+=("${pids[i]}"); done
        sleep 1 &
        ticker=$!
        status=0 ended=""
        wait -n -p ended "${live[@]}" "$ticker" || status=$?
        [[ -z $ended || $ended == "$ticker" ]] || ended_with[$ended]=$status
        kill "$ticker" 2>/dev/null || true
        wait "$ticker" 2>/dev/null || true
        ticker=""
    done
}

# board_ended K NAME STATUS: board K's NAME has ended; its other program is
# stopped (the relay on SIGINT, so that it says offline itself).
board_ended() {
    local k=$1 name=$2 status=$3 i
    for i in "${!names[@]}"; do
        [[ ${names[i]} == "socat-$k" || ${names[i]} == "ttyrelay-$k" ]] && stop_one "$i"
    done
    say "board/sim-$k ended ($name, status $status): the fleet page shows it offline, the other boards go on;"
    echo "      its console: ${logs#"$root"/}/$name.log"
    [[ -n $(running_names | grep -Eo 'ttyrelay-[0-9]+' || true) ]] ||
        say "no board is left; Ctrl-C stops the broker and paneld"
}

main() {
    # From here on every way out goes through on_exit: nothing this script
    # starts outlives it, and its temporary folder goes with it.
    trap on_exit EXIT
    trap 'echo || true; exit 130' INT
    trap 'exit 143' TERM
    trap 'exit 129' HUP
    parse_options "$@"
    ensure_tools
    [[ -z $auth_user ]] || ask_password
    build_servers
    [[ -z $auth_user ]] || write_password_file
    if $tls; then make_certificate; fi
    start_paneld "$@"
    if ((fleet)); then
        start_fleet
        print_fleet_addresses
    else
        [[ -n $device ]] || start_simulator
        start_relay
        print_addresses
    fi
    watch
}

main "$@"
