#!/usr/bin/env bash
# Builds and tests the board software in every configuration that matters:
#   format   every C++ file as .clang-format says (scripts/check-format.sh)
#   native   the host build, every test
#   asan     AddressSanitizer + UndefinedBehaviorSanitizer, every test
#   fuzz     the libFuzzer targets of fuzz/, built with clang, ASan and UBSan,
#            each run for 30 s from its seed corpus; any crash fails
#   tsan     ThreadSanitizer, the tests of the threaded relay
#   notls    the host build without TLS (-DBOARD_TLS=OFF), every test
#   arm      the board's 32-bit ARM build, every test under qemu
#   package  the packages, made from the native and arm builds
#            (scripts/package.sh), unpacked, installed and run
# Every configuration asked for runs, also after one has failed; the run ends
# with one table (configuration, tests passed, tests failed, time taken) and
# exits non-zero when any configuration failed. A configuration that cannot
# be built shows "build failed". The format check counts as one test, and
# each package test script as one.
# Usage: scripts/test.sh [format|native|asan|fuzz|tsan|notls|arm|package ...]   (default: all eight)
#        scripts/test.sh --help   (the configurations, what each does, its usual time)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
all_configurations=(format native asan fuzz tsan notls arm package)

# The times are estimated shares of the whole run's 28 minutes on the 2-core
# CI machine, by what each configuration builds and runs; none was timed alone.
usage() {
  cat <<'EOF_USAGE'
Usage: scripts/test.sh [CONFIGURATION ...]

Builds and tests the board software; with no configuration, all eight in
this order. Every configuration asked for runs, also after one has failed;
the run ends with a table of tests passed, tests failed and time taken per
configuration, and exits non-zero when any failed.

Configurations (usual time on 2 cores, an estimate: the whole run takes
about 28 minutes there):
  format    every C++ file as .clang-format says (check-format.sh)   ~1 min
  native    the host build, every test, the browser tests too        ~6 min
  asan      AddressSanitizer + UndefinedBehaviorSanitizer build,
            every test but the browser tests                         ~7 min
  fuzz      the libFuzzer targets of fuzz/ (clang, ASan, UBSan),
            each run for 30 s from its seed corpus                   ~3 min
  tsan      ThreadSanitizer build, the tests of the threaded relay   ~4 min
  notls     the host build without TLS (-DBOARD_TLS=OFF),
            every test but the browser tests                         ~3 min
  arm       the board's 32-bit ARM build, every test but the
            browser tests under qemu                                 ~3 min
  package   the packages from the native and arm builds
            (scripts/package.sh): contents, units, the ARM programs
            under qemu, start and maintainer scripts, lintian        ~1 min

Each builds in build/CONFIGURATION; Debian packages that are missing are
installed first (scripts/setup.sh).

Options:
  -h, --help   show this help
EOF_USAGE
}

configurations=("$@")
((${#configurations[@]})) || configurations=("${all_configurations[@]}")
# A misspelt name stops the run before hours of work, not after.
for c in "${configurations[@]}"; do
  case "$c" in
    -h | --help) usage; exit 0 ;;
  esac
  case " ${all_configurations[*]} " in
    *" $c "*) ;;
    *) echo "unknown configuration: $c" >&2
       echo "usage: $0 [$(IFS='|'; echo "${all_configurations[*]}") ...]; $0 --help lists them" >&2
       exit 2 ;;
  esac
done

"$root/scripts/setup.sh"

configure_args() {
  case "$1" in
    native) echo "" ;;
    asan)   echo "-DBOARD_SANITIZE=address" ;;
    fuzz)   echo "-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DBOARD_FUZZ=ON -DBUILD_TESTING=OFF" ;;
    tsan)   echo "-DBOARD_SANITIZE=thread" ;;
    notls)  echo "-DBOARD_TLS=OFF" ;;
    arm)    echo "-DCMAKE_TOOLCHAIN_FILE=$root/cmake/arm-linux-gnueabihf.cmake" ;;
  esac
}

