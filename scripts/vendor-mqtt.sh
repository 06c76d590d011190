#!/usr/bin/env bash
# Puts the fleet page's MQTT client into the panel: installs the npm package
# `mqtt` (MQTT.js) at the version that panel/vendor/package-lock.json pins,
# with `npm ci`, and copies its browser build and its licence into
# panel/htdocs/vendor/mqtt/, which git ignores and paneld serves (and the
# packages install with the rest of panel/htdocs). Skips what is up to date;
# safe to run again. Needs npm (scripts/setup.sh installs it) and the npm
# registry.
# Usage: scripts/vendor-mqtt.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
vendor="$root/panel/vendor"
package="$vendor/node_modules/mqtt"
target="$root/panel/htdocs/vendor/mqtt"
# What the page loads, and the terms it comes under, as the package names them.
files=(dist/mqtt.min.js LICENSE.md)

say() { printf 'vendor-mqtt: %s\n' "$*"; }

command -v npm >/dev/null 2>&1 || {
    say "npm is missing: run scripts/setup.sh (or apt-get install nodejs npm) first" >&2
    exit 1
}

# The version the lock file pins, and the one installed (empty when none is).
version_of() { node -p "require(process.argv[1])$2" "$1" 2>/dev/null || true; }
locked=$(version_of "$vendor/package-lock.json" "['packages']['node_modules/mqtt'].version")
installed=$(version_of "$package/package.json" ".version")
[[ -n $locked ]] || { say "panel/vendor/package-lock.json pins no mqtt" >&2; exit 1; }

if [[ $installed != "$locked" ]]; then
    say "installing mqtt $locked (npm ci in panel/vendor)"
    # --ignore-scripts: only files are taken from the package, nothing runs.
    (cd "$vendor" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
fi

mkdir -p "$target"
copied=false
for file in "${files[@]}"; do
    [[ -f $package/$file ]] || { say "mqtt $locked has no $file" >&2; exit 1; }
    if ! cmp -s "$package/$file" "$target/${file##*/}"; then
        cp "$package/$file" "$target/${file##*/}"
        chmod 0644 "$target/${file##*/}"
        copied=true
    fi
done
if $copied; then say "mqtt $locked: ${files[*]##*/} in panel/htdocs/vendor/mqtt/"; fi
