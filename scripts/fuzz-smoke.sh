#!/usr/bin/env bash
# Fuzz smoke runs: builds the linux-fuzz preset (clang, ASan+UBSan, libFuzzer) and runs EVERY fuzz program in it,
# that is every executable named *Fuzz under build/linux-fuzz, for a bounded time each, starting from its committed
# seed corpus (fuzz/corpus/<Target> beside its harness, for instance tests/platform/fuzz/corpus/RegFileFuzz/).
# The seeds are only read: what a run finds goes to a scratch corpus, and a crash input to fuzz-artifacts/.
#
#   scripts/fuzz-smoke.sh                 every target, FUZZ_SECONDS (default 20) each, FUZZ_JOBS (default 4) at once
#   scripts/fuzz-smoke.sh RegFileFuzz     only the named targets
#
# Long runs (hours, kept corpus, several workers per target): scripts/fuzz-long.sh, for instance
#   FUZZ_SECONDS=3600 FUZZ_WORKERS=4 scripts/fuzz-long.sh
# Reproducing a crash: build/linux-fuzz/<path>/<Target> fuzz-artifacts/<Target>-crash-<hash>
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-20}
jobs=${FUZZ_JOBS:-4}
build=${FUZZ_BUILD_DIR:-build/linux-fuzz}

# shellcheck source=scripts/fuzz-lib.sh
. scripts/fuzz-lib.sh
build_fuzzers
find_fuzzers "$@"

work=$(mktemp -d /tmp/vell-fuzz.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p fuzz-artifacts

run_one() {
  local program=$1 name
  name=$(basename "$program")
  mkdir -p "$work/$name"
  mapfile -t seeds < <(seeds_of "$name")
  if [ ${#seeds[@]} -eq 0 ]; then
    echo "warning: $name has no seed corpus" >"$work/$name.warn"
  fi
  # Leak detection stays on; one input may take 10 s and 2 GB before it counts as a hang or an exhaustion.
  local rc=0
  "$program" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="fuzz-artifacts/$name-" "$work/$name" "${seeds[@]}" >"$work/$name.log" 2>&1 || rc=$?
  echo "$rc" >"$work/$name.rc"
}

pids=()
names=()
for program in "${programs[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
    wait -n || true
  done
  run_one "$program" &
  pids+=($!)
  names+=("$(basename "$program")")
done

status=0
total=0
printf '%-28s %12s %8s %6s  %s\n' target executions exec/s cov result
for i in "${!pids[@]}"; do
  name=${names[$i]}
  wait "${pids[$i]}" 2>/dev/null || true
  if [ "$(cat "$work/$name.rc" 2>/dev/null)" = 0 ]; then result=ok; else result=FAILED; status=1; fi
  log="$work/$name.log"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  total=$((total + ${runs:-0}))
  printf '%-28s %12s %8s %6s  %s\n' "$name" "${runs:-?}" "${speed:-?}" "${cov:-?}" "$result"
  [ -f "$work/$name.warn" ] && cat "$work/$name.warn"
  if [ "$result" = FAILED ]; then
    echo "---- $name: last lines of its log"
    tail -40 "$log"
  fi
done
echo "fuzz smoke: ${#pids[@]} targets, $total executions, ${seconds} s each"
exit $status
