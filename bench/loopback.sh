#!/usr/bin/env bash
# Loopback benchmark: a key whose transform asks the service itself
# (TeGetEnabledFileTypes, one GET of /policy/policy_file_types_actions per
# request) against a plain key, side by side in one run, driven by wrk with
# identical settings, interleaved over a few rounds; the inner key alone is
# measured as well, as it bounds the outer one.
#
# The demo map carries neither key: the scratch tree's VERIDANE map gets
#   te_enabled_file_types      -> TeGetEnabledFileTypes (the loopback key)
#   policy_file_types_actions  -> as policy_file_types (the key it asks)
#
# Usage: bench/loopback.sh [build dir]   (default: build-bench in the repository)
# Environment: DURATION (wrk -d, default 3s), THREADS (wrk -t, default 4),
#              CONNECTIONS (wrk -c, default 32), ROUNDS (default 5),
#              NO_BUILD=1 (use the build dir's halvard as it is),
#              PERF=<file> (record the last round's loopback run with
#              perf record -g into <file>).
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"

BUILD="${1:-$ROOT/build-bench}"
case "$BUILD" in /*) ;; *) BUILD="$PWD/$BUILD" ;; esac
DURATION="${DURATION:-3s}"
THREADS="${THREADS:-4}"
CONNECTIONS="${CONNECTIONS:-32}"
ROUNDS="${ROUNDS:-5}"
PLAIN_PATH="/policy/te_hold_mode"
LOOPBACK_PATH="/policy/te_enabled_file_types"
INNER_PATH="/policy/policy_file_types_actions"

command -v wrk >/dev/null || install_packages wrk
if [ "${NO_BUILD:-}" != 1 ] || [ ! -x "$BUILD/bin/halvard" ]; then
  configure_and_build load "$BUILD"
fi

PORT="$(free_port)"

SCRATCH="$BUILD/loopback"
bench_tree "$SCRATCH" "$PORT"

python3 - "$GWDIR/conf/VexalVeridaneModeMap" <<'PY'
import json, sys
path = sys.argv[1]
with open(path) as f:
    key_map = json.load(f)
inner = dict(key_map["policy_file_types"])
key_map["policy_file_types_actions"] = inner
key_map["te_enabled_file_types"] = {"path": inner["path"], "default": "{}",
                                    "jsonTransformFuncName": "TeGetEnabledFileTypes"}
with open(path, "w") as f:
    json.dump(key_map, f, indent=2)
PY

HALVARD_PID=""
stop_server() {
  if [ -n "$HALVARD_PID" ]; then
    kill "$HALVARD_PID" 2>/dev/null || true
    wait "$HALVARD_PID" 2>/dev/null || true
  fi
}
trap stop_server EXIT

start_bench_halvard "$BUILD" "$PORT"
for p in "$PLAIN_PATH" "$LOOPBACK_PATH" "$INNER_PATH"; do
  code="$(curl -s -o "$SCRATCH/body.txt" -w '%{http_code}' "$HALVARD$p")"
  echo "halvard $p answers $code, $(wc -c <"$SCRATCH/body.txt") bytes: $(head -c 120 "$SCRATCH/body.txt" | tr '\n\t' '  ')"
  if [ "$code" != 200 ]; then
    echo "loopback: $p answered $code" >&2
    exit 1
  fi
done

# run_wrk <url> <out file>: prints the requests per second.
run_wrk() {
  wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --timeout 5s "$1" >"$2"
  if grep -q 'Non-2xx\|Socket errors' "$2"; then
    echo "loopback: wrk reported errors against $1:" >&2
    grep 'Non-2xx\|Socket errors' "$2" >&2
  fi
  awk '/^Requests\/sec:/ { print $2 }' "$2"
}

# Rounds of plain, loopback and inner, and one more plain run at the end:
# each loopback and inner rate is set against the mean of the plain runs
# just before and just after it, which follows a machine whose other load
# changes between runs.
declare -a PLAIN LOOP INNER
for r in $(seq "$ROUNDS"); do
  PLAIN+=("$(run_wrk "$HALVARD$PLAIN_PATH" "$SCRATCH/wrk-plain-$r.txt")")
  if [ -n "${PERF:-}" ] && [ "$r" = "$ROUNDS" ]; then
    perf record -g -o "$PERF" -p "$HALVARD_PID" -- sleep "${DURATION%s}" >/dev/null 2>&1 &
    perf_pid=$!
  fi
  LOOP+=("$(run_wrk "$HALVARD$LOOPBACK_PATH" "$SCRATCH/wrk-loopback-$r.txt")")
  [ -n "${perf_pid:-}" ] && { wait "$perf_pid" || true; perf_pid=""; }
  INNER+=("$(run_wrk "$HALVARD$INNER_PATH" "$SCRATCH/wrk-inner-$r.txt")")
done
PLAIN+=("$(run_wrk "$HALVARD$PLAIN_PATH" "$SCRATCH/wrk-plain-$((ROUNDS + 1)).txt")")

echo
echo "wrk -t$THREADS -c$CONNECTIONS -d$DURATION; $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "plain: $PLAIN_PATH; loopback: $LOOPBACK_PATH; inner: $INNER_PATH"
echo "plain before and after: the plain runs just before and just after the round's loopback and inner runs"
echo
echo "| round | plain before req/s | loopback req/s | inner req/s | plain after req/s | loopback/plain | inner/plain |"
echo "|---|---|---|---|---|---|---|"
for r in $(seq "$ROUNDS"); do
  awk -v r="$r" -v p0="${PLAIN[$((r - 1))]}" -v p1="${PLAIN[$r]}" -v l="${LOOP[$((r - 1))]}" \
    -v i="${INNER[$((r - 1))]}" 'BEGIN {
    p = (p0 + p1) / 2
    printf "| %d | %8.0f | %8.0f | %8.0f | %8.0f | %5.2f | %5.2f |\n", r, p0, l, i, p1, (p > 0 ? l / p : 0),
      (p > 0 ? i / p : 0) }'
done
printf '%s\n' "${PLAIN[@]}" >"$SCRATCH/plain.txt"
printf '%s\n' "${LOOP[@]}" >"$SCRATCH/loopback.txt"
awk 'NR == FNR { p[FNR] = $1; n = FNR; next } { l[FNR] = $1; m = FNR }
  END {
    for (r = 1; r <= m; r++) { ratio[r] = l[r] / ((p[r] + p[r + 1]) / 2) }
    # median of the rounds
    for (a = 1; a <= m; a++) for (b = a + 1; b <= m; b++) if (ratio[b] < ratio[a]) { t = ratio[a]; ratio[a] = ratio[b]; ratio[b] = t }
    med = (m % 2) ? ratio[(m + 1) / 2] : (ratio[m / 2] + ratio[m / 2 + 1]) / 2
    printf "\nloopback/plain: median %.2f, lowest %.2f, highest %.2f over %d rounds\n", med, ratio[1], ratio[m], m
  }' "$SCRATCH/plain.txt" "$SCRATCH/loopback.txt"
