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
# Stops at the first configuration that fails; exits non-zero on any failure.
# Usage: scripts/test.sh [format|native|asan|fuzz|tsan|notls|arm|package ...]   (default: all eight)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

"$root/scripts/setup.sh"

configure_args() {
  case "$1" in
    native) echo "" ;;
    asan)   echo "-DBOARD_SANITIZE=address" ;;
    fuzz)   echo "-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DBOARD_FUZZ=ON -DBUILD_TESTING=OFF" ;;
    tsan)   echo "-DBOARD_SANITIZE=thread" ;;
    notls)  echo "-DBOARD_TLS=OFF" ;;
    arm)    echo "-DCMAKE_TOOLCHAIN_FILE=$root/cmake/arm-linux-gnueabihf.cmake" ;;
    *) echo "unknown configuration: $1" >&2; exit 2 ;;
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

run_configuration() {
  local name=$1 dir="$root/build/$1"
  echo "=== $name: configure and build"
  # shellcheck disable=SC2046
  cmake -S "$root" -B "$dir" -DBOARD_WERROR=ON $(configure_args "$name") >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "=== $name: test"
  # Sanitizer runtimes need the fixed memory layout of a process without ASLR.
  # shellcheck disable=SC2046
  (cd "$dir" && setarch "$(uname -m)" -R ctest -j $((jobs * 2)) --output-on-failure --timeout 300 $(ctest_args "$name"))
}

run_package_tests() {
  "$root/scripts/package.sh"
  echo "=== package: test"
  local t
  for t in "$root"/tests/package/*_test.sh; do
    "$t" "$root/build/packages"
  done
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

configurations=("$@")
((${#configurations[@]})) || configurations=(format native asan fuzz tsan notls arm package)
for c in "${configurations[@]}"; do
  case "$c" in
    format)  echo "=== format"; "$root/scripts/check-format.sh" ;;
    package) run_package_tests ;;
    *)       run_configuration "$c" ;;
  esac
done
