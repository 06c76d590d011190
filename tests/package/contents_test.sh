#!/usr/bin/env bash
# What the packages hold: the amd64 package installed below a throw-away
# root with dpkg holds exactly the expected tree, marks the settings files as
# configuration, and brings unit files that systemd-analyze accepts; the
# armhf package and the armhf tarball hold the same tree with ARM programs;
# the per-device relay unit is the single one with the device taken from
# its instance, its own settings file after the common one, bound to the
# device unit and enabled by it; man pages and changelog ship compressed
# without a name or time, beside a machine-readable copyright file; lintian
# finds no error; the password file ships listing nobody, readable by root alone until the
# services' group gets it; no certificate or key ships, and the settings
# show TLS on the folder kept for them; no MQTT credentials ship, and the
# settings show a broker with TLS and credentials in the package's folder,
# off until uncommented; the relay's packets are set alike in the settings
# and in the unit's and start script's fallback for settings of an earlier
# version, which has no broker there either; the man pages render without
# warnings and name every option.
# Usage: contents_test.sh PACKAGES_DIR
set -euo pipefail
. "$(dirname "$0")/lib.sh"

packages=$1
amd64_deb=$(package_file "$packages" amd64 deb)
armhf_deb=$(package_file "$packages" armhf deb)
armhf_tar=$(package_file "$packages" armhf tar.gz)

expected_files="\
/etc/board-software/users
/etc/default/paneld
/etc/default/ttyrelay
/usr/lib/systemd/system/paneld.service
/usr/lib/systemd/system/ttyrelay.service
/usr/lib/systemd/system/ttyrelay@.service
/usr/lib/sysusers.d/board-software.conf
/usr/lib/tmpfiles.d/board-software.conf
/usr/libexec/board-session-key
/usr/sbin/paneld
/usr/sbin/ttyrelay
/usr/share/board-software/init.d/S50ttyrelay
/usr/share/board-software/init.d/S51paneld
/usr/share/board-software/panel/cgi/status.sh
/usr/share/board-software/panel/cgi/whoami.sh
/usr/share/board-software/panel/htdocs/fleet.css
/usr/share/board-software/panel/htdocs/fleet.html
/usr/share/board-software/panel/htdocs/fleet.js
/usr/share/board-software/panel/htdocs/index.html
/usr/share/board-software/panel/htdocs/panel.css
/usr/share/board-software/panel/htdocs/panel.js
/usr/share/board-software/panel/htdocs/stream.js
/usr/share/board-software/panel/htdocs/vendor/mqtt/LICENSE.md
/usr/share/board-software/panel/htdocs/vendor/mqtt/mqtt.min.js
/usr/share/board-software/panel/htdocs/vendor/xterm-addon-fit/LICENSE
/usr/share/board-software/panel/htdocs/vendor/xterm-addon-fit/addon-fit.js
/usr/share/board-software/panel/htdocs/vendor/xterm/LICENSE
/usr/share/board-software/panel/htdocs/vendor/xterm/xterm.css
/usr/share/board-software/panel/htdocs/vendor/xterm/xterm.js
/usr/share/doc/board-software/changelog.gz
/usr/share/doc/board-software/copyright
/usr/share/lintian/overrides/board-software
/usr/share/man/man8/paneld.8.gz
/usr/share/man/man8/ttyrelay.8.gz"

# Files (not folders) of a tree, as absolute paths below it, sorted.
files_below() {
  (cd "$1" && find . -type f -o -type l) | sed 's#^\.##' | LC_ALL=C sort
}

# --- the amd64 package, installed with dpkg below a throw-away root
root="$scratch/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
# The maintainer scripts run on this machine with DPKG_ROOT pointing at the
# root; with no systemd running there, they must leave everything alone.
dpkg --root="$root" --force-script-chrootless --log=/dev/null -i "$amd64_deb" >/dev/null
installed=$(files_below "$root" | grep -v '^/var/lib/dpkg/')
[ "$installed" = "$expected_files" ] || fail "installed tree differs:
$(diff <(echo "$expected_files") <(echo "$installed"))"
[ "$(dpkg --root="$root" -s board-software | sed -n 's/^Status: //p')" = "install ok installed" ] ||
  fail "package not configured"

conffiles=$(LC_ALL=C sort "$root/var/lib/dpkg/info/board-software.conffiles")
[ "$conffiles" = $'/etc/board-software/users\n/etc/default/paneld\n/etc/default/ttyrelay' ] ||
  fail "conffiles: $conffiles"
