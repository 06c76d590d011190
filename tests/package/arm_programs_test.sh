#!/usr/bin/env bash
# The ARM programs of the armhf package, unpacked below a throw-away root
# and run from there under the user-mode emulator: both report their
# version and usage, and the relay streams a pseudo-terminal to a WebSocket client
# inside a network namespace of its own, then stops cleanly on SIGINT.
# --help names every option, and -h stays the relay's host option. With a
# certificate of a test authority (the chain in its file), the relay streams
# to a wss:// client and paneld serves HTTPS on port 443 to curl, both
# clients trusting that authority only: the programs carry TLS. With a real
# mosquitto broker on the namespace's loopback, plain and over TLS (that
# authority's), the relay publishes a line of the device, holds its retained
# status online and offline after SIGINT, and writes what arrives on its tx
# topic to the device; without mosquitto those cases are skipped with a
# note.
# Usage: arm_programs_test.sh PACKAGES_DIR
set -euo pipefail
. "$(dirname "$0")/lib.sh"
reexec_in_network_namespace "$@"

deb=$(package_file "$1" armhf deb)
root="$scratch/root"
mkdir "$root"
dpkg-deb -x "$deb" "$root"
version=$(dpkg-deb -f "$deb" Version)
emulator=(qemu-arm-static -L /usr/arm-linux-gnueabihf)

for program in ttyrelay paneld; do
  out=$("${emulator[@]}" "$root/usr/sbin/$program" --version) || fail "$program --version failed"
  [ "$out" = "$program $version" ] || fail "$program --version printed '$out'"
done

