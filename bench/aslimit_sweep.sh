#!/usr/bin/env bash
# Starts the built halvard under a series of address-space limits (ulimit -v)
# with the set-file watcher on, and once it answers sends a burst of requests
# while the watched set files are replaced; reports, per limit, whether it
# answered, how many requests were answered, and how it ended. Under a limit
# too small for the service, start-up may fail or threads may not start, but
# the process must never die by a signal.
#
#   bench/aslimit_sweep.sh [build dir] [from MiB] [to MiB] [step MiB]
#
# Defaults: build/, 40 to 200 in steps of 10. Needs curl.
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"
# Failures are what this measures: each is reported, none ends the sweep.
set +e +o pipefail

BUILD="$(cd "${1:-$ROOT/build}" && pwd)"
FROM="${2:-40}"
TO="${3:-200}"
STEP="${4:-10}"
REQUESTS=200      # per limit
PARALLEL=16       # requests in flight at once
ANSWER_WAIT=15    # seconds to wait for the first answer

HALVARD="$BUILD/bin/halvard"
[[ -x "$HALVARD" ]] || { echo "no $HALVARD: build first" >&2; exit 2; }
command -v curl >/dev/null || { echo "curl is needed" >&2; exit 2; }

WORK="$(mktemp -d /tmp/aslimit-sweep.XXXXXX)"
[[ -n "${KEEP:-}" ]] && echo "trees kept in $WORK" >&2 || trap 'rm -rf "$WORK"' EXIT

# A product tree from the demo tree, with five global-policy set files beside
# local.set, so the watcher tracks six files.
make_tree() {
  local tree="$1" port="$2"
  "$ROOT/scripts/demo-tree" --port "$port" "$tree" >/dev/null
  cp "$BUILD/bin/tolvane" "$tree/gw/bin/"
  local list="" i
  for i in 1 2 3 4 5; do
    printf 'g%d {\n  value %d\n}\n' "$i" "$i" >"$tree/gw/state/local/REZ/g$i.set"
    list+="${list:+,}{\"FwSetFilePath\":\"g$i.set\",\"MapFilePath\":\"\"}"
  done
  cat >"$tree/gw/conf/halvard.json" <<JSON
{"Port": $port, "IPAddress": "127.0.0.1", "LogFilePath": "halvard.log",
 "PolicyVersion": "1.0", "ProfileVersion": "1.0", "MtVersion": "1.0.0",
 "DravoDiagServiceUrl": "https://diagnostics.invalid/upload", "GlobalPolicy": [$list]}
JSON
}

# Replaces every watched set file the way installers do: written beside and
# renamed over.
replace_set_files() {
  local rez="$1/gw/state/local/REZ" f
  for f in "$rez"/g*.set "$rez/local.set"; do
    cp "$f" "$f.next" && echo "# $RANDOM" >>"$f.next" && mv -f "$f.next" "$f"
  done
}

signal_name() { kill -l "$1" 2>/dev/null || echo "$1"; }

# watcher: records of watcher threads or converter workers that could not
# be started; other: the same for the service's other threads; converted:
# set files converted to JSON by the end (the start-up's and the watcher's).
printf '%-9s %-9s %-13s %-24s %-8s %-6s %s\n' "limit" "answered" "requests ok" "end" "watcher" "other" "converted"
for ((mib = FROM; mib <= TO; mib += STEP)); do
  tree="$WORK/$mib"
  port="$(free_port)"
  make_tree "$tree" "$port"
  (
    cd "$tree" || exit 1
    ulimit -v $((mib * 1024))
    export GWDIR="$tree/gw" ZMDIR="$tree/zm" PATH="$tree/zm/bin:$PATH"
    exec "$HALVARD" -conf halvard.json -log info >"$tree/out.txt" 2>&1
  ) &
  pid=$!

  answered=no
  for ((i = 0; i < ANSWER_WAIT * 10; i++)); do
    if ! kill -0 "$pid" 2>/dev/null; then break; fi
    if curl -s -m 2 -o /dev/null "http://127.0.0.1:$port/mode"; then
      answered=yes
      break
    fi
    sleep 0.1
  done

  ok=0
  if [[ $answered == yes ]]; then
    replace_set_files "$tree"
    base="http://127.0.0.1:$port"
    urls=()
    for ((i = 0; i < REQUESTS; i++)); do
      case $((i % 5)) in
        0) urls+=("$base/mode") ;;
        1) urls+=("$base/policy/te_settings") ;;
        2) urls+=("$base/info") ;;
        3) urls+=("$base/reload?mode=TRADITIONAL&state_dir=$tree/gw/state/local/REZ") ;;
        4) urls+=("$base/profile") ;;
      esac
    done
    ok=$(printf '%s\n' "${urls[@]}" |
      xargs -P "$PARALLEL" -I{} curl -s -m 20 -o /dev/null -w '%{http_code}\n' '{}' | grep -c '^[1-5]')
    replace_set_files "$tree"
    sleep 1  # the conversions the replacement started
  fi

  if kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid"
    wait "$pid"
    status=$?
    if ((status > 128)) && [[ $(signal_name $((status - 128))) != TERM ]]; then
      end="DIED at stop: signal $(signal_name $((status - 128)))"
    else
      end="stopped, status $status"
    fi
  else
    wait "$pid"
    status=$?
    if ((status > 128)); then end="DIED: signal $(signal_name $((status - 128)))"; else end="exited $status"; fi
  fi
  log="$tree/gw/log/halvard.log"
  watcher=$(grep -cE 'msg="(watcher thread|converter worker) not started"' "$log" 2>/dev/null)
  other=$(grep -E 'cannot start' "$log" 2>/dev/null | grep -cvE 'msg="(watcher thread|converter worker) not started"')
  converted=$(grep -c 'msg="converted to JSON"' "$log" 2>/dev/null)
  printf '%-9s %-9s %-13s %-24s %-8s %-6s %s\n' "${mib}MiB" "$answered" "$ok/$REQUESTS" "$end" "${watcher:-0}" \
    "${other:-0}" "${converted:-0}"
  if [[ $end == *DIED* ]]; then tail -3 "$tree/out.txt" | sed 's/^/    /'; fi
done
