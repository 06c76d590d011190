#!/usr/bin/env bash
# The Debian maintainer scripts of the amd64 package, run by dpkg for a
# throw-away root (DPKG_ROOT) with stand-ins for systemctl,
# systemd-sysusers and systemd-tmpfiles that log their calls. Where systemd
# runs, the first install creates the users and sets the password file up
# in that root and enables and starts the panel, and the relay of the
# settings' device only when that device is there; an upgrade restarts
# whatever relays run, a removal stops and disables them all and keeps the
# settings, a purge removes the settings; where systemd does not run, nothing is called at all. Then,
# with the real systemd-sysusers and systemd-tmpfiles working in the root,
# the password file belongs to root and the services' group with mode 0640
# after the install, and again after an upgrade when its mode was loosened,
# keeping the users added to it; the TLS folder is made for that group alone
# (0750), and a key put there with a loose mode or owner is given back to
# root and the group, 0640, at the upgrade; so are the relay's MQTT
# credentials, to root and the relay's own group. The package's session key
# script, run as root with the root's groups, makes a missing key of 32 bytes
# owned by root and the services' group, mode 0640 (root's group where that
# group does not exist), even when two services start at once; keeps an
# existing key byte for byte; leaves no temporary file and prints nothing; a
# purge removes the key it made.
# Usage: maintainer_scripts_test.sh PACKAGES_DIR
set -euo pipefail
. "$(dirname "$0")/lib.sh"

deb=$(package_file "$1" amd64 deb)
log="$scratch/calls"
mkdir "$scratch/bin"
for tool in systemctl systemd-sysusers systemd-tmpfiles; do
  printf '#!/bin/sh\necho "${0##*/} $*" >>"%s"\n' "$log" >"$scratch/bin/$tool"
  chmod +x "$scratch/bin/$tool"
done

new_root() {
  root="$scratch/root-$1"
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
  touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
  : >"$log"
}

# dpkg with the throw-away root; its maintainer scripts run on this machine.
dpkg_root() {
  PATH="$scratch/bin:$PATH" dpkg --root="$root" --force-script-chrootless --log=/dev/null "$@" >/dev/null
}

expect_calls() {
  local calls
  calls=$(cat "$log")
  [ "$calls" = "$2" ] || fail "$1: calls were
$calls
expected
$2"
  : >"$log"
}

setup_calls="systemd-sysusers --root=ROOT board-software.conf
systemd-tmpfiles --root=ROOT --create board-software.conf
systemctl daemon-reload"

# Where the device of the settings is (a stand-in file below the root), its
# relay is enabled with the panel; where it is not, the panel alone.
# case | device file made below the root | the units enabled at the first install
for case in "device there|dev/ttyUSB0|paneld.service ttyrelay@ttyUSB0.service" \
    "device missing||paneld.service"; do
  IFS='|' read -r name device enabled <<<"$case"
  new_root "systemd-${name// /-}"
  mkdir -p "$root/run/systemd/system"
  if [ -n "$device" ]; then
    mkdir -p "$root/${device%/*}"
    touch "$root/$device"
  fi
  dpkg_root -i "$deb" 2>"$scratch/stderr"
  expect_calls "first install, $name" "${setup_calls//ROOT/$root}
systemctl enable --now $enabled"
  if [ -z "$device" ]; then
    grep -q 'systemctl enable --now ttyrelay@' "$scratch/stderr" ||
      fail "first install, $name: no word on enabling a relay: $(cat "$scratch/stderr")"
  fi
