#!/bin/sh
# Prints the board's state as one JSON object: host name, time, uptime, load,
# memory, and each relay process with the ports it listens on and the options
# a page depends on (writes accepted, history kept, pages from other hosts,
# sign-in required). A value that cannot be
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

# The options of one relay that change what a page may do, read from its
# command line the way its option parser reads them (-w alone, -r and -h with
# a value, also joined as in "-r4" or "-wr4"; long options, each with a value
# after "=" or in the next argument, also shortened as in "--au"; the last
# one counts). Prints "WRITABLE HISTORY_KIB FOREIGN_HOSTS SIGN_IN", e.g.
# "true 4 false true" or "false null true false", and "null null null null"
# when the process has gone.
# Arguments are NUL-separated; one per line is enough to find options.
relay_options() {
    tr '\0' '\n' 2>/dev/null <"/proc/$1/cmdline" | awk '
        BEGIN {
            writable = "false"; history = ""; hosts = ""; sign_in = "false"
            split("lag write-queue per-address origin auth", long_names, " ")
        }
        { seen = 1 }
        NR == 1 { next }
        wants != "" {
            if (wants == "r") history = $0
            if (wants == "h") hosts = $0
            if (wants == "auth") sign_in = "true"
            wants = ""
            next
        }
        $0 == "--" { exit }
        /^--/ {
            name = substr($0, 3)
            joined = index(name, "=")
            if (joined > 0) name = substr(name, 1, joined - 1)
            full = ""
            for (i in long_names) if (index(long_names[i], name) == 1) full = long_names[i]
            if (joined > 0) { if (full == "auth") sign_in = "true" }
            else wants = (full == "" ? "unknown" : full)
            next
        }
        /^-./ {
            for (i = 2; i <= length($0); i++) {
                c = substr($0, i, 1)
                if (c == "w") writable = "true"
                else if (index("stbhr", c) > 0) {
                    value = substr($0, i + 1)
                    if (value == "") wants = c
                    else if (c == "r") history = value
                    else if (c == "h") hosts = value
                    break
                }
            }
        }
        END {
            if (!seen) { print "null null null null"; exit }
            # Only a plain decimal of a few digits is a size the relay took.
            if (history !~ /^[0-9]+$/ || length(history) > 4) history = "null"
            else history = history + 0
            print writable, history, (hosts == "foreign" ? "true" : "false"), sign_in
        }'
}

# One object per relay, so that a page can find the one it talks to when
# several run: PID and its listening ports, one per line.
relay_instance_json() {
    writable='' history='' foreign='' sign_in=''
    read -r writable history foreign sign_in <<EOF
$(relay_options "$1")
EOF
    printf '{"pid":%s,"ports":%s,"writable":%s,"history_kib":%s,"foreign_hosts":%s,"sign_in":%s}' "$1" \
        "$(printf '%s\n' "$2" | json_array)" "${writable:-null}" "${history:-null}" "${foreign:-null}" \
        "${sign_in:-null}"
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
