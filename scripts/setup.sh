#!/usr/bin/env bash
# Installs what building and testing the board software needs on a Debian
# machine, skipping whatever is there already. Safe to run again.
# Usage: scripts/setup.sh [--build-only]
#   --build-only   just what building and running the two programs needs
#                  (the main command), not the test toolchain
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  cmake g++ make socat util-linux   # build; pseudo-terminals and sessions for the demo
)
build_only=false
[ "${1:-}" = "--build-only" ] && build_only=true
if ! $build_only; then
  packages+=(
    googletest                      # unit tests
    g++-arm-linux-gnueabihf qemu-user-static   # the board's 32-bit ARM build, run under emulation
    chromium                        # the browser of the end-to-end test
    curl iproute2 procps            # process tests: HTTP client, namespaces, process tools
    python3-websockets              # a real client that pings (run with /usr/bin/python3)
  )
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# Node may come from another packaging than Debian's (with npm inside it).
$build_only || command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)   # real WebSocket and browser clients
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
fi

$build_only && exit 0

# Node packages of the test clients, pinned by the lock file.
if [ ! -d "$root/tests/node/node_modules/ws" ] || [ ! -d "$root/tests/node/node_modules/playwright-core" ]; then
  echo "setup: installing the Node test clients"
  (cd "$root/tests/node" && npm ci --no-audit --no-fund --loglevel=error)
fi