for case in "ttyrelay:-s -t -b -h --frame --flow --rs485 --binary --gap --lines --mqtt --mqtt-topic --mqtt-buffer --mqtt-auth --mqtt-ca --help --version" \
    "paneld:ROOT --help --version"; do
  program=${case%%:*}
  out=$("${emulator[@]}" "$root/usr/sbin/$program" --help) || fail "$program --help failed"
  for option in ${case#*:}; do
    grep -q -e "$option" <<<"$out" || fail "$program --help does not name $option"
  done
done
status=0
out=$("${emulator[@]}" "$root/usr/sbin/ttyrelay" -h 2>&1) || status=$?
[ "$status" -eq 1 ] && [[ $out == *"Error: Too few options"* ]] || fail "ttyrelay -h: $status $out"

port=8082
start_serial_pair "$scratch/ttyS0" "$scratch/device"
"${emulator[@]}" "$root/usr/sbin/ttyrelay" -s "$port" -t "$scratch/ttyS0" -b 115200 -h local \
  >"$scratch/relay.out" 2>&1 &
relay=$!
cleanup_steps+=("kill -KILL $relay 2>/dev/null")
wait_for "the relay to listen" port_open "$port"

/usr/bin/python3 "$(dirname "$0")/ws_receive.py" "$port" "$scratch/device" "board says hello" ||
  fail "the client got no stream; relay console: $(cat "$scratch/relay.out")"

kill -INT "$relay"
status=0
wait "$relay" || status=$?
[ "$status" -eq 0 ] || fail "relay exit status $status after SIGINT"
grep -q 'Done' "$scratch/relay.out" || fail "no orderly shutdown: $(cat "$scratch/relay.out")"

tls="$scratch/tls"
make_test_certificate "$tls"
"${emulator[@]}" "$root/usr/sbin/ttyrelay" -s "$port" -t "$scratch/ttyS0" -b 115200 -h local \
  --cert "$tls/board.pem" --key "$tls/board.key" >"$scratch/relay-tls.out" 2>&1 &
relay=$!
cleanup_steps+=("kill -KILL $relay 2>/dev/null")
wait_for "the TLS relay to listen" port_open "$port"
/usr/bin/python3 "$(dirname "$0")/ws_receive.py" --ca "$tls/ca.pem" "$port" "$scratch/device" "board says hello securely" ||
  fail "the wss:// client got no stream; relay console: $(cat "$scratch/relay-tls.out")"
kill -INT "$relay"
wait "$relay" || fail "TLS relay exit status $? after SIGINT: $(cat "$scratch/relay-tls.out")"

"${emulator[@]}" "$root/usr/sbin/paneld" "$root/usr/share/board-software/panel" --port 443 \
  --cert "$tls/board.pem" --key "$tls/board.key" >"$scratch/paneld.out" 2>&1 &
paneld=$!
cleanup_steps+=("kill -KILL $paneld 2>/dev/null")
wait_for "paneld to listen on 443" port_open 443
page=$(curl -sS --max-time 60 --cacert "$tls/ca.pem" https://localhost/index.html) ||
  fail "curl got no page over HTTPS; paneld console: $(cat "$scratch/paneld.out")"
[[ $page == *"<html"* ]] || fail "paneld served over HTTPS: $page"
kill "$paneld"
wait "$paneld" || true

# The relay's MQTT cases, against a broker of their own.
mqtt_cases() {
  local case name options prefix out relay received subscriber command written broker
  # The broker keeps its user (root, or the user namespace's), nothing on
  # disk, and serves plain and TLS on the loopback only.
  printf '%s\n' "user $(id -un)" "persistence false" "log_dest stdout" "allow_anonymous true" \
    "listener 1883 127.0.0.1" "listener 8883 127.0.0.1" \
    "certfile $tls/board.pem" "keyfile $tls/board.key" >"$scratch/mosquitto.conf"
  mosquitto -c "$scratch/mosquitto.conf" >"$scratch/mosquitto.out" 2>&1 &
  broker=$!
  cleanup_steps+=("kill $broker 2>/dev/null")
  wait_for "the broker to listen" port_open 1883
  wait_for "the broker's TLS listener" port_open 8883

  # case | the relay's broker options (the test's clients use the plain port)
  for case in "plain|--mqtt mqtt://127.0.0.1" "tls|--mqtt mqtts://localhost --mqtt-ca $tls/ca.pem"; do
    IFS='|' read -r name options <<<"$case"
    prefix="board/arm-$name"
    out="$scratch/relay-mqtt-$name.out"
    # shellcheck disable=SC2086  # the options are words
    "${emulator[@]}" "$root/usr/sbin/ttyrelay" -s "$port" -t "$scratch/ttyS0" -b 115200 -h local \
      --lines -w $options --mqtt-topic "$prefix" >"$out" 2>&1 &
    relay=$!
    cleanup_steps+=("kill -KILL $relay 2>/dev/null")
    wait_for "the $name relay to reach the broker" grep -q 'MQTT: connected to ' "$out"

    # The retained status comes first, so the subscription is in place
    # before the device speaks.
    received="$scratch/mqtt-$name.out"
    mosquitto_sub -h 127.0.0.1 -t "$prefix/status" -t "$prefix/rx" -v -C 2 -W 60 >"$received" &
    subscriber=$!
    cleanup_steps+=("kill $subscriber 2>/dev/null")
    wait_for "the $name relay's retained status online" grep -q -x -F "$prefix/status online" "$received"
    printf 'board says hello over MQTT\n' >"$scratch/device"
    wait "$subscriber" ||
      fail "$name: nothing reached $prefix/rx: $(cat "$received"); relay console: $(cat "$out")"
    grep -q -x -F "$prefix/rx board says hello over MQTT" "$received" ||
      fail "$name: $prefix/rx got: $(cat "$received")"

    command="command over $name MQTT"
    mosquitto_pub -h 127.0.0.1 -t "$prefix/tx" -q 1 -m "$command" || fail "$name: mosquitto_pub failed"
    written=$(timeout 60 head -c "${#command}" "$scratch/device") || true
    [ "$written" = "$command" ] ||
      fail "$name: the device got '$written' from $prefix/tx; relay console: $(cat "$out")"

    kill -INT "$relay"
    wait "$relay" || fail "$name: MQTT relay exit status $? after SIGINT: $(cat "$out")"
    [ "$(mosquitto_sub -h 127.0.0.1 -t "$prefix/status" -C 1 -W 10)" = offline ] ||
      fail "$name: the status is not offline after SIGINT; relay console: $(cat "$out")"
  done
  kill "$broker"
  wait "$broker" || true
}
if command -v mosquitto >/dev/null && command -v mosquitto_sub >/dev/null &&
    command -v mosquitto_pub >/dev/null; then
  mqtt_cases
else
  note "SKIP the MQTT cases: no mosquitto broker or clients here (Debian's mosquitto and mosquitto-clients; scripts/setup.sh installs them)"
fi

note "PASS"
