#!/usr/bin/env bash
# How a service copes with a merge worker program that dies as it starts (a
# missing shared library, a broken install): halvard runs from a demo tree
# whose bin/halvard-merge counts its start and then runs a program whose
# shared library is gone, so the loader complains and exits 127. One
# VERIDANE reload asks for a merge; then, for 5 s, the script counts the
# worker starts, the bytes the service wrote on its standard error and the
# error records about the worker, and reports the reload's answer.
#
#   bench/broken_merge_worker.sh [build dir]
#
# Default build/. Needs curl and a C compiler (cc).
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"
set +e +o pipefail

BUILD="$(cd "${1:-$ROOT/build}" && pwd)"
[[ -x "$BUILD/bin/halvard" ]] || { echo "no $BUILD/bin/halvard: build first" >&2; exit 2; }
command -v curl >/dev/null || { echo "curl is needed" >&2; exit 2; }
command -v cc >/dev/null || { echo "cc is needed" >&2; exit 2; }

WORK="$(mktemp -d /tmp/broken-merge-worker.XXXXXX)"
[[ -n "${KEEP:-}" ]] && echo "tree kept in $WORK" >&2 || trap 'rm -rf "$WORK"' EXIT
port="$(free_port)"
"$ROOT/scripts/demo-tree" --port "$port" "$WORK" >/dev/null
gw="$WORK/gw"
# The service runs from the tree's bin/, so the worker beside it is the broken one.
cp "$BUILD/bin/halvard" "$BUILD/bin/tolvane" "$gw/bin/"
mkdir -p "$WORK/lib"
echo 'int gone(void) { return 0; }' >"$WORK/gone.c"
echo 'int gone(void); int main(void) { return gone(); }' >"$WORK/main.c"
cc -shared -fPIC -o "$WORK/lib/libgone.so" "$WORK/gone.c" &&
  cc -o "$WORK/broken" "$WORK/main.c" -L"$WORK/lib" -lgone -Wl,-rpath,"$WORK/lib" ||
  { echo "cannot build the broken program" >&2; exit 2; }
rm "$WORK/lib/libgone.so"
cat >"$gw/bin/halvard-merge" <<SH
#!/bin/sh
echo x >> '$WORK/starts'
exec '$WORK/broken'
SH
chmod 755 "$gw/bin/halvard-merge"

(
  cd "$gw" || exit 1
  export GWDIR="$gw" ZMDIR="$WORK/zm" PATH="$WORK/zm/bin:$PATH"
  exec "$gw/bin/halvard" -conf halvard.json -log info >"$WORK/stdout" 2>"$WORK/stderr"
) &
pid=$!
wait_ready "http://127.0.0.1:$port/mode" || { kill -9 "$pid"; exit 1; }
answer="$(curl -s -w ' (%{http_code})' "http://127.0.0.1:$port/reload?mode=VERIDANE&state_dir=$gw/state/local/REZ")"
starts0="$(wc -l <"$WORK/starts" 2>/dev/null || echo 0)"
err0="$(wc -c <"$WORK/stderr")"
rec0="$(grep -c 'merge worker' "$gw/log/halvard.log")"
sleep 5
starts1="$(wc -l <"$WORK/starts")"
err1="$(wc -c <"$WORK/stderr")"
rec1="$(grep -c 'merge worker' "$gw/log/halvard.log")"
kill -TERM "$pid"
wait "$pid"
echo "reload: $answer"
echo "worker starts in 5 s: $((starts1 - starts0)) (before them: $starts0)"
echo "service standard error in 5 s: $((err1 - err0)) bytes"
echo "error records about the worker in 5 s: $((rec1 - rec0))"
