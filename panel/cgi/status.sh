#!/bin/sh
# Prints the board's state as one JSON object: host name, time, uptime, load,
# memory, and each relay process with the ports it listens on and the options
# a page depends on (writes accepted, history kept, pages from other hosts,
# sign-in required, publishes the broker refused). A value that cannot be
# read is printed as null, so the output is valid JSON whatever the board
# offers, and the script always exits with 0.
# paneld passes (request path, server root[, body]); none of them is needed.

LC_ALL=C
export LC_ALL

# A JSON number as /proc prints it (digits with an optional fraction), else null.
number() {
    case $1 in
        '' | *[!0-9.]* | .* | *. | *.*.*) printf 'null' ;;
        *) printf '%s' "$1" ;;
    esac
}

# Host names may only hold letters, digits, dots and dashes; anything else
# would need escaping, so such a name is reported as null.
hostname_json() {
    name=$(cat /proc/sys/kernel/hostname 2>/dev/null)
    case $name in
        '' | *[!A-Za-z0-9.-]*) printf 'null' ;;
        *) printf '"%s"' "$name" ;;
    esac
}

uptime_json() {
    up=
    read -r up _ 2>/dev/null </proc/uptime
    number "$up"
}

load_json() {
    l1='' l5='' l15=''
    read -r l1 l5 l15 _ 2>/dev/null </proc/loadavg
    printf '[%s,%s,%s]' "$(number "$l1")" "$(number "$l5")" "$(number "$l15")"
}

# One meminfo value in kB, or nothing when the kernel does not report it.
meminfo_kb() {
    awk -v key="$1:" '$1 == key { print $2; exit }' /proc/meminfo 2>/dev/null
}

memory_json() {
    printf '{"total_kb":%s,"available_kb":%s,"free_kb":%s}' \
        "$(number "$(meminfo_kb MemTotal)")" \
        "$(number "$(meminfo_kb MemAvailable)")" \
        "$(number "$(meminfo_kb MemFree)")"
}

# Process ids of every running ttyrelay, one per line.
relay_pids() {
    for dir in /proc/[0-9]*; do
        comm=
        read -r comm 2>/dev/null <"$dir/comm"
        [ "$comm" = ttyrelay ] && printf '%s\n' "${dir#/proc/}"
    done
}

# Listening TCP ports in this network namespace that belong to one process:
# its socket inodes matched against /proc/net/tcp. Reading another user's
# descriptors needs root; without it the list stays empty. One `ls` lists
# every descriptor, where a readlink each would cost a fork per descriptor.
listening_ports() {
    # shellcheck disable=SC2012  # the names are descriptor numbers
    inodes=$(ls -l "/proc/$1/fd" 2>/dev/null | sed -n 's/.* -> socket:\[\([0-9]*\)\]$/\1/p')
    [ -n "$inodes" ] || return 0
    awk -v inodes="$(printf '%s' "$inodes" | tr '\n' ' ')" '
        BEGIN { n = split(inodes, list, " "); for (i = 1; i <= n; i++) wanted[list[i]] = 1 }
        # Column 4 is the state (0A: listening), column 10 the socket inode.
        FNR > 1 && $4 == "0A" && ($10 in wanted) {
            split($2, local, ":")
            hex = toupper(local[2]); port = 0
            for (i = 1; i <= length(hex); i++) port = port * 16 + index("0123456789ABCDEF", substr(hex, i, 1)) - 1
            print port
        }' /proc/net/tcp /proc/net/tcp6 2>/dev/null | sort -nu
}

# Joins lines of numbers into a JSON array.
json_array() {
    printf '['
    sep=
    while read -r item; do
        [ -n "$item" ] || continue
        printf '%s%s' "$sep" "$item"
        sep=,
    done
    printf ']'
}

