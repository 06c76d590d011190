#!/usr/bin/env bash
# Simulated serial device: an environment sensor that prints one line of
# readings per interval on standard output, for example
#   T=21.43C H=40.2% P=1013.2hPa
# The readings drift slowly and stay within plausible limits.
# Usage: device-sim.sh [INTERVAL_SECONDS [GAP_MS [lines|pause]]]
#   INTERVAL_SECONDS  between readings (default 1)
#   GAP_MS, lines     how the relay cuts its packets: the pause that ends one
#                     (its --gap, default 500), and whether a line feed ends
#                     one too (its --lines; default pause: it does not)
#
# It reads commands from standard input, one per line, ended by CR, LF or
# CR LF as terminals and serial consoles send them, and answers each with one
# line:
#   help         lists the commands
#   rate S       seconds between readings, e.g. "rate 0.5" -> "ok: rate 0.5 s"
#   units C|F    the temperature's unit, e.g. "units F"   -> "ok: units F"
# When standard input ends (or is /dev/null), it goes on reporting. With
# --lines every line is a packet of its own. Without it, the relay ends a
# packet only at its pause, so readings at that pace or faster reach it as
# larger packets, in bursts; an answer is then always followed by such a
# pause, so that it reaches the page at once.
set -euo pipefail
# A descriptor that never has input: reading it with a timeout is a sleep
# that costs no process.
exec {idle}<> <(:)
# One byte is one character, and EPOCHREALTIME has a dot.
export LC_ALL=C

readonly COMMAND_MAX_CHARS=64     # the longest command is "rate" and a number; more is noise
readonly INPUT_SLICE_S=0.02       # how often it looks for typed input: quicker than a person notices
readonly RATE_MIN_US=100000       # a line per 0.1 s is as fast as a slow serial line needs
readonly RATE_MAX_US=3600000000   # and one per hour as slow

fail() { echo "device-sim: $*" >&2; exit 2; }

