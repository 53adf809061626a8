#!/usr/bin/env bash
# Load benchmark: halvard against a bare server with the same HTTP library and
# listener settings (bench/baseline_server.cc), both driven by wrk with
# identical settings at several connection counts. Prints requests/s and p99
# latency of each, their ratios, and halvard's resident memory idle and at
# peak under load. Everything runs on 127.0.0.1 and is bounded in time.
#
# Usage: bench/load.sh [build dir]   (default: build-bench in the repository)
# Environment: DURATION (wrk -d, default 10s), THREADS (wrk -t, default 4),
#              CONNECTIONS (default "8 32 64").
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"

BUILD="${1:-$ROOT/build-bench}"
case "$BUILD" in /*) ;; *) BUILD="$PWD/$BUILD" ;; esac
DURATION="${DURATION:-10s}"
THREADS="${THREADS:-4}"
read -r -a CONNECTIONS <<<"${CONNECTIONS:-8 32 64}"
KEY_PATH="/policy/profile_te_enabled"

command -v wrk >/dev/null || install_packages wrk
configure_and_build "$BUILD" -DCMAKE_BUILD_TYPE=Release -DHALVARD_TESTS=OFF -DHALVARD_BENCH=ON
[ -x "$BUILD/bin/baseline_server" ] || {
  echo "load: $BUILD/bin/baseline_server was not built (is libbenchmark-dev installed?)" >&2
  exit 1
}

# A scratch product tree, laid out as scripts/demo lays it out.
SCRATCH="$BUILD/load"
rm -rf "$SCRATCH"
mkdir -p "$SCRATCH"
cp -r "$ROOT/examples/gw" "$SCRATCH/gw"
cp -r "$ROOT/examples/zm" "$SCRATCH/zm"
mkdir -p "$SCRATCH/gw/bin" "$SCRATCH/zm/bin" "$SCRATCH/gw/log"
cp "$ROOT/platform/bin/zmprod_util" "$SCRATCH/zm/bin/"
cp "$ROOT/platform/bin/zminfo" "$SCRATCH/zm/bin/"
export GWDIR="$SCRATCH/gw" ZMDIR="$SCRATCH/zm"
sed -i "s|@GWDIR@|$GWDIR|g" "$GWDIR/rez/vexal_current_policy"
export PATH="$SCRATCH/zm/bin:$PATH"

# A port nobody listens on now; the kernel picks it, so it is very likely
# still free a moment later.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
HALVARD_PORT="$(free_port)"
BASELINE_PORT="$(free_port)"
while [ "$BASELINE_PORT" = "$HALVARD_PORT" ]; do BASELINE_PORT="$(free_port)"; done
sed -i "s/\"Port\": *[0-9]*/\"Port\": $HALVARD_PORT/" "$GWDIR/conf/halvard.json"

HALVARD_PID=""
BASELINE_PID=""
stop_servers() {
  local pid
  for pid in $HALVARD_PID $BASELINE_PID; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in $HALVARD_PID $BASELINE_PID; do
    wait "$pid" 2>/dev/null || true
  done
}
trap stop_servers EXIT

"$BUILD/bin/halvard" -conf halvard.json -log error &
HALVARD_PID=$!
"$BUILD/bin/baseline_server" "$BASELINE_PORT" &
BASELINE_PID=$!

# wait_ready <url>: succeeds once the URL answers 200, fails after 10 s.
wait_ready() {
  local i
  for i in $(seq 100); do
    if [ "$(curl -s -o /dev/null -w '%{http_code}' "$1")" = 200 ]; then return 0; fi
    sleep 0.1
  done
  echo "load: $1 did not answer in 10 s" >&2
  return 1
}
HALVARD_URL="http://127.0.0.1:$HALVARD_PORT$KEY_PATH"
BASELINE_URL="http://127.0.0.1:$BASELINE_PORT$KEY_PATH"
wait_ready "$HALVARD_URL"
wait_ready "$BASELINE_URL"
echo "halvard  $HALVARD_URL answers: $(curl -s "$HALVARD_URL")"
echo "baseline $BASELINE_URL answers: $(curl -s "$BASELINE_URL")"

# Resident memory of a process in KiB.
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

IDLE_RSS="$(rss_kib "$HALVARD_PID")"
PEAK_RSS="$IDLE_RSS"

# A wrk latency figure ("1.23ms", "850.00us", "1.02s") in milliseconds.
to_ms() {
  awk -v v="$1" 'BEGIN {
    if (v ~ /us$/) { sub(/us$/, "", v); printf "%.3f", v / 1000 }
    else if (v ~ /ms$/) { sub(/ms$/, "", v); printf "%.3f", v }
    else if (v ~ /m$/) { sub(/m$/, "", v); printf "%.3f", v * 60000 }
    else if (v ~ /s$/) { sub(/s$/, "", v); printf "%.3f", v * 1000 }
    else { printf "nan" } }'
}

# run_wrk <connections> <url> <out file>: prints "<req/s> <p99 ms>".
run_wrk() {
  local c="$1" url="$2" out="$3" t="$THREADS"
  [ "$t" -le "$c" ] || t="$c"
  wrk -t"$t" -c"$c" -d"$DURATION" --timeout 5s --latency "$url" >"$out"
  local rps p99
  rps="$(awk '/^Requests\/sec:/ { print $2 }' "$out")"
  p99="$(awk '$1 == "99%" { print $2 }' "$out")"
  if grep -q 'Non-2xx\|Socket errors' "$out"; then
    echo "load: wrk reported errors against $url:" >&2
    grep 'Non-2xx\|Socket errors' "$out" >&2
  fi
  echo "$rps $(to_ms "$p99")"
}

declare -a ROWS
for c in "${CONNECTIONS[@]}"; do
  out="$SCRATCH/wrk-halvard-$c.txt"
  run_wrk "$c" "$HALVARD_URL" "$out" >"$out.result" &
  wrk_pid=$!
  while kill -0 "$wrk_pid" 2>/dev/null; do
    rss="$(rss_kib "$HALVARD_PID")"
    [ "$rss" -le "$PEAK_RSS" ] || PEAK_RSS="$rss"
    sleep 0.2
  done
  wait "$wrk_pid"
  read -r h_rps h_p99 <"$out.result"
  read -r b_rps b_p99 < <(run_wrk "$c" "$BASELINE_URL" "$SCRATCH/wrk-baseline-$c.txt")
  ROWS+=("$(awk -v c="$c" -v hr="$h_rps" -v hp="$h_p99" -v br="$b_rps" -v bp="$b_p99" 'BEGIN {
    printf "%11d %13.0f %11.3f %13.0f %11.3f %9.2f %9.2f", c, hr, hp, br, bp,
      (br > 0 ? hr / br : 0), (bp > 0 ? hp / bp : 0) }')")
done

echo
echo "wrk -t$THREADS -d$DURATION --latency $KEY_PATH (threads capped at connections)"
printf "%11s %13s %11s %13s %11s %9s %9s\n" connections "halvard req/s" "halvard p99" \
  "base req/s" "base p99" "req/s x" "p99 x"
printf "%11s %13s %11s %13s %11s %9s %9s\n" "" "" "ms" "" "ms" "h/base" "h/base"
printf '%s\n' "${ROWS[@]}"
echo
awk -v i="$IDLE_RSS" -v p="$PEAK_RSS" 'BEGIN {
  printf "halvard resident memory: idle %.1f MiB, peak under load %.1f MiB\n", i / 1024, p / 1024 }'
