#!/usr/bin/env bash
# Load benchmark: halvard against nginx (Debian nginx-light) answering a
# fixed text, driven by wrk with identical settings, interleaved, at several
# connection counts: /policy/<plain key> against nginx, and a key with a
# transform against the plain key. Then halvard's resident memory and
# thread count idle and with many idle keep-alive connections. Everything
# runs on 127.0.0.1 and is bounded in time.
#
# Usage: bench/load.sh [build dir]   (default: build-bench in the repository)
# Environment: DURATION (wrk -d, default 10s), THREADS (wrk -t, default 4),
#              CONNECTIONS (default "8 32 64"), IDLE (default 5000),
#              LARGE_HEAD (default 300: connections left idle after one
#              request with about 975 KiB of headers),
#              NGINX_WORKERS (default: halvard's I/O threads, 4 at most),
#              NO_BUILD=1 (use the build dir's halvard as it is).
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"

BUILD="${1:-$ROOT/build-bench}"
case "$BUILD" in /*) ;; *) BUILD="$PWD/$BUILD" ;; esac
DURATION="${DURATION:-10s}"
THREADS="${THREADS:-4}"
IDLE="${IDLE:-5000}"
LARGE_HEAD="${LARGE_HEAD:-300}"
read -r -a CONNECTIONS <<<"${CONNECTIONS:-8 32 64}"
# In VERIDANE mode both keys have values: the plain one is answered as it
# stands, the other one through its transform (TeActivationValue).
PLAIN_PATH="/policy/te_hold_mode"
TRANSFORM_PATH="/policy/profile_te_enabled"
CORES="$(nproc)"
NGINX_WORKERS="${NGINX_WORKERS:-$(( CORES < 4 ? CORES : 4 ))}"

command -v wrk >/dev/null || install_packages wrk
[ -x /usr/sbin/nginx ] || install_packages nginx-light
if [ "${NO_BUILD:-}" != 1 ] || [ ! -x "$BUILD/bin/halvard" ]; then
  # The preset "load" (optimised, no tests), in the build dir given.
  configure_and_build load "$BUILD"
fi

HALVARD_PORT="$(free_port)"
NGINX_PORT="$(free_port)"
while [ "$NGINX_PORT" = "$HALVARD_PORT" ]; do NGINX_PORT="$(free_port)"; done

# A scratch product tree, laid out as for scripts/demo; the build tree's
# halvard runs on it.
SCRATCH="$BUILD/load"
bench_tree "$SCRATCH" "$HALVARD_PORT"

# Idle connections need descriptors on both sides.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

HALVARD_PID=""
NGINX_PID=""
stop_servers() {
  local pid
  for pid in $HALVARD_PID $NGINX_PID; do kill "$pid" 2>/dev/null || true; done
  for pid in $HALVARD_PID $NGINX_PID; do wait "$pid" 2>/dev/null || true; done
}
trap stop_servers EXIT

start_bench_halvard "$BUILD" "$HALVARD_PORT"
PLAIN_BODY="$(curl -s "$HALVARD$PLAIN_PATH")"
echo "halvard $PLAIN_PATH answers $(curl -s -o /dev/null -w '%{http_code}' "$HALVARD$PLAIN_PATH"): $PLAIN_BODY"
echo "halvard $TRANSFORM_PATH answers $(curl -s -o /dev/null -w '%{http_code}' "$HALVARD$TRANSFORM_PATH"):" \
  "$(curl -s "$HALVARD$TRANSFORM_PATH")"

# nginx answering the plain key's body from memory, as lean as it goes.
mkdir -p "$SCRATCH/nginx"
BODY_ESCAPED="$(printf '%s' "$PLAIN_BODY" | sed 's/\\/\\\\/g; s/"/\\"/g')"
cat >"$SCRATCH/nginx/nginx.conf" <<CONF
worker_processes $NGINX_WORKERS;
daemon off;
pid $SCRATCH/nginx/nginx.pid;
error_log $SCRATCH/nginx/error.log error;
events { worker_connections 16384; }
http {
  access_log off;
  keepalive_requests 100000000;
  keepalive_timeout 3600s;
  default_type "text/plain; charset=utf-8";
  client_body_temp_path $SCRATCH/nginx/body;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location / { return 200 "$BODY_ESCAPED"; }
  }
}
CONF
/usr/sbin/nginx -p "$SCRATCH/nginx" -c "$SCRATCH/nginx/nginx.conf" &
NGINX_PID=$!
NGINX="http://127.0.0.1:$NGINX_PORT"
wait_ready "$NGINX$PLAIN_PATH"

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
threads_of() { awk '/^Threads:/ { print $2 }' "/proc/$1/status"; }

IDLE_RSS="$(rss_kib "$HALVARD_PID")"
IDLE_THREADS="$(threads_of "$HALVARD_PID")"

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
  if grep -q 'Non-2xx\|Socket errors' "$out"; then
    echo "load: wrk reported errors against $url:" >&2
    grep 'Non-2xx\|Socket errors' "$out" >&2
  fi
  echo "$(awk '/^Requests\/sec:/ { print $2 }' "$out") $(to_ms "$(awk '$1 == "99%" { print $2 }' "$out")")"
}

declare -a ROWS
for c in "${CONNECTIONS[@]}"; do
  # Interleaved: nginx, halvard plain, halvard transform at each count.
  read -r n_rps n_p99 < <(run_wrk "$c" "$NGINX$PLAIN_PATH" "$SCRATCH/wrk-nginx-$c.txt")
  read -r p_rps p_p99 < <(run_wrk "$c" "$HALVARD$PLAIN_PATH" "$SCRATCH/wrk-plain-$c.txt")
  read -r t_rps t_p99 < <(run_wrk "$c" "$HALVARD$TRANSFORM_PATH" "$SCRATCH/wrk-transform-$c.txt")
  ROWS+=("$(awk -v c="$c" -v nr="$n_rps" -v np="$n_p99" -v pr="$p_rps" -v pp="$p_p99" -v tr="$t_rps" \
    -v tp="$t_p99" 'BEGIN {
    printf "| %5d | %8.0f | %7.3f | %8.0f | %7.3f | %5.2f | %5.2f | %8.0f | %7.3f | %5.2f |", c, nr, np, pr, pp,
      (nr > 0 ? pr / nr : 0), (np > 0 ? pp / np : 0), tr, tp, (pr > 0 ? tr / pr : 0) }')")
done

# Idle keep-alive connections held open by one helper process.
HELD="$(python3 - "$HALVARD_PORT" "$IDLE" "$HALVARD_PID" <<'PY'
import socket, sys, time
port, count, pid = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
conns = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    conns.append(s)
# One request on the last proves the service accepted them all.
conns[-1].sendall(b"GET /mode HTTP/1.1\r\nHost: x\r\n\r\n")
conns[-1].recv(4096)
time.sleep(0.5)
# The slowest of five /mode requests, each on a new connection.
took = 0
for _ in range(5):
    start = time.monotonic()
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /mode HTTP/1.1\r\nHost: x\r\n\r\n")
    s.recv(4096)
    took = max(took, (time.monotonic() - start) * 1000)
    s.close()
status = open(f"/proc/{pid}/status").read()
rss = next(l.split()[1] for l in status.splitlines() if l.startswith("VmRSS:"))
threads = next(l.split()[1] for l in status.splitlines() if l.startswith("Threads:"))
print(len(conns), rss, threads, f"{took:.2f}")
PY
)"
read -r held held_rss held_threads mode_ms <<<"$HELD"

# Connections left idle after one request with large headers each.
LARGE="$(python3 - "$HALVARD_PORT" "$LARGE_HEAD" "$HALVARD_PID" <<'PY'
import socket, sys, time
port, count, pid = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
head = b"GET /mode HTTP/1.1\r\nHost: x\r\n" + b"".join(
    b"X-%d: %s\r\n" % (i, b"h" * 4000) for i in range(243)) + b"\r\n"
conns = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(head)
    answer = b""
    while b"\r\n\r\n" not in answer:
        answer += s.recv(4096)
    conns.append(s)
time.sleep(0.5)
status = open(f"/proc/{pid}/status").read()
rss = next(l.split()[1] for l in status.splitlines() if l.startswith("VmRSS:"))
print(len(conns), len(head) // 1024, rss)
PY
)"
read -r large_held large_kib large_rss <<<"$LARGE"

echo
echo "wrk -t$THREADS -d$DURATION --latency (threads capped at connections); nginx-light with" \
  "$NGINX_WORKERS workers; $CORES cores"
echo "plain: $PLAIN_PATH; transform: $TRANSFORM_PATH"
echo
echo "| conns | nginx req/s | nginx p99 ms | plain req/s | plain p99 ms | plain/nginx req/s | plain/nginx p99 | transform req/s | transform p99 ms | transform/plain |"
echo "|---|---|---|---|---|---|---|---|---|---|"
printf '%s\n' "${ROWS[@]}"
echo
awk -v i="$IDLE_RSS" -v it="$IDLE_THREADS" -v h="$held" -v hr="$held_rss" -v ht="$held_threads" -v m="$mode_ms" 'BEGIN {
  printf "halvard idle (before any load): %.1f MiB resident, %d threads\n", i / 1024, it
  printf "halvard with %d idle connections: %.1f MiB resident, %d threads, slowest of five /mode requests on new connections %s ms\n",
    h, hr / 1024, ht, m }'
awk -v n="$large_held" -v k="$large_kib" -v r="$large_rss" 'BEGIN {
  printf "halvard with %d idle connections after one request with %d KiB of headers each: %.1f MiB resident\n",
    n, k, r / 1024 }'