ctest_args() {
  case "$1" in
    native) echo "" ;;
    tsan)   echo "-L threads" ;;   # ThreadSanitizer watches the threaded relay
    fuzz)   echo "-L fuzz" ;;
    *)      echo "-LE browser" ;;  # the browser test checks the page once, in the native build
  esac
}

# One row of the closing table per configuration: "NAME|PASSED|FAILED|SECONDS".
results=()
any_failed=false
started=0

record() {
  local name=$1 passed=$2 failed=$3 ok=$4
  results+=("$name|$passed|$failed|$((SECONDS - started))")
  if ! $ok; then
    any_failed=true
    case "$failed" in
      *[!0-9]*) echo "=== $name: FAILED ($failed)" ;;
      *)        echo "=== $name: FAILED ($failed failed)" ;;
    esac
  fi
}

run_configuration() {
  local name=$1 dir="$root/build/$1" log status summary total failed
  echo "=== $name: configure and build"
  # shellcheck disable=SC2046
  if ! cmake -S "$root" -B "$dir" -DBOARD_WERROR=ON $(configure_args "$name") >/dev/null ||
     ! cmake --build "$dir" -j "$jobs"; then
    record "$name" - "build failed" false
    return
  fi
  echo "=== $name: test"
  # CTest's own summary ("99% tests passed, 2 tests failed out of 488") is
  # kept from its output for the table.
  log="$dir/ctest.log"
  # Sanitizer runtimes need the fixed memory layout of a process without ASLR.
  # shellcheck disable=SC2046
  (cd "$dir" && setarch "$(uname -m)" -R ctest -j $((jobs * 2)) --output-on-failure --timeout 300 $(ctest_args "$name")) 2>&1 |
    tee "$log" && status=0 || status=$?
  summary=$(sed -n 's/^[0-9]*% tests passed, \([0-9]*\) tests\{0,1\} failed out of \([0-9]*\)$/\1 \2/p' "$log" | tail -n 1)
  if [ -z "$summary" ]; then
    # No summary: CTest found no tests, or could not run them at all.
    if ((status == 0)); then
      record "$name" 0 0 true
    else
      record "$name" - "ctest failed" false
    fi
    return
  fi
  read -r failed total <<<"$summary"
  if ((status == 0 && failed == 0)); then
    record "$name" "$((total - failed))" "$failed" true
  else
    record "$name" "$((total - failed))" "$failed" false
  fi
}

run_format_check() {
  echo "=== format"
  if "$root/scripts/check-format.sh"; then
    record format 1 0 true
  else
    record format 0 1 false
  fi
}

# Each test script runs, also after another has failed.
run_package_tests() {
  local t passed=0 failed=0
  if ! "$root/scripts/package.sh"; then
    record package - "build failed" false
    return
  fi
  echo "=== package: test"
  for t in "$root"/tests/package/*_test.sh; do
    if "$t" "$root/build/packages"; then
      passed=$((passed + 1))
    else
      failed=$((failed + 1))
      echo "=== package: $(basename "$t") FAILED"
    fi
  done
  if ((failed == 0)); then
    record package "$passed" 0 true
  else
    record package "$passed" "$failed" false
  fi
}

print_table() {
  local row name passed failed seconds
  echo "=== summary"
  printf '%-14s %8s %14s %9s\n' configuration passed failed time
  for row in "${results[@]}"; do
    IFS='|' read -r name passed failed seconds <<<"$row"
    printf '%-14s %8s %14s %5dm%02ds\n' "$name" "$passed" "$failed" $((seconds / 60)) $((seconds % 60))
  done
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

for c in "${configurations[@]}"; do
  started=$SECONDS
  case "$c" in
    format)  run_format_check ;;
    package) run_package_tests ;;
    *)       run_configuration "$c" ;;
  esac
done
print_table
if $any_failed; then
  exit 1
fi
