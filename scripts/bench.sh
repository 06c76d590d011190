#!/usr/bin/env bash
# The benchmark: ttyrelay and paneld beside the servers a user would pick
# instead (a Node `ws` broadcast server; busybox httpd and lighttpd), plain and
# over TLS, each run in a network namespace of its own with the load client
# beside it on loopback. Prints the minimum and median of every load and the ratio of
# ours to the best peer, and draws the ratios into a PNG chart.
set -euo pipefail

usage() {
    cat <<'EOF'
Usage: scripts/bench.sh [options]

  --only LOADS      comma-separated loads to run (default: all):
                      upgrade  WebSocket upgrades, 8 at a time
                      fanout   fan-out to 100 clients, and the relay's CPU per MiB
                      fanout-binary  the same with binary messages (ours: --binary),
                                     any byte values; also runs fanout, for the
                                     binary-to-text table
                      line-latency   a sensor's line every 50 ms (200 lines) to 100
                                     clients: p50 and p99 of the time from its write
                                     to its arrival, ours with default packets, with
                                     --gap 5 and with --lines
                      fanout-console       ours only: the fan-out with half the clients
                                           on the console protocol (board-console.1,
                                           binary messages) beside plain ones; also
                                           runs fanout, for the protocol-to-plain table
                      line-latency-console ours only (--lines): the line load with half
                                           the clients on the console protocol, each
                                           half's p50 and p99
                      idle     memory per idle WebSocket client (1,000 clients)
                      file1k   1 KiB file, 8 at a time
                      script   7-byte JSON script, 8 at a time
                      file10m  10 MiB file, one client
                      rss      idle resident memory of the HTTP server
                      upgrade-tls    TLS handshakes and WebSocket upgrades, 8 at a time, and
                                     the relay's CPU per upgrade
                      fanout-tls     fan-out to 100 clients over TLS, and the relay's CPU per MiB
                      file1k-tls     1 KiB file over HTTPS, a new session each, 8 at a time
                      file1k-resume  the same, each connection resuming the session
                                     its client had, and the share that resumed
                      fleet    20 relays (--lines --gap 20, then the relay's own
                               packets), each fed 10 KiB/s of lines
                               for 10 s on a pseudo-terminal of its own, publishing to
                               one mosquitto broker: every line checked at a
                               subscriber, p50 and p99 from the write to its arrival,
                               and the relays' CPU per MiB published beside their CPU
                               per MiB with each relay sending to one WebSocket
                               client instead (goal: at most twice that)
                      publish  one publisher fed 2,000 64-byte lines/s for 10 s,
                               each line a message at QoS 1 to one mosquitto
                               broker, checked in order at a subscriber: our
                               relay (--lines --mqtt), mosquitto_pub -l -q 1 and
                               a Python paho loop reading the same
                               pseudo-terminal; CPU per 1,000 lines
                               (goal: ours at most mosquitto_pub's)
                    a TLS load also runs its plain one, for the TLS-to-plain table;
                    busybox httpd has no TLS and sits the TLS loads out
  --servers NAMES   comma-separated servers (default: all): ours, node, busybox,
                    lighttpd, mosquitto_pub, paho
  --rounds N        runs of every load on every server, interleaved (default 3)
  --seconds N       length of each timed load (default 3)
  --quick           one round of 1-second loads
  -h, --help        show this help

Figures go to standard output and build/bench/results.md; the chart of the
ratios to build/bench/ratios.png.
EOF
}

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/bench"
www="$build/www"
readonly SERVER_RUN_LIMIT_S=600   # one server's run, all its loads, never longer
readonly FILE_10M=$((10 * 1024 * 1024))
readonly SCRIPT_BODY='{"a":1}'
# Publishing to a broker may cost the relay at most this many times what
# sending the same packets to one WebSocket client does.
readonly FLEET_CPU_GOAL=2

rounds=3
seconds=3
only=upgrade,fanout,fanout-binary,line-latency,fanout-console,line-latency-console,idle,file1k,script,file10m,rss,upgrade-tls,fanout-tls,file1k-tls,file1k-resume,fleet,publish
servers=ours,node,busybox,lighttpd,mosquitto_pub,paho

# key | server group | label of the table | label of the chart | unit | which is better
readonly LOADS="upgrade|relay|WebSocket upgrades (open, upgrade, close; 8 at a time)|upgrades|/s|higher
fanout|relay|fan-out: 100 clients each receiving 4 MiB, summed|fan-out|MiB/s|higher
cpu|relay|relay CPU per MiB delivered (fan-out)|CPU per MiB|ms|lower
fanout-binary|relay|fan-out, binary messages: 100 clients each receiving 4 MiB, summed|binary\nfan-out|MiB/s|higher
cpu-binary|relay|relay CPU per MiB delivered (binary fan-out)|binary CPU\nper MiB|ms|lower
line-default-p50|relay|line latency p50: a line every 50 ms to 100 clients, default packets|line p50\ndefault|ms|lower
line-default-p99|relay|line latency p99, default packets (a 0.5 s pause or 1,024 bytes)|line p99\ndefault|ms|lower
line-gap5-p50|relay|line latency p50, \`--gap 5\`|line p50\n--gap 5|ms|lower
line-gap5-p99|relay|line latency p99, \`--gap 5\`|line p99\n--gap 5|ms|lower
line-lines-p50|relay|line latency p50, \`--lines\`|line p50\n--lines|ms|lower
line-lines-p99|relay|line latency p99, \`--lines\`|line p99\n--lines|ms|lower
fanout-console|relay|fan-out, half the clients on the console protocol: 100 clients each receiving 4 MiB, summed|console\nfan-out|MiB/s|higher
cpu-console|relay|relay CPU per MiB delivered (fan-out, half on the console protocol)|console CPU\nper MiB|ms|lower
fanout-console-plain|relay|the same fan-out, its 50 plain clients, summed|console run\nplain half|MiB/s|higher
fanout-console-protocol|relay|the same fan-out, its 50 console-protocol clients, summed|console run\nprotocol half|MiB/s|higher
line-console-plain-p50|relay|line latency p50, \`--lines\`, the 50 plain clients beside 50 on the console protocol|line p50\nplain half|ms|lower
line-console-plain-p99|relay|line latency p99, \`--lines\`, the 50 plain clients of that run|line p99\nplain half|ms|lower
line-console-protocol-p50|relay|line latency p50, \`--lines\`, the 50 console-protocol clients of that run|line p50\nprotocol half|ms|lower
line-console-protocol-p99|relay|line latency p99, \`--lines\`, the 50 console-protocol clients of that run|line p99\nprotocol half|ms|lower
idle|relay|memory per idle client (1,000 clients)|per client|KiB|lower
file1k|http|1 KiB file, HTTP/1.0, 8 at a time|1 KiB file|req/s|higher
script|http|7-byte JSON script, 8 at a time|script|req/s|higher
file10m|http|10 MiB file, one client|10 MiB file|MiB/s|higher
rss|http|idle resident memory of the HTTP server|idle memory|KiB|lower
upgrade-tls|relay|TLS upgrades (handshake, upgrade, close; 8 at a time)|TLS upgrades|/s|higher
cpu-upgrade-tls|relay|relay CPU per TLS upgrade (previous row)|CPU per\nTLS upgrade|µs|lower
fanout-tls|relay|fan-out over TLS: 100 clients each receiving 4 MiB, summed|TLS fan-out|MiB/s|higher
cpu-tls|relay|relay CPU per MiB delivered (fan-out over TLS)|TLS CPU\nper MiB|ms|lower
file1k-tls|http|1 KiB file, HTTPS, a new session each, 8 at a time|HTTPS 1 KiB|req/s|higher
file1k-resume|http|1 KiB file, HTTPS, sessions resumed, 8 at a time|HTTPS resumed|req/s|higher
resumed|http|connections that resumed their session (previous row)|resumed|%|higher
fleet-cpu|relay|fleet: 20 relays at 10 KiB/s publishing to one broker, relay CPU per MiB published|fleet CPU\nper MiB|ms|lower
fleet-ws-cpu|relay|the same relays each sending to one WebSocket client instead, CPU per MiB delivered|fleet WS CPU\nper MiB|ms|lower
fleet-p50|relay|fleet latency p50: a line's write to the pty to its arrival at the subscriber|fleet p50|ms|lower
fleet-p99|relay|fleet latency p99, to the subscriber|fleet p99|ms|lower
fleet-ws-p50|relay|fleet latency p50, to each relay's WebSocket client instead|fleet WS p50|ms|lower
fleet-ws-p99|relay|fleet latency p99, to each relay's WebSocket client instead|fleet WS p99|ms|lower
fleet-kib-cpu|relay|the fleet with the relay's own packets (1,024 bytes each), CPU per MiB published|fleet KiB CPU\nper MiB|ms|lower
fleet-kib-ws-cpu|relay|the same relays each sending to one WebSocket client instead, CPU per MiB delivered|fleet KiB WS\nCPU per MiB|ms|lower
fleet-kib-p99|relay|fleet with 1,024-byte packets, latency p99 to the subscriber|fleet KiB p99|ms|lower
fleet-kib-ws-p99|relay|fleet with 1,024-byte packets, latency p99 to each relay's WebSocket client|fleet KiB WS p99|ms|lower"

# TLS load | its plain load: the pairs of the TLS-to-plain table.
readonly TLS_PAIRS="upgrade-tls|upgrade
fanout-tls|fanout
cpu-tls|cpu
file1k-tls|file1k
file1k-resume|file1k"
# Binary load | its text load: the pairs of the binary-to-text table.
readonly BINARY_PAIRS="fanout-binary|fanout
cpu-binary|cpu"
# Figure with console-protocol clients | the plain figure it stands beside |
# what the two are: the rows of the protocol-to-plain table.
readonly CONSOLE_PAIRS="fanout-console|fanout|fan-out, 100 clients × 4 MiB, MiB/s summed: all plain, or half of them on the protocol
cpu-console|cpu|relay CPU per MiB delivered in that fan-out, ms
fanout-console-protocol|fanout-console-plain|in the half-and-half fan-out, each half's 50 clients, MiB/s summed
line-console-protocol-p50|line-console-plain-p50|line latency p50 (\`--lines\`), each half of 100 clients in one run, ms
line-console-protocol-p99|line-console-plain-p99|line latency p99 (\`--lines\`), the same run, ms"

say() { printf 'bench: %s\n' "$*" >&2; }
fail() {
    printf 'bench: %s\n' "$*" >&2
    exit 1
}

parse_options() {
    while (($#)); do
        case $1 in
            --only) (($# > 1)) || fail "--only needs loads"; only=$2; shift ;;
            --servers) (($# > 1)) || fail "--servers needs names"; servers=$2; shift ;;
            --rounds) (($# > 1)) || fail "--rounds needs a number"; rounds=$2; shift ;;
            --seconds) (($# > 1)) || fail "--seconds needs a number"; seconds=$2; shift ;;
            --quick) rounds=1 seconds=1 ;;
            -h | --help) usage; exit 0 ;;
            *) usage >&2; fail "unknown option: $1" ;;
        esac
        shift
    done
    [[ $rounds =~ ^[1-9]$ ]] || fail "--rounds must be 1 to 9"
    [[ $seconds =~ ^[1-9]$|^[1-2][0-9]$|^30$ ]] || fail "--seconds must be 1 to 30"
    local l s
    for l in ${only//,/ }; do
        [[ $l =~ ^(upgrade|fanout|cpu|fanout-binary|cpu-binary|line-latency|fanout-console|line-latency-console|idle|file1k|script|file10m|rss|upgrade-tls|fanout-tls|cpu-tls|file1k-tls|file1k-resume|fleet|publish)$ ]] ||
            fail "unknown load: $l"
    done
    for s in ${servers//,/ }; do
        [[ $s =~ ^(ours|node|busybox|lighttpd|mosquitto_pub|paho)$ ]] || fail "unknown server: $s"
    done
    # The CPU per MiB is taken during the fan-out; a TLS or binary load is
    # shown beside its plain or text one.
    [[ ,$only, == *,cpu-tls,* ]] && only+=,fanout-tls
    [[ ,$only, == *,cpu-binary,* ]] && only+=,fanout-binary
    local pair
    while IFS='|' read -r l pair; do
        [[ ,$only, == *,$l,* ]] && only+=",$pair"
    done <<<"$TLS_PAIRS
$BINARY_PAIRS
fanout-console|fanout"
    [[ ,$only, == *,cpu,* ]] && only+=,fanout
    return 0
}

selected() { [[ ,$2, == *,$1,* ]]; }

# ---------------------------------------------------------------- set-up

install_missing() {
    local missing=() p sudo_cmd=() l peers=0
    local wanted=(openssl libssl-dev libpaho-mqtt-dev socat iproute2 cmake g++ make)
    # The fleet and the publishers have peers of their own: the others and
    # their chart are for the other loads.
    for l in ${only//,/ }; do [[ $l == fleet || $l == publish ]] || peers=1; done
    # Our own servers alone need none of the peers.
    [[ ,$servers, =~ ,(node|busybox|lighttpd), ]] || peers=0
    ((peers)) && wanted+=(busybox lighttpd lighttpd-mod-openssl)
    selected fleet "$only" && wanted+=(mosquitto)
    selected publish "$only" && wanted+=(mosquitto mosquitto-clients python3-paho-mqtt)
    for p in "${wanted[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    if ((peers)); then
        command -v gnuplot >/dev/null 2>&1 || missing+=(gnuplot-nox)
        command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)
    fi
    if ((${#missing[@]})); then
        say "installing ${missing[*]}"
        [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
        "${sudo_cmd[@]}" apt-get update -qq
        "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
    fi
    if ((peers)) && [ ! -d "$root/bench/node/node_modules/ws" ]; then
        say "installing the Node peer's ws package"
        (cd "$root/bench/node" && npm ci --no-audit --no-fund --loglevel=error)
    fi
}

build_programs() {
    mkdir -p "$build"
    local log="$build/build.log"
    say "building ttyrelay, paneld and the load client in ${build#"$root"/}"
    {
        cmake -S "$root" -B "$build" -DBUILD_TESTING=OFF -DBOARD_BENCH=ON &&
            cmake --build "$build" --target ttyrelay paneld loadclient -j "$(nproc)"
    } >"$log" 2>&1 || { tail -n 30 "$log" >&2; fail "building failed (whole log: $log)"; }
}

# The served files and scripts. Every server runs the same /bin/sh script; the
# peers' CGI wants a header before the body, paneld adds its own.
make_www() {
    rm -rf "$www"
    mkdir -p "$www/htdocs/cgi-bin" "$www/cgi"
    head -c 768 /dev/urandom | base64 -w 64 | head -c 1024 >"$www/htdocs/1k.html"
    head -c "$FILE_10M" /dev/urandom >"$www/htdocs/10m.html"
    printf '%s' "$SCRIPT_BODY" >"$www/script.expected"
    printf '#!/bin/sh\nprintf %s\n' "'$SCRIPT_BODY'" >"$www/cgi/j.sh"
    printf '#!/bin/sh\nprintf %s\n' "'Content-Type: application/json\\r\\n\\r\\n$SCRIPT_BODY'" \
        >"$www/htdocs/cgi-bin/j.sh"
    chmod 755 "$www/cgi/j.sh" "$www/htdocs/cgi-bin/j.sh"
    : >"$www/busybox-httpd.conf"
    cat >"$www/lighttpd.conf" <<EOF
server.document-root = "$www/htdocs"
server.bind = "127.0.0.1"
server.port = 80
server.modules = ("mod_cgi")
\$HTTP["url"] =~ "^/cgi-bin/" { cgi.assign = (".sh" => "") }
EOF
}

# The TLS servers' certificate: a throw-away self-signed ECDSA P-256 one for
# localhost, made anew each run; the load client trusts it and nothing else.
make_certificate() {
    local dir="$build/tls"
    rm -rf "$dir"
    mkdir -p "$dir"
    (umask 077 && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 7 \
        -subj /CN=localhost -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
        -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>"$dir/openssl.log") ||
        fail "making the certificate failed: $(cat "$dir/openssl.log")"
    chmod 644 "$dir/cert.pem"
    cat >"$www/lighttpd-https.conf" <<EOF
server.document-root = "$www/htdocs"
server.bind = "127.0.0.1"
server.port = 443
server.modules = ("mod_openssl")
ssl.engine = "enable"
ssl.pemfile = "$dir/cert.pem"
ssl.privkey = "$dir/key.pem"
EOF
}

# ---------------------------------------------------------------- runs

# Network namespaces need root; a user namespace gives a normal user a root
# of its own inside, enough for loopback and port 80.
namespace_cmd() {
    if [ "$(id -u)" -eq 0 ]; then echo "unshare -n"; else echo "unshare -r -n"; fi
}

# run_server ROUND NAME INNER LOADS...: one server's run in a fresh namespace;
# its figures are appended to the results as ROUND|LOAD|NAME|VALUE.
run_server() {
    local round=$1 name=$2 inner=$3 out
    shift 3
    say "round $round: $name ($inner): $*"
    # shellcheck disable=SC2046
    out=$(timeout "$SERVER_RUN_LIMIT_S" $(namespace_cmd) "$root/bench/one-server.sh" \
        "$build" "$www" "$seconds" "$inner" "$@") || fail "the run of $name failed"
    awk -v r="$round" -v n="$name" '$1 == "RESULT" { print r "|" $2 "|" n "|" $3 }' <<<"$out" >>"$results"
}

# loads_of LOAD...: those of LOADS that were asked for, comma-separated.
loads_of() {
    local l picked=()
    for l in "$@"; do selected "$l" "$only" && picked+=("$l"); done
    (IFS=,; echo "${picked[*]}")
}

# run_group ROUND RUN...: each RUN is "SERVER INNER LOADS" (LOADS
# comma-separated), run when SERVER was asked for and LOADS is not empty, in
# an order turned by one each round, so that no server always runs first on
# a machine that is warming up or cooling down.
run_group() {
    local round=$1 runs=() s inner loads list i
    shift
    for i in "$@"; do
        read -r s inner loads <<<"$i"
        [[ -n $loads ]] && selected "$s" "$servers" && runs+=("$i")
    done
    for ((i = 0; i < ${#runs[@]}; i++)); do
        read -r s inner loads <<<"${runs[(i + round) % ${#runs[@]}]}"
        IFS=, read -r -a list <<<"$loads"
        run_server "$round" "$s" "$inner" "${list[@]}"
    done
}

# Our relay runs once per way of cutting packets and once with binary
# messages; the line load of its default run shares that run. The fleet
# runs once with the broker and once with WebSocket clients.
run_rounds() {
    local relay ours_relay lines ours_lines binary http relay_tls https fleet publish round
    relay=$(loads_of idle upgrade fanout line-latency)
    ours_relay=$(loads_of idle upgrade fanout line-latency fanout-console)
    lines=$(loads_of line-latency)
    ours_lines=$(loads_of line-latency line-latency-console)
    binary=$(loads_of fanout-binary)
    http=$(loads_of rss file1k script file10m)
    relay_tls=$(loads_of upgrade-tls fanout-tls)
    https=$(loads_of file1k-tls file1k-resume)
    fleet=$(loads_of fleet)
    publish=$(loads_of publish)
    : >"$results"
    for ((round = 1; round <= rounds; round++)); do
        run_group "$round" "ours ours-relay $ours_relay" "node node $relay" "ours ours-relay-gap5 $lines" \
            "ours ours-relay-lines $ours_lines" "ours ours-relay-binary $binary" "node node-binary $binary"
        run_group "$round" "ours ours-http $http" "busybox busybox $http" "lighttpd lighttpd $http"
        run_group "$round" "ours ours-relay-tls $relay_tls" "node node-tls $relay_tls"
        run_group "$round" "ours ours-https $https" "lighttpd lighttpd-https $https"
        run_group "$round" "ours ours-fleet $fleet" "ours ours-fleet-ws $fleet" \
            "ours ours-fleet-kib $fleet" "ours ours-fleet-kib-ws $fleet"
        run_group "$round" "ours ours-publish $publish" "mosquitto_pub mosquitto-pub $publish" \
            "paho paho-python $publish"
    done
}

# ---------------------------------------------------------------- figures

# Prints the table and writes the chart's data: per load the minimum and
# median of every server, the best peer by median, and how many times better
# ours is than it (above 1: ours is ahead, whichever way the unit points).
summarise() {
    awk -F'|' -v chart_data="$build/ratios.dat" '
        FNR == NR { order[++loads] = $1; label[$1] = $3; short[$1] = $4; unit[$1] = $5; better[$1] = $6; next }
        { values[$2 "|" $3] = values[$2 "|" $3] " " $4; seen[$2] = 1 }
        function sorted(list, a,   n, i, j, t) {
            n = split(list, a, " ")
            for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] + 0 > a[j] + 0; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
            return n
        }
        function median(a, n) { return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2 }
        function figure(x) { return x >= 100 ? sprintf("%.0f", x) : x >= 10 ? sprintf("%.1f", x) : sprintf("%.2f", x) }
        END {
            split("ours node busybox lighttpd", names, " ")
            print "| load | unit | ours | node `ws` | busybox httpd | lighttpd | ours vs best peer |"
            print "|---|---|---|---|---|---|---|"
            bar = 0
            for (i = 1; i <= loads; i++) {
                k = order[i]
                if (!(k in seen)) continue
                line = "| " label[k] " | " unit[k] " |"
                best = ""; ours = ""
                for (j = 1; j <= 4; j++) {
                    s = names[j]
                    if (!((k "|" s) in values)) { line = line " — |"; continue }
                    n = sorted(values[k "|" s], a)
                    m = median(a, n)
                    line = line " " figure(a[1]) " / **" figure(m) "** |"
                    if (s == "ours") { ours = m; continue }
                    if (best == "" || (better[k] == "higher" ? m > best : m < best)) { best = m; best_name = s }
                }
                if (ours == "" || best == "" || ours == 0 || best == 0) { print line " — |"; continue }
                ratio = better[k] == "higher" ? ours / best : best / ours
                # Two significant digits where two decimals would show 0.00.
                print line " " sprintf(ratio < 0.1 ? "%.2g" : "%.2f", ratio) "× (" best_name ") |"
                if (unit[k] != "%") printf "%d \"%s\\nvs %s\" %.3f\n", bar++, short[k], best_name, ratio > chart_data
            }
            print ""
            print "Each cell: minimum / **median** of the rounds. For memory and CPU the lower figure is better;"
            print "the last column is always how many times better ours is (above 1: ours ahead)."
        }' <(echo "$LOADS") "$results"
}

# The awk functions of the summaries below: the median of a list of figures,
# and a figure shown to about three significant digits.
readonly AWK_FIGURES='
    function median_of(list,   a, n, i, j, t) {
        n = split(list, a, " ")
        for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] + 0 > a[j] + 0; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
        return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    function figure(x) { return x >= 100 ? sprintf("%.0f", x) : x >= 10 ? sprintf("%.1f", x) : sprintf("%.2f", x) }'

# summarise_ratios VARIANT BASE PAIRS SERVERS: each VARIANT figure (TLS,
# binary) beside the same server's BASE one (plain, text): the variant's
# median divided by the base's median (for CPU per MiB above 1 means the
# variant costs more).
summarise_ratios() {
    awk -F'|' -v variant="$1" -v base="$2" -v servers="$4" "$AWK_FIGURES"'
        FNR == 1 { file++ }
        file == 1 { label[$1] = $4; gsub(/\\n/, " ", label[$1]); next }
        file == 2 { variants[++n_pairs] = $1; bases[n_pairs] = $2; next }
        { values[$2 "|" $3] = values[$2 "|" $3] " " $4 }
        END {
            n_names = split(servers, names, " ")
            shown["ours"] = "ours"; shown["node"] = "node `ws`"; shown["lighttpd"] = "lighttpd"
            rows = ""
            for (i = 1; i <= n_pairs; i++) {
                line = "| " label[variants[i]] " ÷ " label[bases[i]] " |"
                any = 0
                for (j = 1; j <= n_names; j++) {
                    v = variants[i] "|" names[j]; b = bases[i] "|" names[j]
                    if (!(v in values) || !(b in values) || median_of(values[b]) == 0) { line = line " — |"; continue }
                    line = line " " sprintf("%.2f", median_of(values[v]) / median_of(values[b])) " |"
                    any = 1
                }
                if (any) rows = rows line "\n"
            }
            if (rows == "") exit
            header = "| " variant " ÷ " base " (medians) |"; rule = "|---|"
            for (j = 1; j <= n_names; j++) { header = header " " shown[names[j]] " |"; rule = rule "---|" }
            print ""
            print header
            print rule
            printf "%s", rows
            print ""
            print "Each cell: the server'"'"'s " variant " median divided by its own " base " median."
        }' - <(echo "$3") "$results" <<<"$LOADS"
}

# The figures with console-protocol clients beside the plain ones they
# stand beside (CONSOLE_PAIRS): medians with their ranges, and whether the
# protocol's median is worse than the plain one by no more than the plain
# figure's spread (its range over the rounds).
summarise_console() {
    awk -F'|' "$AWK_FIGURES"'
        FNR == 1 { file++ }
        file == 1 { better[$1] = $6; next }
        file == 2 { variants[++n_pairs] = $1; bases[n_pairs] = $2; label[n_pairs] = $3; next }
        { values[$2 "|" $3] = values[$2 "|" $3] " " $4 }
        function low(list,   a, n, i, x) { n = split(list, a, " "); x = a[1]; for (i = 2; i <= n; i++) if (a[i] + 0 < x + 0) x = a[i]; return x }
        function high(list,   a, n, i, x) { n = split(list, a, " "); x = a[1]; for (i = 2; i <= n; i++) if (a[i] + 0 > x + 0) x = a[i]; return x }
        function cell(list) { return "**" figure(median_of(list)) "** (" figure(low(list)) "–" figure(high(list)) ")" }
        END {
            rows = ""
            for (i = 1; i <= n_pairs; i++) {
                v = variants[i] "|ours"; b = bases[i] "|ours"
                if (!(v in values) || !(b in values) || median_of(values[b]) == 0) continue
                mv = median_of(values[v]); mb = median_of(values[b])
                worse = better[variants[i]] == "higher" ? mb - mv : mv - mb
                spread = high(values[b]) - low(values[b])
                rows = rows "| " label[i] " | " cell(values[b]) " | " cell(values[v]) " | "
                rows = rows sprintf("%.2f", mv / mb) " | " (worse <= spread ? "yes" : "**no**") " (" figure(worse > 0 ? worse : 0) " vs " figure(spread) ") |\n"
            }
            if (rows == "") exit
            print ""
            print "| ours, plain clients vs console-protocol clients | plain | protocol | protocol ÷ plain | worse by at most the plain spread |"
            print "|---|---|---|---|---|"
            printf "%s", rows
            print ""
            print "Each median over the rounds, the range its minimum–maximum; the last column compares how much worse the protocol'"'"'s median is with the plain figure'"'"'s range."
        }' - <(echo "$CONSOLE_PAIRS") "$results" <<<"$LOADS"
}

# The line latency against its goal: with --gap 5 or --lines, p99 within the
# gap in force plus 2 ms, and no worse than node ws. The default packets are
# shown as they are.
summarise_lines() {
    awk -F'|' "$AWK_FIGURES"'
        { values[$2 "|" $3] = values[$2 "|" $3] " " $4 }
        END {
            split("default gap5 lines", ways, " ")
            shown["default"] = "default (a 0.5 s pause or 1,024 bytes)"; gap["default"] = 500
            shown["gap5"] = "`--gap 5`"; gap["gap5"] = 5
            shown["lines"] = "`--lines` (a line feed, or the 0.5 s pause)"; gap["lines"] = 500
            node = ("line-default-p99|node" in values) ? median_of(values["line-default-p99|node"]) : ""
            rows = ""
            for (i = 1; i <= 3; i++) {
                k = "line-" ways[i] "-p99|ours"
                if (!(k in values)) continue
                p99 = median_of(values[k]); bound = gap[ways[i]] + 2
                line = "| " shown[ways[i]] " | " figure(p99) " | " (p99 <= bound ? "yes" : "no") " (" bound " ms) |"
                line = line " " (node == "" ? "—" : (p99 <= node ? "yes" : "no") " (" figure(node) " ms)") " |"
                if (ways[i] == "default") line = line " shown as it is |"
                else line = line " " ((p99 <= bound && (node == "" || p99 <= node)) ? "met" : "**missed**") " |"
                rows = rows line "\n"
            }
            if (rows == "") exit
            print ""
            print "| line latency, ours (packets) | p99 median, ms | within the gap + 2 ms | no worse than node `ws` p99 | goal |"
            print "|---|---|---|---|---|"
            printf "%s", rows
            print ""
            print "Goal: with `--gap 5` or `--lines`, p99 within the gap in force plus 2 ms and no worse than node `ws`."
        }' "$results"
}

# The fleet's relays against their goal: CPU per MiB published to the
# broker at most FLEET_CPU_GOAL times their CPU per MiB to one WebSocket
# client each.
summarise_fleet() {
    awk -F'|' -v goal="$FLEET_CPU_GOAL" "$AWK_FIGURES"'
        { values[$2 "|" $3] = values[$2 "|" $3] " " $4 }
        function row(key, packets,   published, ws, line) {
            if (!((key "-cpu|ours") in values) || !((key "-ws-cpu|ours") in values)) return ""
            published = median_of(values[key "-cpu|ours"]); ws = median_of(values[key "-ws-cpu|ours"])
            line = "| 20 relays, 10 KiB/s each, " packets " | " figure(published) " | " figure(ws) " |"
            # No CPU tick counted during the WebSocket run: no ratio to judge.
            if (ws == 0) return line " — | not measured |\n"
            return line " " sprintf("%.2f", published / ws) "× | " (published / ws <= goal ? "met" : "**missed**") " |\n"
        }
        END {
            rows = row("fleet", "lines of 64 bytes (`--lines --gap 20`)") row("fleet-kib", "packets of 1,024 bytes (the relay'"'"'s own rule)")
            if (rows == "") exit
            print ""
            print "| fleet (medians) | relay CPU per MiB published, ms | per MiB to one WebSocket client, ms | published ÷ WebSocket | goal |"
            print "|---|---|---|---|---|"
            printf "%s", rows
            print ""
            print "Goal: CPU per MiB published at most " goal " × the CPU per MiB with each relay sending to one WebSocket client instead."
        }' "$results"
}

# The publishers side by side: CPU per 1,000 lines and the time from a
# line's write to its arrival at the subscriber; ours against mosquitto_pub.
summarise_publish() {
    awk -F'|' "$AWK_FIGURES"'
        { values[$2 "|" $3] = values[$2 "|" $3] " " $4 }
        function spread(list,   a, n, i, lo, hi) {
            n = split(list, a, " "); lo = a[1]; hi = a[1]
            for (i = 2; i <= n; i++) { if (a[i] + 0 < lo + 0) lo = a[i]; if (a[i] + 0 > hi + 0) hi = a[i] }
            return figure(lo) "–" figure(hi)
        }
        function cell(key) { return (key in values) ? "**" figure(median_of(values[key])) "** (" spread(values[key]) ")" : "—" }
        END {
            if (!("publish-cpu|ours" in values) && !("publish-cpu|mosquitto_pub" in values) && !("publish-cpu|paho" in values)) exit
            print ""
            print "| publishing 2,000 64-byte lines/s at QoS 1 (median (range)) | ours `--lines --mqtt` | `mosquitto_pub -l -q 1` | Python paho loop | ours ÷ mosquitto_pub | goal |"
            print "|---|---|---|---|---|---|"
            split("cpu p50 p99", keys, " ")
            label["cpu"] = "CPU per 1,000 lines, ms"; label["p50"] = "line write to arrival p50, ms"; label["p99"] = "line write to arrival p99, ms"
            for (i = 1; i <= 3; i++) {
                k = "publish-" keys[i]
                line = "| " label[keys[i]] " | " cell(k "|ours") " | " cell(k "|mosquitto_pub") " | " cell(k "|paho") " |"
                if (!((k "|ours") in values) || !((k "|mosquitto_pub") in values) || median_of(values[k "|mosquitto_pub"]) == 0) { print line " — | — |"; continue }
                ratio = median_of(values[k "|ours"]) / median_of(values[k "|mosquitto_pub"])
                goal = keys[i] == "cpu" ? (ratio <= 1 ? "met" : "**missed**") : "shown as it is"
                print line " " sprintf("%.2f", ratio) "× | " goal " |"
            }
            print ""
            print "Goal: the relay'"'"'s CPU per published line at most mosquitto_pub'"'"'s (ours ÷ mosquitto_pub ≤ 1)."
        }' "$results"
}

draw_chart() {
    local data="$build/ratios.dat" png="$build/ratios.png" width
    [ -s "$data" ] || return 0
    # Room for every bar's two-line label.
    width=$(($(wc -l <"$data") * 115 + 150))
    ((width >= 1200)) || width=1200
    gnuplot <<EOF
set terminal pngcairo size $width,560 font "sans,11"
set output "$png"
set title "ours vs the best peer: how many times better (above 1: ours ahead)"
set logscale y 2
set yrange [*:*]
set ylabel "ratio (log scale)"
set grid ytics
set style fill solid 0.8 border -1
set boxwidth 0.6
set xtics nomirror
set bmargin 4
set xrange [-0.6:$(wc -l <"$data") - 0.4]
set key off
set arrow from graph 0, first 1 to graph 1, first 1 nohead lw 2 lc rgb "black"
plot "$data" using 1:(1):(\$1-0.3):(\$1+0.3):((\$3<1)?\$3:1):((\$3<1)?1:\$3):((\$3<1)?0xd62728:0x2ca02c):xtic(2) \
         with boxxyerror lc rgb variable, \
     "$data" using 1:((\$3<1)?\$3/1.15:\$3*1.15):(sprintf("%.2f×",\$3)) with labels font ",10"
EOF
    say "chart of the ratios: ${png#"$root"/}"
}

main() {
    parse_options "$@"
    install_missing
    build_programs
    make_www
    make_certificate
    results="$build/results.txt"
    rm -f "$build/ratios.dat" "$build/ratios.png"
    local start=$SECONDS
    run_rounds
    {
        summarise
        summarise_lines
        summarise_ratios TLS plain "$TLS_PAIRS" "ours node lighttpd"
        summarise_ratios binary text "$BINARY_PAIRS" "ours node"
        summarise_console
        summarise_fleet
        summarise_publish
    } | tee "$build/results.md"
    draw_chart
    say "done in $((SECONDS - start)) s; raw figures: ${results#"$root"/}"
}

main "$@"
