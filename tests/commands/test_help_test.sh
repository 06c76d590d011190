#!/usr/bin/env bash
# The test command's help: --help and -h answer at once (nothing installed,
# built or run) and give every configuration the command accepts a line of
# its own with its usual time; a misspelt configuration points to --help.
set -euo pipefail
script="$1/scripts/test.sh"

fail() {
  echo "test_help_test: FAIL: $*" >&2
  exit 1
}

# The command's own list, so that a configuration added later is checked too.
read -r -a accepted < <(sed -n 's/^all_configurations=(\(.*\))$/\1/p' "$script")
((${#accepted[@]})) || fail "no all_configurations=(...) line in $script"

for option in --help -h; do
  help=$(timeout 10 "$script" "$option") || fail "$option ended with status $?"
  for c in "${accepted[@]}"; do
    # An entry is the line naming it and the lines below it up to the next.
    entry=$(awk -v c="$c" '$1 == c { on = 1; print; next } on && /^  [a-z]/ { on = 0 } on' <<<"$help")
    [ -n "$entry" ] || fail "$option does not name $c:
$help"
    grep -Eq '~[0-9]+ min' <<<"$entry" || fail "$option gives $c no usual time:
$entry"
  done
  grep -q estimate <<<"$help" || fail "$option does not say that its times are estimates"
done

if message=$(timeout 10 "$script" nativ 2>&1); then
  fail "a misspelt configuration was taken"
fi
grep -q -- "--help" <<<"$message" || fail "a misspelt configuration does not point to --help: $message"
echo "test_help_test: passed"
