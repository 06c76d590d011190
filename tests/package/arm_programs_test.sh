#!/usr/bin/env bash
# The ARM programs of the armhf package, unpacked below a throw-away root
# and run from there under the user-mode emulator: both report their
# version and usage, and the relay streams a pseudo-terminal to a WebSocket client
# inside a network namespace of its own, then stops cleanly on SIGINT.
# --help names every option, and -h stays the relay's host option. With a
# certificate of a test authority (the chain in its file), the relay streams
# to a wss:// client and paneld serves HTTPS on port 443 to curl, both
# clients trusting that authority only: the programs carry TLS.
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

for case in "ttyrelay:-s -t -b -h --frame --flow --rs485 --binary --gap --lines --help --version" \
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

note "PASS"
