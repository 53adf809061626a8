#!/usr/bin/env bash
# Starts the built halvard under a series of address-space limits (ulimit -v)
# and reports, per limit, how it fared and how it ended. Under a limit too
# small for the service, a load may fail or threads may not start, but the
# process must never die by a signal.
#
# Two sweeps:
# - the watcher: the demo tree with the set-file watcher on; once the service
#   answers, a burst of requests while the watched set files are replaced;
# - the large template: the large VERIDANE tree of bench/large_tree_gen with
#   its template grown to LARGE_TEMPLATE_KIB (default 4710, about 4.6 MiB),
#   loaded at start-up with MALLOC_ARENA_MAX=2 (close to the 32-bit target);
#   reports whether the start-up load succeeded, whether the service
#   answered, and what a VERIDANE reload then answered.
#
#   bench/aslimit_sweep.sh [build dir] [from MiB] [to MiB] [step MiB]
#
# Defaults: build/, 40 to 200 in steps of 10. Needs curl. The second sweep
# needs large_tree_gen, from the build dir or else from build/ (the normal
# preset); SWEEPS=watcher or SWEEPS=large runs one of them.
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

SWEEPS="${SWEEPS:-watcher large}"
LARGE_TEMPLATE_KIB="${LARGE_TEMPLATE_KIB:-4710}"

HALVARD="$BUILD/bin/halvard"
[[ -x "$HALVARD" ]] || { echo "no $HALVARD: build first" >&2; exit 2; }
LARGE_TREE_GEN="$BUILD/bin/large_tree_gen"
[[ -x "$LARGE_TREE_GEN" ]] || LARGE_TREE_GEN="$ROOT/build/bin/large_tree_gen"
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

# The large VERIDANE tree, named by the current-policy file so that start-up
# loads it: large_tree_gen's documents, the template grown with one long
# member to LARGE_TEMPLATE_KIB.
make_large_tree() {
  local tree="$1" port="$2"
  "$ROOT/scripts/demo-tree" --port "$port" "$tree" >/dev/null
  cp "$BUILD/bin/tolvane" "$tree/gw/bin/"
  "$LARGE_TREE_GEN" "$tree/gw" >/dev/null
  local template="$tree/gw/rez/tp_veridane_policy/large_template.json"
  local pad=$((LARGE_TEMPLATE_KIB * 1024 - $(stat -c %s "$template") - 16))
  if ((pad > 0)); then
    {
      printf '{"bulk": "'
      head -c "$pad" /dev/zero | tr '\0' 'x'
      printf '",'
      tail -c +2 "$template"
    } >"$template.next" && mv -f "$template.next" "$template"
  fi
  printf '{"PolicyType":"VERIDANE","StateDir":"%s","UpdatesDir":""}\n' "$tree/gw/state/local/REZ" \
    >"$tree/gw/rez/vexal_current_policy"
}

# Starts halvard on tree under a limit of mib MiB in the background (its pid
# in $pid), with the environment given after the two.
start_limited() {
  local tree="$1" mib="$2"
  shift 2
  (
    cd "$tree/gw" || exit 1
    ulimit -v $((mib * 1024))
    export GWDIR="$tree/gw" ZMDIR="$tree/zm" PATH="$tree/zm/bin:$PATH" "$@"
    exec "$HALVARD" -conf halvard.json -log info >"$tree/out.txt" 2>&1
  ) &
  pid=$!
}

# Waits up to ANSWER_WAIT seconds for /mode to answer; $answered is yes/no.
wait_answer() {
  local port="$1" i
  answered=no
  for ((i = 0; i < ANSWER_WAIT * 10; i++)); do
    if ! kill -0 "$pid" 2>/dev/null; then break; fi
    if curl -s -m 2 -o /dev/null "http://127.0.0.1:$port/mode"; then
      answered=yes
      break
    fi
    sleep 0.1
  done
}

# Stops the service if it still runs; $end says how it ended.
stop_and_report_end() {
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
}

watcher_sweep() {
  # watcher: records of watcher threads or converter workers that could not
  # be started; other: the same for the service's other threads; converted:
  # set files converted to JSON by the end (the start-up's and the watcher's).
  echo "== the watcher, demo tree"
  printf '%-9s %-9s %-13s %-24s %-8s %-6s %s\n' "limit" "answered" "requests ok" "end" "watcher" "other" "converted"
  local mib tree port ok base urls i log watcher other converted
  for ((mib = FROM; mib <= TO; mib += STEP)); do
    tree="$WORK/watcher-$mib"
    port="$(free_port)"
    make_tree "$tree" "$port"
    start_limited "$tree" "$mib"
    wait_answer "$port"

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

    stop_and_report_end
    log="$tree/gw/log/halvard.log"
    watcher=$(grep -cE 'msg="(watcher thread|converter worker) not started"' "$log" 2>/dev/null)
    other=$(grep -E 'cannot start' "$log" 2>/dev/null | grep -cvE 'msg="(watcher thread|converter worker) not started"')
    converted=$(grep -c 'msg="converted to JSON"' "$log" 2>/dev/null)
    printf '%-9s %-9s %-13s %-24s %-8s %-6s %s\n' "${mib}MiB" "$answered" "$ok/$REQUESTS" "$end" "${watcher:-0}" \
      "${other:-0}" "${converted:-0}"
    if [[ $end == *DIED* ]]; then tail -3 "$tree/out.txt" | sed 's/^/    /'; fi
    [[ -n "${KEEP:-}" ]] || rm -rf "$tree"
  done
}

large_sweep() {
  if [[ ! -x "$LARGE_TREE_GEN" ]]; then
    echo "== the large template: skipped, no large_tree_gen (build the normal preset)"
    return
  fi
  # start-up load: "loaded", or the error start-up logged; reload: the
  # status and body of a VERIDANE reload of the same tree.
  echo "== the large template (${LARGE_TEMPLATE_KIB} KiB) loaded at start-up, MALLOC_ARENA_MAX=2"
  printf '%-9s %-44s %-9s %-46s %s\n' "limit" "start-up load" "answered" "reload" "end"
  local mib tree port log load reload
  for ((mib = FROM; mib <= TO; mib += STEP)); do
    tree="$WORK/large-$mib"
    port="$(free_port)"
    make_large_tree "$tree" "$port"
    start_limited "$tree" "$mib" MALLOC_ARENA_MAX=2
    wait_answer "$port"
    reload="-"
    if [[ $answered == yes ]]; then
      reload=$(curl -s -m 120 -w ' %{http_code}' \
        "http://127.0.0.1:$port/reload?mode=VERIDANE&state_dir=$tree/gw/state/local/REZ" | tr -d '\n')
      reload="$(awk '{print $NF}' <<<"$reload") ${reload% *}"
    fi
    stop_and_report_end
    log="$tree/gw/log/halvard.log"
    load=$(grep -o 'error during service initialization: [^"]*' "$log" 2>/dev/null | head -1)
    if [[ -n $load ]]; then
      load="failed: ${load#error during service initialization: }"
    elif grep -q 'msg="globalPolicy.Load done"' "$log" 2>/dev/null; then
      load="loaded"
    else
      load="none"
    fi
    printf '%-9s %-44s %-9s %-46s %s\n' "${mib}MiB" "${load:0:44}" "$answered" "${reload:0:46}" "$end"
    if [[ $end == *DIED* ]]; then tail -3 "$tree/out.txt" | sed 's/^/    /'; fi
    [[ -n "${KEEP:-}" ]] || rm -rf "$tree"
  done
}

for sweep in $SWEEPS; do
  "${sweep}_sweep"
done