done
dpkg_root -i "$deb"
expect_calls "upgrade" "systemctl daemon-reload
${setup_calls//ROOT/$root}
systemctl try-restart paneld.service ttyrelay.service ttyrelay@*.service"
echo "TTYRELAY_DEVICE=/dev/ttyS3" >>"$root/etc/default/ttyrelay"
dpkg_root -r board-software
expect_calls "removal" "systemctl stop paneld.service ttyrelay.service ttyrelay@*.service
systemctl disable paneld.service ttyrelay.service ttyrelay@.service
systemctl daemon-reload"
[ ! -e "$root/usr/sbin/ttyrelay" ] || fail "removal left the program"
grep -q ttyS3 "$root/etc/default/ttyrelay" || fail "removal did not keep the changed settings"
head -c 32 /dev/urandom >"$root/etc/board-software/session.key"
dpkg_root -P board-software
expect_calls "purge" "systemctl daemon-reload"
[ ! -e "$root/etc/board-software/session.key" ] || fail "purge left the session key"
[ ! -e "$root/etc/default/ttyrelay" ] || fail "purge left the settings"

new_root elsewhere
dpkg_root -i "$deb"
dpkg_root -i "$deb"
dpkg_root -P board-software
expect_calls "without systemd" ""

# Only systemctl stands in now: users, group and file are made in the root.
rm "$scratch/bin/systemd-sysusers" "$scratch/bin/systemd-tmpfiles"
new_root tools
mkdir -p "$root/run/systemd/system"
users="$root/etc/board-software/users"
tls="$root/etc/board-software/tls"
# expect_secret WHEN FILE MODE [GROUP]: owner root, that group (board-auth
# unless given), that mode.
expect_secret() {
  local group=${4:-board-auth} gid
  gid=$(awk -F: -v group="$group" '$1 == group { print $3 }' "$root/etc/group")
  [ -n "$gid" ] || fail "$1: no group $group in the root: $(cat "$root/etc/group")"
  [ -e "$2" ] || fail "$1: no ${2#"$root"}"
  [ "$(stat -c '%a %u %g' "$2")" = "$3 0 $gid" ] ||
    fail "$1: ${2#"$root"} $(stat -c '%a %u:%g' "$2"), expected $3 0:$gid"
}
expect_users_file() {
  expect_secret "$1" "$users" 640
}
dpkg_root -i "$deb"
expect_users_file "first install"
expect_secret "first install" "$tls" 750
[ -z "$(ls -A "$tls")" ] || fail "the TLS folder holds files the package should not ship: $(ls -A "$tls")"
for user in ttyrelay paneld; do
  grep -q "^$user:" "$root/etc/passwd" || fail "no user $user in the root"
done
echo 'ann:$6$salt$hash' >>"$users"
chmod 0644 "$users"
# A key and broker credentials copied in by hand, as another user and
# readable by all (stand-ins that hold no secret).
mqtt_auth="$root/etc/board-software/mqtt-auth"
for file in "$tls/board.key" "$mqtt_auth"; do
  echo 'not a real secret' >"$file"
  chown 1:1 "$file"
  chmod 0644 "$file"
done
dpkg_root -i "$deb"
expect_users_file "upgrade"
grep -q '^ann:' "$users" || fail "the upgrade lost the added user"
expect_secret "upgrade" "$tls" 750
expect_secret "upgrade" "$tls/board.key" 640
expect_secret "upgrade" "$mqtt_auth" 640 ttyrelay

# --- the session key script, with the root's groups in place of this
# machine's (a private mount of /etc/group), its key in a folder of its own
key_script="$root/usr/libexec/board-session-key"
key_dir="$scratch/keys"
key="$key_dir/session.key"
printf 'root:x:0:\n' >"$scratch/group-without-board-auth"
# run_key_script GROUP_FILE: its output (which must be empty) to a file.
run_key_script() {
  unshare -m -- sh -c 'mount --bind "$1" /etc/group && exec "$2" "$3"' \
    sh "$1" "$key_script" "$key" >"$scratch/key-script.out" 2>&1 ||
    fail "the key script failed: $(cat "$scratch/key-script.out")"
  [ ! -s "$scratch/key-script.out" ] || fail "the key script printed something"
}
board_auth_gid=$(awk -F: '$1 == "board-auth" { print $3 }' "$root/etc/group")
# case | group file | what is there before | the group the key must have
for case in "missing|$root/etc/group|nothing|$board_auth_gid" \
    "missing, no board-auth group|$scratch/group-without-board-auth|nothing|0" \
    "two starts at once|$root/etc/group|nothing, twice|$board_auth_gid" \
    "existing|$root/etc/group|a key|keep" \
    "existing, of another length and mode|$root/etc/group|a short key|keep"; do
  IFS='|' read -r name groups before group <<<"$case"
  rm -rf "$key_dir"
  mkdir -m 0755 "$key_dir"
  case $before in
    "a key") head -c 32 /dev/urandom >"$key" && chmod 0600 "$key" ;;
    "a short key") head -c 7 /dev/urandom >"$key" && chmod 0644 "$key" && chgrp 1 "$key" ;;
  esac
  [ ! -e "$key" ] || { cp -p "$key" "$scratch/key.before" && stat -c '%a %u %g %i' "$key" >"$scratch/key.stat"; }
  if [ "$before" = "nothing, twice" ]; then
    run_key_script "$groups" & first=$!
    run_key_script "$groups"
    wait "$first" || fail "key script, $name: the first run failed"
  else
    run_key_script "$groups"
  fi
  [ -f "$key" ] || fail "key script, $name: no key"
  if [ "$group" = keep ]; then
    cmp -s "$key" "$scratch/key.before" || fail "key script, $name: the key changed"
    [ "$(stat -c '%a %u %g %i' "$key")" = "$(cat "$scratch/key.stat")" ] ||
      fail "key script, $name: the key's file changed"
  else
    [ "$(stat -c '%s %a %u %g' "$key")" = "32 640 0 $group" ] ||
      fail "key script, $name: key $(stat -c '%s bytes, mode %a, %u:%g' "$key"), expected 32 bytes, mode 640, 0:$group"
  fi
  [ "$(ls -A "$key_dir")" = session.key ] || fail "key script, $name: left $(ls -A "$key_dir" | tr '\n' ' ')"
done
rm -f "$scratch/key.before"

note "PASS"
