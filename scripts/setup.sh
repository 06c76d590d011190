#!/usr/bin/env bash
# Installs what building and testing the board software needs on a Debian
# machine, skipping whatever is there already. Safe to run again.
# Usage: scripts/setup.sh [--build-only | --fleet | --package]
#   --build-only   just what building and running the two programs needs
#                  (the main command), not the test toolchain
#   --fleet        that, and what the main command's --fleet needs: the MQTT
#                  broker and the pages' browser libraries
#   --package      what building the packages needs (scripts/package.sh)
# Every mode but --build-only also puts the pages' browser libraries, pinned
# in panel/vendor (the fleet page's MQTT client, the live page's terminal),
# into panel/htdocs/vendor/ (scripts/vendor.sh): the packages and the
# browser tests need them.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  cmake g++ make socat util-linux   # build; pseudo-terminals and sessions for the demo
  iproute2                          # ss: which process holds a port the demo needs
  libssl-dev libcrypt-dev           # the libraries the programs link: OpenSSL, crypt,
  libpaho-mqtt-dev                  # and Eclipse Paho's MQTT client
)
cross_libraries=false
test_tools=false
page_client=true
mode=${1:-}
case "$mode" in
  --build-only) page_client=false ;;
  --fleet)
    packages+=(
      mosquitto mosquitto-clients   # the demo's broker, and clients to watch it
    ) ;;
  --package)
    packages+=(
      googletest                    # configuring a build tree reads its tests
      g++-arm-linux-gnueabihf       # the board's 32-bit ARM build
      dpkg-dev                      # Debian packaging tools
    )
    cross_libraries=true ;;
  "") test_tools=true; cross_libraries=true ;;
  *) echo "usage: $0 [--build-only | --fleet | --package]" >&2; exit 2 ;;
esac
if $test_tools; then
  packages+=(
    googletest                      # unit tests
    clang libclang-rt-14-dev        # the fuzz targets: clang with its libFuzzer and sanitizer runtimes
    clang-format                    # the format check
    g++-arm-linux-gnueabihf qemu-user-static   # the board's 32-bit ARM build, run under emulation
    chromium                        # the browser of the end-to-end test
    curl iproute2 procps            # process tests: HTTP client, namespaces, process tools
    apache2-utils                   # ab: the TLS test's load, which counts responses cut without close_notify
    mosquitto mosquitto-clients python3-paho-mqtt   # the broker of the MQTT tests, its clients
    dpkg-dev systemd groff-base python3-websockets lintian   # package tests: packaging tools, unit and man page checks, a WebSocket client, Debian policy
  )
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# Node may come from another packaging than Debian's (with npm inside it).
if { $test_tools || $page_client; } && ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)   # real WebSocket and browser clients; the pages' browser libraries
fi
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
fi

# The armhf builds of the libraries, for the board's build.
if $cross_libraries; then
  "$root/scripts/armhf-libs.sh"
fi

# The pages' browser libraries, pinned by their lock file.
if $page_client; then
  "$root/scripts/vendor.sh"
fi

$test_tools || exit 0

# Node packages of the test clients, pinned by the lock file.
if [ ! -d "$root/tests/node/node_modules/ws" ] || [ ! -d "$root/tests/node/node_modules/playwright-core" ]; then
  echo "setup: installing the Node test clients"
  (cd "$root/tests/node" && npm ci --no-audit --no-fund --loglevel=error)
fi