# Static and stripped: nothing to load on the board, nothing to spare.
expect_board_programs() {
  local program
  for program in ttyrelay paneld; do
    [ -x "$1/usr/sbin/$program" ] || fail "$program is not executable"
    grep -q 'INTERP' <<<"$(readelf -l "$1/usr/sbin/$program")" && fail "$program is not static"
    grep -q -E '\.symtab|\.debug_info' <<<"$(readelf -S "$1/usr/sbin/$program")" && fail "$program is not stripped"
  done
  return 0
}
expect_board_programs "$root"
grep -q '^TTYRELAY_DEVICE=' "$root/etc/default/ttyrelay" || fail "no TTYRELAY_DEVICE setting"
grep -q '^PANELD_ROOT=/usr/share/board-software/panel$' "$root/etc/default/paneld" || fail "PANELD_ROOT"
grep -q '^PANELD_OPTIONS=$' "$root/etc/default/paneld" || fail "PANELD_OPTIONS"
# The settings show --auth on the file the package ships, as a comment.
for service in ttyrelay paneld; do
  grep -q '^# [A-Z]*_OPTIONS=".*--auth /etc/board-software/users"$' "$root/etc/default/$service" ||
    fail "/etc/default/$service shows no --auth example"
done
# TLS and the broker are off until their line is uncommented; the examples
# name the folder that tmpfiles keeps, paneld's the HTTPS port, and the
# broker's the authority and credentials beside the password file.
tls_pair="--cert /etc/board-software/tls/board.pem --key /etc/board-software/tls/board.key"
mqtt_tls="--mqtt mqtts://broker.example --mqtt-ca /etc/board-software/mqtt-ca.pem --mqtt-auth /etc/board-software/mqtt-auth"
for setting in "ttyrelay:TTYRELAY_TLS:$tls_pair" "paneld:PANELD_TLS:--port 443 $tls_pair" \
    "ttyrelay:TTYRELAY_MQTT:$mqtt_tls"; do
  IFS=: read -r service name example <<<"$setting"
  grep -q -x "$name=" "$root/etc/default/$service" || fail "/etc/default/$service: $name is not empty"
  grep -q -x -F "#$name=\"$example\"" "$root/etc/default/$service" ||
    fail "/etc/default/$service shows no example '#$name=\"$example\"'"
done
users_file="$root/etc/board-software/users"
[ "$(stat -c '%a %U' "$users_file")" = "640 root" ] || fail "users file: $(stat -c '%a %U:%G' "$users_file")"
grep -q -v -E '^(#|$)' "$users_file" && fail "the shipped users file lists someone: $(grep -v -E '^(#|$)' "$users_file")"

# --- unit files: what they promise, and systemd-analyze accepts them
units="$root/usr/lib/systemd/system"
expect_line() {
  grep -q -x -F "$2" "$1" || fail "${1##*/} lacks '$2'"
}
for line in "EnvironmentFile=/etc/default/ttyrelay" "User=ttyrelay" "SupplementaryGroups=dialout" \
    "ExecStart=/usr/sbin/ttyrelay -s \${TTYRELAY_PORT} -t \${TTYRELAY_DEVICE} -b \${TTYRELAY_BAUD} -h \${TTYRELAY_HOSTS} \$TTYRELAY_PACKETS \$TTYRELAY_OPTIONS \$TTYRELAY_TLS \$TTYRELAY_MQTT" \
    "SupplementaryGroups=board-auth" \
    "KillSignal=SIGINT" "CapabilityBoundingSet=" "RestrictAddressFamilies=AF_INET AF_INET6"; do
  expect_line "$units/ttyrelay.service" "$line"
done
for line in "EnvironmentFile=/etc/default/paneld" "User=paneld" "SupplementaryGroups=board-auth" \
    "ExecStart=/usr/sbin/paneld \${PANELD_ROOT} \$PANELD_OPTIONS \$PANELD_TLS" \
    "AmbientCapabilities=CAP_NET_BIND_SERVICE" "CapabilityBoundingSet=CAP_NET_BIND_SERVICE" \
    "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX"; do
  expect_line "$units/paneld.service" "$line"
