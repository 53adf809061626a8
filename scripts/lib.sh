# Shared by the scripts and the benches: install what is missing, build, and start a demo service.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
JOBS="${JOBS:-$(nproc 2>/dev/null || echo 2)}"

NATIVE_PACKAGES=(build-essential cmake ninja-build pkg-config git
  duktape-dev libboost1.81-dev nlohmann-json3-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libunistring-dev clang libclang-rt-14-dev qemu-user-static binfmt-support procps)

# The gateway runs 32-bit x86 Linux: a cross compiler plus the i386 builds of
# the libraries, installed beside the native ones through Debian multiarch.
# duktape's headers come from the native duktape-dev (they are the same for
# every architecture; cmake/i386.cmake explains the rest). No benchmarks.
I386_PACKAGES=(g++-i686-linux-gnu
  libduktape207:i386 libboost1.81-dev:i386 libssl-dev:i386
  libgtest-dev:i386 libgmock-dev:i386 libunistring-dev:i386)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Installs the named Debian packages that are not installed yet.
install_packages() {
  local missing=()
  local p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    as_root apt-get update -qq
    DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

# Lets dpkg install i386 packages; the next install_packages fetches their lists.
enable_i386_architecture() {
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    echo "Adding the i386 architecture to dpkg"
    as_root dpkg --add-architecture i386
  fi
}

# Succeeds when this machine runs 32-bit x86 programs: the kernel must have
# IA-32 emulation, and the i386 loader must be installed. Builds a tiny
# program with the cross compiler (a failure there is an error, not an
# answer) and runs it.
can_run_i386() {
  local dir ok=1
  dir="$(mktemp -d)"
  printf 'int main(void) { return sizeof(void *) == 4 ? 0 : 1; }\n' >"$dir/probe.c"
  if ! i686-linux-gnu-gcc -o "$dir/probe" "$dir/probe.c"; then
    rm -rf "$dir"
    echo "i386: the cross compiler cannot build a program" >&2
    exit 1
  fi
  if "$dir/probe" 2>/dev/null; then
    ok=0
  fi
  rm -rf "$dir"
  return "$ok"
}

# Fails unless every ELF program in <dir> is a 32-bit x86 one, so that a
# toolchain that silently built for the host cannot pass as an i386 run.
check_all_i386() {
  local f header found=0
  for f in "$1"/*; do
    [ -f "$f" ] && [ -x "$f" ] || continue
    [ "$(head -c 4 "$f" | tail -c 3)" = ELF ] || continue
    found=1
    header="$(readelf -h "$f")"
    if ! grep -q 'Class:.*ELF32' <<<"$header" || ! grep -q 'Machine:.*80386' <<<"$header"; then
      echo "i386: $f is not a 32-bit x86 program" >&2
      return 1
    fi
  done
  if [ "$found" -eq 0 ]; then
    echo "i386: no programs were built in $1" >&2
    return 1
  fi
}

# The usual binfmt_misc line for qemu-user's static i386 emulator: 32-bit
# x86 ELF executables run through it, with the interpreter opened at
# registration (F) so that it works inside other mount namespaces too.
QEMU_I386_BINFMT=':qemu-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-i386-static:F'

# Programs run through the emulator are much slower, so the i386 tests
# run half as many at once.
i386_runs_emulated() {
  echo "i386: 32-bit programs run through qemu-i386-static"
  I386_JOBS=$(( (JOBS + 1) / 2 ))
  I386_EMULATED=1
}

# Succeeds when 32-bit x86 programs run here, natively or, where the kernel
# cannot run them, through qemu-i386-static registered with binfmt_misc
# (mounted and registered here when missing). Prints how they run.
ensure_i386_runner() {
  local fs=/proc/sys/fs/binfmt_misc
  I386_JOBS="$JOBS"
  I386_EMULATED=0
  if can_run_i386; then
    if head -n 1 "$fs/qemu-i386" 2>/dev/null | grep -qx enabled; then
      i386_runs_emulated
    else
      echo "i386: 32-bit programs run on this machine"
    fi
    return 0
  fi
  if [ ! -e "$fs/register" ]; then
    as_root mount -t binfmt_misc binfmt_misc "$fs" 2>/dev/null || true
  fi
  if [ -e "$fs/register" ] && [ ! -e "$fs/qemu-i386" ] && [ -x /usr/bin/qemu-i386-static ]; then
    echo "i386: registering qemu-i386-static with binfmt_misc"
    printf '%s\n' "$QEMU_I386_BINFMT" | as_root tee "$fs/register" >/dev/null 2>&1 || true
  fi
  if can_run_i386; then
    i386_runs_emulated
    return 0
  fi
  return 1
}

# The trees and their options are the presets of CMakePresets.json (cmake
# --list-presets); presets are read from the repository's top directory.

# configure_and_build <preset> [build dir]: configures the preset's tree,
# or the same tree in another directory, and builds it.
configure_and_build() {
  local preset="$1" dir="${2:-}"
  if [ -n "$dir" ]; then
    # A build preset names its configure preset's directory; another one is
    # built by directory, with the targets a plain build builds.
    (cd "$ROOT" && cmake --preset "$preset" -B "$dir")
    cmake --build "$dir" -j "$JOBS"
  else
    (cd "$ROOT" && cmake --preset "$preset" && cmake --build --preset "$preset" -j "$JOBS")
  fi
}

# run_tests <preset> [ctest options...]: runs the preset's tests (time
# limit, output on failure and environment from the preset), JOBS at once
# unless the options say otherwise.
run_tests() {
  local preset="$1" jobs=(-j "$JOBS") a
  shift
  for a in "$@"; do
    case "$a" in -j*|--parallel*) jobs=() ;; esac
  done
  (cd "$ROOT" && ctest --preset "$preset" "${jobs[@]}" "$@")
}

# A loopback port that nobody listens on now; the kernel picks it, so it is
# very likely still free a moment later.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# wait_ready <url>: succeeds once the URL answers (any status), fails after
# 10 s.
wait_ready() {
  local i
  for i in $(seq 100); do
    if [ "$(curl -s -o /dev/null -w '%{http_code}' "$1")" != 000 ]; then return 0; fi
    sleep 0.1
  done
  echo "$(basename "$0"): $1 did not answer in 10 s" >&2
  return 1
}

# bench_tree <dir> <port>: a fresh demo product tree at <dir> whose service
# listens on <port>, laid out as for scripts/demo and made the product that
# programs started from here see (GWDIR, ZMDIR, the tree's programs first on
# PATH).
bench_tree() {
  rm -rf "$1"
  "$ROOT/scripts/demo-tree" --port "$2" "$1"
  export GWDIR="$1/gw" ZMDIR="$1/zm"
  export PATH="$1/zm/bin:$PATH"
}

# start_bench_halvard <build dir> <port>: starts the build's halvard on the
# product of bench_tree, logging errors only, with HALVARD_PID its pid and
# HALVARD its address; waits until it answers and loads the VERIDANE policy.
start_bench_halvard() {
  "$1/bin/halvard" -conf halvard.json -log error &
  HALVARD_PID=$!
  HALVARD="http://127.0.0.1:$2"
  wait_ready "$HALVARD/mode"
  curl -s -o /dev/null "$HALVARD/reload?mode=VERIDANE&state_dir=$GWDIR/state/local/REZ"
  echo "halvard mode: $(curl -s "$HALVARD/mode")"
}
