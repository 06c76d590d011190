# Shared by the package tests (bash): failure reports, bounded waits,
# throw-away folders and private network namespaces.

# Generous: the ARM programs run under an emulator.
WAIT_LIMIT_TENTHS=300

test_name=$(basename "$0" .sh)

fail() {
  echo "$test_name: FAIL: $*" >&2
  exit 1
}

note() {
  echo "$test_name: $*"
}

# Polls a command every tenth of a second until it succeeds or the limit
# runs out; says what it waited for when it gives up.
wait_for() {
  local what=$1 tenths=0
  shift
  until "$@"; do
    tenths=$((tenths + 1))
    [ "$tenths" -le "$WAIT_LIMIT_TENTHS" ] || fail "timed out waiting for $what"
    sleep 0.1
  done
}

# A folder that is removed when the test ends, whatever the outcome.
scratch=$(mktemp -d)
cleanup_steps=()
run_cleanup() {
  local step
  for step in "${cleanup_steps[@]}"; do eval "$step" || true; done
  rm -rf "$scratch"
}
trap run_cleanup EXIT

# The one package of an architecture in the packages folder.
package_file() {
  local dir=$1 arch=$2 ext=$3 found
  found=$(find "$dir" -maxdepth 1 -name "board-software_*_$arch.$ext" | head -n 1)
  [ -n "$found" ] || fail "no $arch .$ext package in $dir"
  echo "$found"
}

# Runs this script again inside a network namespace of its own with the
# loopback up (as root, or in a user namespace where that is allowed).
reexec_in_network_namespace() {
  if [ "${IN_TEST_NETNS:-}" != 1 ]; then
    local unshare=(unshare -n)
    [ "$(id -u)" -eq 0 ] || unshare=(unshare -r -n)
    rm -rf "$scratch"  # exec skips the exit trap; the new run makes its own
    IN_TEST_NETNS=1 exec "${unshare[@]}" -- "$BASH" "$0" "$@"
  fi
  ip link set lo up || fail "cannot bring the loopback up"
}

# True when something accepts TCP connections on the loopback port.
port_open() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

port_closed() {
  ! port_open "$1"
}

# Pids of the processes that run the given program file.
pids_of() {
  local exe=$1 p
  for p in /proc/[0-9]*; do
    [ "$p/exe" -ef "$exe" ] && echo "${p#/proc/}"
  done
  return 0
}

# Two linked pseudo-terminals: the relay's serial device at $1, the device
# side at $2. Sets socat_pid.
start_serial_pair() {
  socat "pty,raw,echo=0,link=$1" "pty,raw,echo=0,link=$2" &
  socat_pid=$!
  cleanup_steps+=("kill $socat_pid 2>/dev/null")
  wait_for "the pseudo-terminals" test -e "$1" -a -e "$2"
}
