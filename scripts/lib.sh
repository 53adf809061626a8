# Shared by scripts/demo and scripts/test: install what is missing, build.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
JOBS="$(nproc 2>/dev/null || echo 2)"

NATIVE_PACKAGES=(build-essential cmake ninja-build pkg-config git
  duktape-dev libcpp-httplib-dev nlohmann-json3-dev libre2-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev)

# The gateway runs 32-bit x86 Linux: a cross compiler plus the i386 builds of
# the libraries, installed beside the native ones through Debian multiarch.
# duktape's headers come from the native duktape-dev (they are the same for
# every architecture; cmake/i386.cmake explains the rest). No benchmarks.
I386_PACKAGES=(g++-i686-linux-gnu
  libduktape207:i386 libcpp-httplib-dev:i386 libre2-dev:i386 libssl-dev:i386
  libgtest-dev:i386 libgmock-dev:i386)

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

# configure_and_build <build dir> [cmake options...]
configure_and_build() {
  local dir="$1"
  shift
  cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
  cmake --build "$dir" -j "$JOBS"
}