done
# One value for the packets: the settings' line, and what the unit and the
# start script use when a settings file of an earlier version lacks it; such
# a file sets no broker either.
packets="--lines --gap 20"
expect_line "$root/etc/default/ttyrelay" "TTYRELAY_PACKETS=\"$packets\""
expect_line "$units/ttyrelay.service" "Environment=\"TTYRELAY_PACKETS=$packets\""
expect_line "$root/usr/share/board-software/init.d/S50ttyrelay" "TTYRELAY_PACKETS=\"$packets\""
expect_line "$units/ttyrelay.service" "Environment=\"TTYRELAY_MQTT=\""
expect_line "$root/usr/share/board-software/init.d/S50ttyrelay" "TTYRELAY_MQTT="
# The session key is made by root ("+", past User= and the sandbox) before
# the program reads it; a key that cannot be made ("-") leaves the program
# to say why. The relay's state files stay readable by the panel's status
# script and outlive any one relay of several.
[ -x "$root/usr/libexec/board-session-key" ] || fail "the session key script is not executable"
[ ! -e "$root/etc/board-software/session.key" ] || fail "a session key ships or the install made one"
for line in "ttyrelay.service:ExecStartPre=-+/usr/libexec/board-session-key" \
    "ttyrelay@.service:ExecStartPre=-+/usr/libexec/board-session-key" \
    "paneld.service:ExecStartPre=-+/usr/libexec/board-session-key" \
    "ttyrelay.service:RuntimeDirectory=ttyrelay" "ttyrelay.service:RuntimeDirectoryMode=0755" \
    "ttyrelay.service:RuntimeDirectoryPreserve=yes" "ttyrelay.service:UMask=0022"; do
  expect_line "$units/${line%%:*}" "${line#*:}"
done
grep -q -E '^z +/etc/board-software/session\.key +0640 +root +board-auth +-$' \
  "$root/usr/lib/tmpfiles.d/board-software.conf" || fail "tmpfiles does not keep the session key's owner and mode"
for line in "Restart=on-failure" "NoNewPrivileges=yes" "ProtectSystem=strict" "ProtectHome=yes" \
    "PrivateTmp=yes" "WantedBy=multi-user.target"; do
  expect_line "$units/ttyrelay.service" "$line"
  expect_line "$units/paneld.service" "$line"
done
# The per-device unit: the single one but for the lines that make it one
# relay per device, which the device unit starts and stops.
template="$units/ttyrelay@.service"
for line in "BindsTo=dev-%i.device" "After=dev-%i.device network.target" "WantedBy=dev-%i.device" \
    "EnvironmentFile=/etc/default/ttyrelay" "EnvironmentFile=-/etc/default/ttyrelay-%i" \
    "ExecStart=/usr/sbin/ttyrelay -s \${TTYRELAY_PORT} -t /dev/%I -b \${TTYRELAY_BAUD} -h \${TTYRELAY_HOSTS} \$TTYRELAY_PACKETS \$TTYRELAY_OPTIONS \$TTYRELAY_TLS \$TTYRELAY_MQTT"; do
  expect_line "$template" "$line"
done
# The instance file after the common one: systemd lets the later file win.
[ "$(grep '^EnvironmentFile=' "$template" | tr '\n' ' ')" = \
  "EnvironmentFile=/etc/default/ttyrelay EnvironmentFile=-/etc/default/ttyrelay-%i " ] ||
  fail "ttyrelay@.service reads its settings files in another order"
settings_lines() {
  grep -v -E '^(#|$|Description=|After=|BindsTo=|ExecStart=|EnvironmentFile=|WantedBy=)' "$1" | LC_ALL=C sort
}
[ "$(settings_lines "$units/ttyrelay.service")" = "$(settings_lines "$template")" ] ||
  fail "ttyrelay@.service differs from ttyrelay.service in user, hardening or options:
$(diff <(settings_lines "$units/ttyrelay.service") <(settings_lines "$template"))"
# A relay that cannot open its device ends at once: a start limit keeps
# either unit from restarting it for ever.
for unit in ttyrelay.service ttyrelay@.service; do
  expect_line "$units/$unit" "StartLimitBurst=5"
  expect_line "$units/$unit" "StartLimitIntervalSec=60"
done