# Microseconds in a decimal number of seconds ("0.5" -> 500000); fails on other text.
microseconds() {
    [[ $1 =~ ^([0-9]{1,5})(\.([0-9]{1,6}))?$ ]] || return 1
    local fraction=${BASH_REMATCH[3]}000000
    echo $((10#${BASH_REMATCH[1]} * 1000000 + 10#${fraction:0:6}))
}

interval=${1:-1}
interval_us=$(microseconds "$interval") || fail "bad interval: $interval"
((interval_us >= RATE_MIN_US && interval_us <= RATE_MAX_US)) || fail "interval must be 0.1 to 3600 seconds: $interval"
gap_ms=${2:-500}
if ! [[ $gap_ms =~ ^[0-9]{1,5}$ ]] || ((10#$gap_ms < 1 || 10#$gap_ms > 10000)); then
    fail "gap must be 1 to 10000 ms: $gap_ms"
fi
packets=${3:-pause}
[[ $packets == lines || $packets == pause ]] || fail "packets end at lines or at a pause, not: $packets"
# The pause at which the relay ends a packet, and what follows an answer: a
# line feed ends the answer's packet with --lines; else a little more than
# the pause makes it a packet of its own.
readonly RELAY_PAUSE_US=$((10#$gap_ms * 1000))
if [[ $packets == lines ]]; then
    readonly ANSWER_PAUSE_US=0
else
    readonly ANSWER_PAUSE_US=$((RELAY_PAUSE_US + RELAY_PAUSE_US / 5 + 10000))
fi

# Fixed-point state: hundredths of a degree Celsius, tenths of a percent and of a hPa.
temp=2143 hum=402 press=10132
units=C

# Moves the named value by a random step in [-span, span], pulled back towards
# `centre` so that it wanders around it instead of running off. Results go to
# variables rather than through command substitution: a fork per value would
# stretch the interval on a busy machine.
drift() {
    local -n value=$1
    local centre=$2 span=$3
    local step=$((RANDOM % (2 * span + 1) - span))
    value=$((value + step + (centre - value) / 20))
}

# Sets the named variable to a fixed-point value as a decimal with `digits` fraction digits.
decimal() {
    local value=$2 digits=$3 scale=$((10 ** $3)) sign=
    ((value < 0)) && sign=- value=$((-value))
    printf -v "$1" '%s%d.%0*d' "$sign" $((value / scale)) "$digits" $((value % scale))
}

# Devices on a serial line usually end their lines with CR LF.
say() { printf '%s\r\n' "$1"; }

report() {
    drift temp 2150 12
    drift hum 420 6
    drift press 10130 3
    local shown=$temp t h p
    [[ $units == F ]] && shown=$(((temp * 9 + 2) / 5 + 3200))   # hundredths, rounded
    decimal t "$shown" 2
    decimal h "$hum" 1
    decimal p "$press" 1
    say "T=$t$units H=$h% P=${p}hPa"
}

answer() {
    local words us
    read -r -a words <<<"$1"
    ((${#words[@]})) || return 0
    case ${words[0]} in
        help) say "commands: help | rate S (seconds between readings, 0.1 to 3600) | units C|F" ;;
        rate)
            if ((${#words[@]} == 2)) && us=$(microseconds "${words[1]}") &&
                ((us >= RATE_MIN_US && us <= RATE_MAX_US)); then
                interval_us=$us
                if [[ $packets == lines ]] || ((us > RELAY_PAUSE_US)); then
                    say "ok: rate ${words[1]} s"
                else
                    say "ok: rate ${words[1]} s (within the relay's $gap_ms ms pause: lines arrive in bursts)"
                fi
            else
                say "error: rate needs seconds from 0.1 to 3600, e.g. rate 0.5"
            fi
            ;;
        units)
            case ${#words[@]},${words[1]:-} in
                2,[CcFf]) units=${words[1]^}; say "ok: units $units" ;;
                *) say "error: units are C or F, e.g. units F" ;;
            esac
            ;;
        # A command echoed back shows only printable characters.
        *) say "error: unknown command: ${1//[^[:print:]]/?} (try help)" ;;
    esac
}

# Sets `wait_text` to the seconds until `next_us` ("0.250000"), at least zero.
time_to_next() {
    local us=$((next_us - ${EPOCHREALTIME/./}))
    ((us > 0)) || us=0
    printf -v wait_text '%d.%06d' $((us / 1000000)) $((us % 1000000))
}

say "# environment sensor ready, reporting every ${interval}s; type help for commands"
listening=true
line=''
next_us=${EPOCHREALTIME/./}
while :; do
    if ((${EPOCHREALTIME/./} >= next_us)); then
        report
        # Due times advance by the interval, so that the time a reading takes
        # does not stretch it; after a stall the next one is a whole interval on.
        next_us=$((next_us + interval_us))
        ((next_us > ${EPOCHREALTIME/./})) || next_us=$((${EPOCHREALTIME/./} + interval_us))
    fi
    time_to_next
    if ! $listening; then
        sleep "$wait_text"
        continue
    fi
    # One character at a time, so that a CR alone ends a line too. A read
    # whose time runs out as a byte arrives loses that byte, so the wait
    # only looks (-t 0 reads nothing), slice by slice, and the read itself
    # never times out.
    if ! IFS= read -r -t 0; then
        read -r -t "$INPUT_SLICE_S" -u "$idle" _ || true
        continue
    fi
    status=0
    IFS= read -r -N 1 char || status=$?
    if ((status != 0)); then
        listening=false
    elif [[ $char == $'\r' || $char == $'\n' ]]; then
        answer "$line"
        line=''
        ((next_us >= ${EPOCHREALTIME/./} + ANSWER_PAUSE_US)) || next_us=$((${EPOCHREALTIME/./} + ANSWER_PAUSE_US))
    elif ((${#line} < COMMAND_MAX_CHARS)); then
        line+=$char
    fi
done
