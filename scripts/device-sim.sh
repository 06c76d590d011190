#!/usr/bin/env bash
# Simulated serial device: an environment sensor that prints one line of
# readings per interval on standard output, for example
#   T=21.43C H=40.2% P=1013.2hPa
# The readings drift slowly and stay within plausible limits. The relay cuts
# its packets at a 0.5 s pause, so an interval above that gives one message
# per line. Usage: device-sim.sh [INTERVAL_SECONDS]   (default 1)
set -euo pipefail

interval=${1:-1}
[[ $interval =~ ^[0-9]+(\.[0-9]+)?$ ]] || { echo "device-sim: bad interval: $interval" >&2; exit 2; }

# Fixed-point state: hundredths of a degree, tenths of a percent and of a hPa.
temp=2143 hum=402 press=10132

# A random step in [-span, span], pulled back towards `centre` so the value wanders
# around it instead of running off.
drift() {
    local value=$1 centre=$2 span=$3
    local step=$((RANDOM % (2 * span + 1) - span))
    echo $((value + step + (centre - value) / 20))
}

# Fixed-point value as a decimal with `digits` fraction digits.
decimal() {
    local value=$1 digits=$2 scale=$((10 ** $2)) sign=
    ((value < 0)) && sign=- value=$((-value))
    printf '%s%d.%0*d' "$sign" $((value / scale)) "$digits" $((value % scale))
}

printf '# environment sensor ready, reporting every %ss\r\n' "$interval"
while :; do
    temp=$(drift "$temp" 2150 12)
    hum=$(drift "$hum" 420 6)
    press=$(drift "$press" 10130 3)
    # Devices on a serial line usually end their lines with CR LF.
    printf 'T=%sC H=%s%% P=%shPa\r\n' "$(decimal "$temp" 2)" "$(decimal "$hum" 1)" "$(decimal "$press" 1)"
    sleep "$interval"
done
