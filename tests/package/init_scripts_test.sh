#!/usr/bin/env bash
# The BusyBox-style start scripts of the amd64 package against its installed
# tree (unpacked below a throw-away root, which SYSROOT names), each in a
# network namespace of its own: start → serving and status 0; start again
# is harmless; restart serves with a new process; stop → no process, no pid
# file, port closed and status 3; a relay whose device is missing fails to
# start and leaves nothing behind. The relay gets the settings' packets; a
# settings file of an earlier version, which lacks them, the shipped ones
# and no broker; an empty value none; and the settings' broker, serving the
# pages all the same while that broker is out of reach. The programs'
# console output goes to logger, tagged with the program's name (a stand-in
# on PATH records it), and a start that fails (a missing device, a taken
# port) leaves its message there and says where to look. The start makes
# the session key below the root when it is missing (32 bytes, owner root,
# mode 0640), keeps it byte for byte at a restart and makes a new one after
# it was removed; the relay's start makes its runtime folder (mode 0755).
# Last, with the settings' TLS example
# switched on (its files below the root, a certificate of a test
# authority), the script starts a service that serves only TLS: wss://, or
# HTTPS on port 443.
# Usage: init_scripts_test.sh PACKAGES_DIR [ttyrelay|paneld]
set -euo pipefail
. "$(dirname "$0")/lib.sh"

if [ $# -eq 1 ]; then
  for service in ttyrelay paneld; do
    "$BASH" "$0" "$1" "$service"
  done
  exit 0
fi
service=$2
test_name="$test_name($service)"
reexec_in_network_namespace "$@"

deb=$(package_file "$1" amd64 deb)
root="$scratch/root"
mkdir "$root"
dpkg-deb -x "$deb" "$root"
export SYSROOT="$root"
daemon="$root/usr/sbin/$service"
pidfile="$root/var/run/$service.pid"
script=$(find "$root/usr/share/board-software/init.d" -name "S??$service")
cleanup_steps+=("for p in \$(pids_of '$daemon'); do kill -KILL \$p; done")

# A syslog client as BusyBox has one: it records its arguments and what it
# is given to log.
mkdir "$scratch/bin"
printf '#!/bin/sh\necho "$*" >>"%s"\ncat >>"%s"\n' "$scratch/logger.args" "$scratch/logger.input" \
  >"$scratch/bin/logger"
chmod +x "$scratch/bin/logger"
export PATH="$scratch/bin:$PATH"
logged_with_tag() {
  grep -q -x -F -e "-t $service" "$scratch/logger.args" 2>/dev/null
}

# Sets a value in the service's settings file, as a user would.
set_setting() {
  sed -i "s#^$1=.*#$1=$2#" "$root/etc/default/$service"
}

# The authority a client trusts once TLS is on; empty before.
ca=""
case $service in
  ttyrelay)
    port=8082
    tls_setting=TTYRELAY_TLS
    start_serial_pair "$scratch/ttyS0" "$scratch/device"
    set_setting TTYRELAY_DEVICE "$scratch/ttyS0"
    set_setting TTYRELAY_PORT "$port"
    serving() {
      /usr/bin/python3 "$(dirname "$0")/ws_receive.py" ${ca:+--ca "$ca"} "$port" "$scratch/device" "stream $1" \
        >/dev/null
    }
    ;;
  paneld)
    port=80
    tls_setting=PANELD_TLS
    set_setting PANELD_ROOT "$root/usr/share/board-software/panel"
    serving() {
      local base="http://localhost:$port" trust=()
      [ -z "$ca" ] || { base="https://localhost:$port" && trust=(--cacert "$ca"); }
      # Each answer whole before it is searched: grep -q ending a pipe early
      # would make curl fail on its next write, and the pipe with it.
      local page status
      page=$(curl -sf --max-time 10 "${trust[@]}" "$base/index.html") &&
        status=$(curl -sf --max-time 10 "${trust[@]}" "$base/status.sh") &&
        [[ $page == *'<html'* && $status == *'"relay"'* ]]
    }
    ;;
esac

running_pids() {
  pids_of "$daemon"
}

expect_status() {
  local want=$1 got=0
  "$script" status >/dev/null || got=$?
  [ "$got" -eq "$want" ] || fail "status exited $got, expected $want"
}

expect_stopped() {
  [ -z "$(running_pids)" ] || fail "processes left: $(running_pids)"
  [ ! -e "$pidfile" ] || fail "pid file left"
  port_closed "$port" || fail "port $port still open"
  expect_status 3
}

expect_stopped
out=$("$script" start) || fail "start failed: $out"
pid=$(cat "$pidfile")
[ "$(running_pids)" = "$pid" ] || fail "pid file $pid, running: $(running_pids)"
wait_for "port $port" port_open "$port"
serving 1 || fail "not serving after start"
expect_status 0
"$script" status | grep -q "running (pid $pid)" || fail "status does not name the pid"
wait_for "the console handed to logger" logged_with_tag
[ "$(sort -u "$scratch/logger.args")" = "-t $service" ] || fail "logger called as: $(cat "$scratch/logger.args")"

session_key="$root/etc/board-software/session.key"
[ "$(stat -c '%s %a %u' "$session_key")" = "32 640 0" ] ||
  fail "start made the session key $(stat -c '%s bytes, mode %a, owner %u' "$session_key" 2>&1)"
