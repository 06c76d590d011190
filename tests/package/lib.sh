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

# A throw-away authority in $1 and a certificate for localhost that it
# signed: $1/ca.pem (what clients trust), $1/board.pem (the certificate
# followed by its authority, as a site's chain comes), $1/board.key (mode
# 0600). openssl keeps its chatter to itself; no key reaches the output.
make_test_certificate() {
  local dir=$1
  mkdir -p "$dir"
  (
    umask 077
    cd "$dir"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
      -subj "/CN=board package test authority" -keyout ca.key -out ca.pem &&
      openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost \
        -keyout board.key -out board.csr &&
      printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >board.ext &&
      openssl x509 -req -in board.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
        -extfile board.ext -out leaf.pem &&
      cat leaf.pem ca.pem >board.pem
  ) >/dev/null 2>&1 || fail "openssl could not make the test certificate"
  chmod 0644 "$dir/ca.pem" "$dir/board.pem"
}