# The options of one relay that change what a page may do or show, read
# from its command line the way its option parser reads them (-w alone; -s,
# -t, -b, -h, -c and -r with a value, also joined as in "-r4" or "-wr4"; long
# options with a value after "=" or in the next argument, and --rs485,
# --binary and --lines without one, each also shortened as long as it names
# one option only, as in "--au" or "--bin"; the last one counts). Prints
# "WRITABLE HISTORY_KIB FOREIGN_HOSTS SIGN_IN BAUD FRAME FLOW RS485 BINARY
# LINES GAP_MS", each a JSON value, e.g. 'true 4 false true 115200 "8N1"
# "none" false false true 500', and eleven nulls when the process has gone.
# A value the relay would not take, and a rate that is not a plain decimal
# (of which the relay reads the leading digits), is null; only checked values
# are printed, so no text of the command line reaches the JSON as it is.
# Arguments are NUL-separated; one per line is enough to find options.
relay_options() {
    tr '\0' '\n' 2>/dev/null <"/proc/$1/cmdline" | awk '
        # An option and its value, as the relay takes it.
        function take(option, value) {
            if (option == "r") history = value
            else if (option == "h") hosts = value
            else if (option == "b") baud = value
            else if (option == "auth") sign_in = "true"
            else if (option == "frame") frame = value
            else if (option == "flow") flow = value
            else if (option == "gap") gap = value
        }
        # The long option a name stands for: its own, or the only one it
        # begins; "" for none, or for several, which the relay refuses.
        function long_option(name,    i, found, count) {
            if (name == "") return ""
            found = ""; count = 0
            for (i = 1; i <= long_count; i++) {
                if (long_names[i] == name) return name
                if (index(long_names[i], name) == 1) { found = long_names[i]; count++ }
            }
            return count == 1 ? found : ""
        }
        # Digits without their leading zeros, or "" when the text is not
        # digits alone or has more than `digits` of them that count.
        function decimal(text, digits) {
            if (text !~ /^[0-9]+$/) return ""
            sub(/^0+/, "", text)
            if (text == "") text = "0"
            return length(text) > digits ? "" : text
        }
        BEGIN {
            writable = "false"; history = ""; hosts = ""; sign_in = "false"
            baud = ""; frame = "8N1"; flow = "none"; gap = "500"
            rs485 = "false"; binary = "false"; lines = "false"
            long_count = split("lag write-queue per-address origin auth listen cert key frame flow gap rs485 binary lines",
                long_names, " ")
            switches["rs485"] = 1; switches["binary"] = 1; switches["lines"] = 1
        }
        { seen = 1 }
        NR == 1 { next }
        wants != "" {
            take(wants, $0)
            wants = ""
            next
        }
        $0 == "--" { exit }
        /^--/ {
            name = substr($0, 3)
            value = ""
            joined = index(name, "=")
            if (joined > 0) { value = substr(name, joined + 1); name = substr(name, 1, joined - 1) }
            full = long_option(name)
            if (full in switches) {
                # The relay refuses a value given to one of these.
                if (joined == 0) {
                    if (full == "rs485") rs485 = "true"
                    else if (full == "binary") binary = "true"
                    else lines = "true"
                }
            }
            else if (joined > 0) take(full, value)
            else wants = (full == "" ? "unknown" : full)
            next
        }
        /^-./ {
            for (i = 2; i <= length($0); i++) {
                c = substr($0, i, 1)
                if (c == "w") writable = "true"
                else if (index("stbhcr", c) > 0) {
                    value = substr($0, i + 1)
                    if (value == "") wants = c
                    else take(c, value)
                    break
                }
            }
        }
        END {
            if (!seen) { print "null null null null null null null null null null null"; exit }
            # Only a plain decimal of a few digits is a size the relay took.
            # Leading zeros go as text: BusyBox awk reads "0016" as octal.
            history = length(history) > 4 ? "" : decimal(history, 4)
            if (history == "") history = "null"
            # A rate of 0, or one beyond 32 bits, is none: the relay warns
            # and runs at 9600 instead.
            baud = decimal(baud, 10)
            if (baud == "" || baud == "0" || baud + 0 > 4294967295) baud = "null"
            # The relay takes the parity letter in either case and names it in capitals.
            frame = (frame ~ /^[5-8][NEOMSneoms][12]$/) ? "\"" toupper(frame) "\"" : "null"
            flow = (flow == "none" || flow == "rtscts" || flow == "xonxoff") ? "\"" flow "\"" : "null"
            gap = decimal(gap, 5)
            if (gap == "" || gap + 0 < 1 || gap + 0 > 10000) gap = "null"
            print writable, history, (hosts == "foreign" ? "true" : "false"), sign_in,
                baud, frame, flow, rs485, binary, lines, gap
        }'
}

# The publishes that relay PID's broker refused since it started, from the
# state file its broker link keeps (mqtt.PID, "refused N", in the folder
# systemd gave it as RUNTIME_DIRECTORY, else /run/ttyrelay); null without
# one (no --mqtt, or a broker of MQTT 3.1.1, which cannot refuse).
mqtt_refused() {
    folder=$(tr '\0' '\n' 2>/dev/null <"/proc/$1/environ" | sed -n 's/^RUNTIME_DIRECTORY=//p')
    refused=
    read -r _ refused 2>/dev/null <"${folder:-/run/ttyrelay}/mqtt.$1"
    case $refused in
        '' | *[!0-9]*) printf 'null' ;;
        *) printf '%s' "$refused" ;;
    esac
}

# One object per relay, so that a page can find the one it talks to when
# several run: PID and its listening ports, one per line.
relay_instance_json() {
    writable='' history='' foreign='' sign_in='' baud='' frame='' flow='' rs485='' binary='' lines='' gap=''
    read -r writable history foreign sign_in baud frame flow rs485 binary lines gap <<EOF
$(relay_options "$1")
EOF
    printf '{"pid":%s,"ports":%s,"writable":%s,"history_kib":%s,"foreign_hosts":%s,"sign_in":%s,' "$1" \
        "$(printf '%s\n' "$2" | json_array)" "${writable:-null}" "${history:-null}" "${foreign:-null}" \
        "${sign_in:-null}"
    printf '"baud":%s,"frame":%s,"flow":%s,"rs485":%s,"binary":%s,"lines":%s,"gap_ms":%s,' "${baud:-null}" \
        "${frame:-null}" "${flow:-null}" "${rs485:-null}" "${binary:-null}" "${lines:-null}" "${gap:-null}"
    printf '"mqtt_refused":%s}' "$(mqtt_refused "$1")"
}

relay_json() {
    pids=$(relay_pids)
    running=false
    [ -n "$pids" ] && running=true
    ports='' instances='' sep=''
    for pid in $pids; do
        own=$(listening_ports "$pid")
        ports="$ports$own
"
        instances="$instances$sep$(relay_instance_json "$pid" "$own")"
        sep=,
    done
    ports=$(printf '%s' "$ports" | sort -nu)
    printf '{"running":%s,"pids":%s,"ports":%s,"instances":[%s]}' "$running" \
        "$(printf '%s\n' "$pids" | json_array)" "$(printf '%s\n' "$ports" | json_array)" "$instances"
}

time_json() {
    now=$(date -u +%Y-%m-%dT%H:%M:%SZ 2>/dev/null)
    case $now in
        [0-9][0-9][0-9][0-9]-*Z) printf '"%s"' "$now" ;;
        *) printf 'null' ;;
    esac
}

printf '{"hostname":%s,"time":%s,"uptime_s":%s,"load":%s,"memory":%s,"relay":%s}\n' \
    "$(hostname_json)" "$(time_json)" "$(uptime_json)" "$(load_json)" "$(memory_json)" "$(relay_json)"
exit 0
