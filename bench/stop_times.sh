#!/usr/bin/env bash
# How long a stop signal takes while a program the service started hangs:
# the upload client of the diagnostics report, the watcher's conversion of a
# changed set file, and the conversion a reload waits on; and while a client
# pipelines requests and never reads their answers (case reader). Each case starts
# halvard on a demo tree of its own, makes the program hang (it and a helper
# it starts sleep), brings the service to run it, sends SIGTERM and reports
# the seconds until the process ended, its exit status, whether the hung
# program and its helper were gone by then, and the reload's answer.
#
#   bench/stop_times.sh [build dir]
#
# Default build/. Needs curl, and python3 for the reader case.
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"
set +e +o pipefail

BUILD="$(cd "${1:-$ROOT/build}" && pwd)"
HALVARD="$BUILD/bin/halvard"
[[ -x "$HALVARD" ]] || { echo "no $HALVARD: build first" >&2; exit 2; }
command -v curl >/dev/null || { echo "curl is needed" >&2; exit 2; }

WORK="$(mktemp -d /tmp/stop-times.XXXXXX)"
[[ -n "${KEEP:-}" ]] && echo "trees kept in $WORK" >&2 || trap 'rm -rf "$WORK"' EXIT
CASES="${CASES:-upload watcher reload reader}"

# Replaces the program at $1 with one that records its pid and its
# helper's in $1.pids and hangs.
hang() {
  rm -f "$1"
  printf '#!/bin/sh\nsleep 300 &\necho $! >> "%s.pids"\necho $$ >> "%s.pids"\nexec sleep 300\n' "$1" "$1" >"$1"
  chmod 700 "$1"
}

printf '%-22s %-8s %-7s %-14s %s\n' "hung program" "stop s" "status" "program gone" "reload answer"
for case in $CASES; do
  tree="$WORK/$case"
  port="$(free_port)"
  "$ROOT/scripts/demo-tree" --port "$port" "$tree" >/dev/null
  cp "$BUILD/bin/tolvane" "$tree/gw/bin/"
  mkdir -p "$tree/gw/tmp"
  : >"$tree/gw/state/local/REZ/local.gw_set"
  (
    cd "$tree/gw" || exit 1
    export GWDIR="$tree/gw" ZMDIR="$tree/zm" PATH="$tree/zm/bin:$PATH" GW_EVENTS_APPROVAL=1
    exec "$HALVARD" -conf halvard.json -log info >"$tree/out.txt" 2>&1
  ) &
  pid=$!
  wait_ready "http://127.0.0.1:$port/mode" || { kill -9 "$pid"; continue; }
  state="$tree/gw/state/local/REZ"
  reload_answer=""
  case "$case" in
    upload)
      program="$tree/gw/bin/curl_cli"
      curl -s -o /dev/null "http://127.0.0.1:$port/reload?mode=VERIDANE&state_dir=$state"
      hang "$program"
      curl -s -o /dev/null "http://127.0.0.1:$port/diag"
      ;;
    watcher)
      program="$tree/gw/bin/tolvane"
      curl -s -o /dev/null "http://127.0.0.1:$port/reload?mode=TRADITIONAL&state_dir=$state"
      hang "$program"
      echo >>"$state/local.set"
      ;;
    reader)
      # No program hangs: the client holds the answers in progress.
      program="$tree/reader"
      python3 - "$port" "$program.pids" <<'PY' &
import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.setblocking(False)
request = b"GET /mode HTTP/1.1\r\nHost: x\r\n\r\n" * 1000
deadline = time.time() + 120
blocked_since = None
while time.time() < deadline:
    try:
        s.send(request)
        blocked_since = None
    except BlockingIOError:
        # Blocked for a second on end: the service no longer reads, as its
        # answers fill both buffers.
        blocked_since = blocked_since or time.time()
        if time.time() - blocked_since > 1:
            open(sys.argv[2], "w").write("")
        time.sleep(0.05)
    except OSError:
        break
PY
      reader=$!
      ;;
    reload)
      program="$tree/gw/bin/tolvane"
      hang "$program"
      touch -d '+10 seconds' "$state/local.set"
      curl -s -o "$tree/reload.body" -w '%{http_code}' \
        "http://127.0.0.1:$port/reload?mode=TRADITIONAL&state_dir=$state" >"$tree/reload.code" &
      ;;
  esac
  for _ in $(seq 200); do
    if [[ "$case" == reader ]]; then
      [[ -e "$program.pids" ]] && break
    else
      [[ "$(wc -l 2>/dev/null <"$program.pids")" -ge 2 ]] && break
    fi
    sleep 0.05
  done
  start=$(date +%s.%N)
  kill -TERM "$pid"
  # A stop that has not ended in STOP_BOUND seconds (default 60) is cut
  # short and reported as such.
  bound_end=$(($(date +%s) + ${STOP_BOUND:-60}))
  while [[ "$(date +%s)" -lt "$bound_end" ]]; do
    kill -0 "$pid" 2>/dev/null && [[ "$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)" != Z ]] || break
    sleep 0.05
  done
  took=$(echo "$(date +%s.%N) - $start" | bc)
  if kill -0 "$pid" 2>/dev/null && [[ "$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)" != Z ]]; then
    kill -9 "$pid"
    took=">${STOP_BOUND:-60}"
  fi
  { wait "$pid"; } 2>/dev/null
  status=$?
  # Ended (gone, or a zombie that its new parent reaps) within a second.
  gone=yes
  for p in $(cat "$program.pids" 2>/dev/null); do
    for _ in $(seq 20); do
      state="$(awk '{print $3}' "/proc/$p/stat" 2>/dev/null)"
      [[ -z "$state" || "$state" == Z ]] && break
      sleep 0.05
    done
    if [[ -n "$state" && "$state" != Z ]]; then
      gone=no
      kill -9 "$p"
    fi
  done
  if [[ "$case" == reader ]]; then
    kill "$reader" 2>/dev/null
    wait "$reader" 2>/dev/null
    gone=-
  fi
  if [[ "$case" == reload ]]; then
    wait
    reload_answer="$(cat "$tree/reload.code") $(cat "$tree/reload.body")"
  fi
  [[ "$took" == ">"* ]] || took="$(printf '%.1f' "$took")"
  printf '%-22s %-8s %-7s %-14s %s\n' "$case" "$took" "$status" "$gone" "$reload_answer"
done
