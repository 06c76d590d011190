#!/usr/bin/env bash
# Builds the board software's packages with CPack into build/packages:
#   board-software_<version>_armhf.deb      for the board's 32-bit ARM Debian
#   board-software_<version>_armhf.tar.gz   the same installed tree, for other systems
#   board-software_<version>_amd64.deb      for a PC (the host's build)
# Uses the build trees of the test command (build/arm, build/native), so
# after scripts/test.sh nothing is compiled again; in a fresh clone it builds
# the two programs there.
# Usage: scripts/package.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/build/packages"
jobs=$(nproc)

"$root/scripts/setup.sh" --package

# The packages install below /usr, and their settings below /etc.
package_tree() {
  local name=$1 generators=$2 dir="$root/build/$1"
  shift 2
  echo "=== package: $name"
  cmake -S "$root" -B "$dir" -DBOARD_WERROR=ON -DCMAKE_INSTALL_PREFIX=/usr "$@" >/dev/null
  cmake --build "$dir" -j "$jobs" --target ttyrelay paneld
  (cd "$dir" && cpack -G "$generators" -B "$out" >/dev/null)
}

rm -rf "$out"
package_tree arm "DEB;TGZ" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/arm-linux-gnueabihf.cmake"
package_tree native DEB
rm -rf "$out/_CPack_Packages"
(cd "$out" && ls -l -- *.deb *.tar.gz)
