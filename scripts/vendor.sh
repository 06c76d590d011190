#!/usr/bin/env bash
# Puts the browser libraries that the panel's pages load into the panel: the
# fleet page's MQTT client (the npm package `mqtt`, MQTT.js) and the live
# page's terminal (`@xterm/xterm` with `@xterm/addon-fit`, xterm.js). Installs
# them at the versions that panel/vendor/package-lock.json pins, with
# `npm ci`, and copies their browser builds and licences into
# panel/htdocs/vendor/, which git ignores and paneld serves (and the packages
# install with the rest of panel/htdocs), so that a board needs no network.
# Skips what is up to date; safe to run again. Needs npm (scripts/setup.sh
# installs it) and the npm registry.
# Usage: scripts/vendor.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
vendor="$root/panel/vendor"
htdocs_vendor="$root/panel/htdocs/vendor"

# Each package: its npm name, the folder below panel/htdocs/vendor/ that the
# pages load it from, and what the page loads and the terms it comes under,
# as the package names them.
packages=(
    "mqtt|mqtt|dist/mqtt.min.js LICENSE.md"
    "@xterm/xterm|xterm|lib/xterm.js css/xterm.css LICENSE"
    "@xterm/addon-fit|xterm-addon-fit|lib/addon-fit.js LICENSE"
)

say() { printf 'vendor: %s\n' "$*"; }

command -v npm >/dev/null 2>&1 || {
    say "npm is missing: run scripts/setup.sh (or apt-get install nodejs npm) first" >&2
    exit 1
}

# The version the lock file pins, and the one installed (empty when none is).
version_of() { node -p "require(process.argv[1])$2" "$1" 2>/dev/null || true; }
locked_of() { version_of "$vendor/package-lock.json" "['packages']['node_modules/$1'].version"; }
installed_of() { version_of "$vendor/node_modules/$1/package.json" ".version"; }

stale=false
for entry in "${packages[@]}"; do
    name=${entry%%|*}
    locked=$(locked_of "$name")
    [[ -n $locked ]] || { say "panel/vendor/package-lock.json pins no $name" >&2; exit 1; }
    [[ $(installed_of "$name") == "$locked" ]] || stale=true
done
if $stale; then
    say "installing the pinned packages (npm ci in panel/vendor)"
    # --ignore-scripts: only files are taken from the packages, nothing runs.
    (cd "$vendor" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
fi

for entry in "${packages[@]}"; do
    IFS='|' read -r name folder files <<<"$entry"
    package="$vendor/node_modules/$name"
    target="$htdocs_vendor/$folder"
    locked=$(locked_of "$name")
    mkdir -p "$target"
    copied=()
    for file in $files; do
        [[ -f $package/$file ]] || { say "$name $locked has no $file" >&2; exit 1; }
        if ! cmp -s "$package/$file" "$target/${file##*/}"; then
            cp "$package/$file" "$target/${file##*/}"
            chmod 0644 "$target/${file##*/}"
            copied+=("${file##*/}")
        fi
    done
    if ((${#copied[@]})); then say "$name $locked: ${copied[*]} in panel/htdocs/vendor/$folder/"; fi
done
