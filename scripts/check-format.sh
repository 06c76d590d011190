#!/usr/bin/env bash
# Checks that every C++ file of the project is formatted as .clang-format
# says; lists the lines that are not and exits non-zero when there are any.
# Usage: scripts/check-format.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
mapfile -t files < <(find . \( -path ./build -o -name node_modules -o -path ./.git \) -prune -o \
  -type f \( -name '*.cpp' -o -name '*.h' \) -print | sort)
((${#files[@]})) || exit 0
clang-format --dry-run -Werror "${files[@]}"