[ "$(ls -A "$root/etc/board-software")" = $'session.key\nusers' ] ||
  fail "the key's folder holds $(ls -A "$root/etc/board-software" | tr '\n' ' ')"
cp -p "$session_key" "$scratch/session.key.first"
if [ "$service" = ttyrelay ]; then
  [ "$(stat -c '%F %a %u' "$root/run/ttyrelay")" = "directory 755 0" ] ||
    fail "start made the runtime folder $(stat -c '%F %a %u' "$root/run/ttyrelay" 2>&1)"
fi

out=$("$script" start) || fail "second start failed: $out"
[[ $out == *"already running"* ]] || fail "second start said: $out"
[ "$(running_pids)" = "$pid" ] || fail "second start changed the processes"

"$script" restart >/dev/null || fail "restart failed"
new_pid=$(cat "$pidfile")
[ "$new_pid" != "$pid" ] || fail "restart kept the old process"
[ "$(running_pids)" = "$new_pid" ] || fail "after restart running: $(running_pids)"
wait_for "port $port after restart" port_open "$port"
serving 2 || fail "not serving after restart"
cmp -s "$session_key" "$scratch/session.key.first" || fail "restart changed the session key"

"$script" stop >/dev/null || fail "stop failed"
expect_stopped
out=$("$script" stop) || fail "stop when stopped failed"
# Removing the key is how every session is ended: the next start makes another.
rm "$session_key"
"$script" start >/dev/null || fail "start without a session key failed"
[ "$(stat -c '%s %a %u' "$session_key")" = "32 640 0" ] || fail "start did not make the session key again"
cmp -s "$session_key" "$scratch/session.key.first" && fail "the new session key is the old one"
rm -f "$scratch/session.key.first"
"$script" stop >/dev/null || fail "stop after the new key failed"
expect_stopped

# A start that fails: the program's message reaches the log, and the script
# points there.
: >"$scratch/logger.input"
case $service in
  ttyrelay)
    why="a missing device"
    set_setting TTYRELAY_DEVICE "$scratch/no-such-device"
    ;;
  paneld)
    why="a taken port"
    socat "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr,fork" /dev/null &
    holder_pid=$!
    cleanup_steps+=("kill $holder_pid 2>/dev/null")
    wait_for "the port's holder" port_open "$port"
    ;;
esac
if out=$("$script" start); then fail "start with $why succeeded: $out"; fi
[[ $out == *FAIL* && $out == *"system log, tag $service"* ]] || fail "start with $why said: $out"
[ -s "$scratch/logger.input" ] || fail "start with $why: nothing reached logger"
[ -z "$(running_pids)" ] || fail "start with $why left: $(running_pids)"
[ ! -e "$pidfile" ] || fail "start with $why left the pid file"
case $service in
  ttyrelay) set_setting TTYRELAY_DEVICE "$scratch/ttyS0" ;;
  paneld)
    kill "$holder_pid"
    wait "$holder_pid" 2>/dev/null || true
    wait_for "the port to close" port_closed "$port"
    ;;
esac
expect_stopped

if [ "$service" = ttyrelay ]; then

  settings="$root/etc/default/ttyrelay"
  cp "$settings" "$scratch/ttyrelay.shipped"
  # case | how the settings file is changed | the options the relay gets
  # after its host (nothing listens on the namespace's port 1883)
  for case in "as shipped|keep|--lines --gap 20" "of an earlier version|drop|--lines --gap 20" \
      "empty packets|TTYRELAY_PACKETS=|" "changed packets|TTYRELAY_PACKETS=\"--gap 5\"|--gap 5" \
      "with a broker|TTYRELAY_MQTT=\"--mqtt mqtt://127.0.0.1\"|--lines --gap 20 --mqtt mqtt://127.0.0.1"; do
    IFS='|' read -r name change want <<<"$case"
    cp "$scratch/ttyrelay.shipped" "$settings"
    case $change in
      keep) ;;
      drop) sed -i '/^TTYRELAY_\(PACKETS\|MQTT\)=/d' "$settings" ;;
      *) sed -i "s#^${change%%=*}=.*#$change#" "$settings" ;;
    esac
    out=$("$script" start) || fail "start with settings $name failed: $out"
    args=$(tr '\0' ' ' <"/proc/$(cat "$pidfile")/cmdline")
    [ "$args" = "$daemon -s $port -t $scratch/ttyS0 -b 115200 -h local ${want:+$want }" ] ||
      fail "settings $name: the relay runs as $args"
    wait_for "port $port with settings $name" port_open "$port"
    serving "settings $name" || fail "not serving with settings $name"
    "$script" stop >/dev/null || fail "stop with settings $name failed"
    expect_stopped
  done
  cp "$scratch/ttyrelay.shipped" "$settings"
fi

# The example as shipped, its paths moved below the root.
example=$(sed -n "s/^#$tls_setting=//p" "$root/etc/default/$service")
[ -n "$example" ] || fail "no $tls_setting example in the settings"
set_setting "$tls_setting" "${example//\/etc\//$root/etc/}"
make_test_certificate "$root/etc/board-software/tls"
ca="$root/etc/board-software/tls/ca.pem"
[ "$service" = ttyrelay ] || port=443
out=$("$script" start) || fail "start with TLS failed: $out"
wait_for "port $port with TLS" port_open "$port"
serving 3 || fail "not serving TLS after start"
"$script" stop >/dev/null || fail "stop with TLS failed"
expect_stopped

note "PASS"
