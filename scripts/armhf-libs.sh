#!/usr/bin/env bash
# Unpacks the board's 32-bit ARM builds of the libraries the programs link
# (OpenSSL, the C library's crypt, Eclipse Paho's MQTT client) from Debian's
# armhf packages
# into build/armhf-libs/root, where the cross build's toolchain file looks.
# The packages are only downloaded and unpacked, never installed: with
# Debian's armhf C library installed system-wide, dynamic ARM test programs
# would load it instead of the cross toolchain's. Apt works on a state of
# its own here, so the machine's package lists and architectures stay as
# they are. Safe to run again: a complete folder of the same packages is
# left alone.
# Usage: scripts/armhf-libs.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
dir="$root/build/armhf-libs"
packages=(libssl-dev:armhf libcrypt-dev:armhf libpaho-mqtt-dev:armhf)
# The file that says every package above was unpacked; it lists them, so
# that a folder unpacked for fewer packages is made again.
done_mark="$dir/root/.complete"

[ "$(cat "$done_mark" 2>/dev/null)" = "${packages[*]}" ] && exit 0
echo "setup: unpacking the armhf builds of ${packages[*]} into $dir"
rm -rf "$dir"
mkdir -p "$dir/lists/partial" "$dir/cache/archives/partial" "$dir/debs" "$dir/root"
apt_options=(
  -qq
  -o APT::Architecture=armhf -o APT::Architectures::=armhf
  -o Dir::State::Lists="$dir/lists" -o Dir::Cache="$dir/cache"
  -o Dir::State::status=/dev/null -o Debug::NoLocking=1
  -o APT::Sandbox::User="$(id -un)"
)
apt-get "${apt_options[@]}" update
(cd "$dir/debs" && apt-get "${apt_options[@]}" download "${packages[@]}")
for deb in "$dir"/debs/*.deb; do
  dpkg-deb -x "$deb" "$dir/root"
done
echo "${packages[*]}" >"$done_mark"