# An instance is verified through a link named as it, beside the package's
# tree.
instances="$scratch/instances"
mkdir "$instances"
ln -s "$template" "$instances/ttyrelay@ttyS1.service"
# verify wants the programs that ExecStart and ExecStartPre name at their
# installed place: private mounts of /usr/sbin and /usr/libexec hold them
# for the check. Its warnings do not change its exit status, so any output
# fails too.
verify_output=$(unshare -m -- sh -c '
    mount -t tmpfs tmpfs /usr/sbin && cp "$1"/usr/sbin/ttyrelay "$1"/usr/sbin/paneld /usr/sbin/ &&
    mount -t tmpfs tmpfs /usr/libexec && cp "$1"/usr/libexec/board-session-key /usr/libexec/ &&
    cd / && SYSTEMD_LOG_LEVEL=notice systemd-analyze verify --man=no \
      "$1"/usr/lib/systemd/system/ttyrelay.service "$1"/usr/lib/systemd/system/paneld.service \
      "$2"/ttyrelay@ttyS1.service' \
    sh "$root" "$instances" 2>&1) || fail "systemd-analyze verify: $verify_output"
[ -z "$verify_output" ] || fail "systemd-analyze verify warns: $verify_output"

# --- man pages
for page in ttyrelay:"-s -t -b -h -c -w -r --listen --origin --auth --cert --key --frame --flow --rs485 --binary --gap --lines SIGHUP wss:// 401 403 429 board_session openssl TTYRELAY_OPTIONS TTYRELAY_PACKETS TTYRELAY_TLS --mqtt --mqtt-topic --mqtt-buffer --mqtt-auth --mqtt-ca --writers --writer-idle --session-key mqtts:// /status /tx TTYRELAY_MQTT /etc/board-software/mqtt-auth ttyrelay@.service /etc/default/ttyrelay- /etc/board-software/users /etc/board-software/tls --help --version" \
    paneld:"root -c --script-time --per-address --listen --port --auth --cert --key SIGHUP https:// Secure subjectAltName 401 403 429 board_session REMOTE_USER openssl mkpasswd PANELD_OPTIONS PANELD_TLS /etc/board-software/users /etc/board-software/tls 400 503 504 --help --version"; do
  name=${page%%:*}
  file="$scratch/$name.8"
  zcat "$root/usr/share/man/man8/$name.8.gz" >"$file"
  warnings=$(LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z "$file" 2>&1) || true
  [ -z "$warnings" ] || fail "$name.8: $warnings"
  # Hyphenation off: a word cut at the end of a line is still named.
  text=$(LC_ALL=C.UTF-8 groff -man -rHY=0 -Tascii -P-cbou "$file")
  for option in ${page#*:}; do
    grep -q -e "$option" <<<"$text" || fail "$name.8 does not name $option"
  done
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS FILES SIGNALS "EXIT STATUS" EXAMPLE; do
    grep -q "^$section" <<<"$text" || fail "$name.8 lacks the section $section"
  done
done

# --- what Debian asks of a package's documentation
doc="$root/usr/share/doc/board-software"
# gzip -n: no file name (flag byte 0) and no time (4 bytes of 0), so the
# same sources make the same package.
for file in "$doc/changelog.gz" "$root"/usr/share/man/man8/*.8.gz; do
  [ "$(od -A n -t x1 -j 3 -N 5 "$file" | tr -d ' ')" = 0000000000 ] ||
    fail "${file#"$root"} keeps a name or time: gzip -n it"
done
[ "$(zcat "$doc/changelog.gz" | sed -n '1s/^board-software (\([^)]*\)).*/\1/p')" = \
  "$(dpkg-deb -f "$amd64_deb" Version)" ] || fail "the changelog's version is not the package's"
head -n 1 "$doc/copyright" | grep -q -x -F \
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ||
  fail "copyright is not in the machine-readable format"
# lintian's errors fail; its warnings are for the maintainers to read.
if command -v lintian >/dev/null; then
  for deb in "$amd64_deb" "$armhf_deb"; do
    lintian_output=$(lintian --tag-display-limit 0 "$deb" 2>&1) || true
    [ -n "$lintian_output" ] && note "lintian ${deb##*/}:"$'\n'"$lintian_output"
    grep -q '^E: ' <<<"$lintian_output" && fail "lintian finds errors in ${deb##*/}"
  done
else
  note "lintian is not installed (Debian package lintian): the packages are not checked against Debian's policy"
fi

# --- armhf: the same tree in the package and the tarball, ARM programs
arm_root="$scratch/arm"
mkdir "$arm_root"
dpkg-deb -x "$armhf_deb" "$arm_root"
[ "$(files_below "$arm_root")" = "$expected_files" ] || fail "armhf package tree differs"
expect_board_programs "$arm_root"
[ "$(dpkg-deb -f "$armhf_deb" Architecture)" = armhf ] || fail "armhf package architecture"
[ "$(dpkg-deb --ctrl-tarfile "$armhf_deb" | tar -xO ./conffiles | LC_ALL=C sort)" = "$conffiles" ] ||
  fail "armhf conffiles"
tar_root="$scratch/tar"
mkdir "$tar_root"
tar -xzf "$armhf_tar" -C "$tar_root"
[ "$(files_below "$tar_root")" = "$expected_files" ] || fail "armhf tarball tree differs"
# Unpacked at / by root, the file keeps a mode that lets only root read it.
tar_users=$(tar -tvzf "$armhf_tar" etc/board-software/users)
[[ $tar_users == "-rw-r----- root/root "* || $tar_users == "-rw-r----- 0/0 "* ]] ||
  fail "tarball users file: $tar_users"
for program in ttyrelay paneld; do
  grep -q 'Machine: *ARM$' <<<"$(readelf -h "$arm_root/usr/sbin/$program")" || fail "$program is not for ARM"
  cmp -s "$arm_root/usr/sbin/$program" "$tar_root/usr/sbin/$program" || fail "tarball $program differs"
done

note "PASS"
