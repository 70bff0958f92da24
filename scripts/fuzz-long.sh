#!/usr/bin/env bash
# Long fuzz runs: every *Fuzz program of the linux-fuzz preset (or only the named ones) for FUZZ_SECONDS each
# (default 3600), with FUZZ_WORKERS parallel workers per target (default 4), one after another. Unlike the smoke
# run, the corpus is kept between runs in fuzz-artifacts/corpus/<Target>/ (seeded from the committed seeds), so that
# coverage builds up over several long runs. Crash inputs go to fuzz-artifacts/.
#
#   FUZZ_SECONDS=3600 FUZZ_WORKERS=4 scripts/fuzz-long.sh
#   FUZZ_SECONDS=28800 scripts/fuzz-long.sh TraceFormatFuzz
#
# New seeds worth keeping can be minimised into the committed corpus with libFuzzer's merge:
#   build/linux-fuzz/<path>/<Target> -merge=1 tests/<folder>/fuzz/corpus/<Target> fuzz-artifacts/corpus/<Target>
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-3600}
workers=${FUZZ_WORKERS:-4}
build=${FUZZ_BUILD_DIR:-build/linux-fuzz}

# shellcheck source=scripts/fuzz-lib.sh
. scripts/fuzz-lib.sh
build_fuzzers
find_fuzzers "$@"

corpus=fuzz-artifacts/corpus
mkdir -p "$corpus"
status=0
for program in "${programs[@]}"; do
  name=$(basename "$program")
  mkdir -p "$corpus/$name" "fuzz-artifacts/$name-logs"
  mapfile -t seeds < <(seeds_of "$name")
  echo "== $name: $seconds s, $workers workers, corpus $corpus/$name"
  "$program" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -jobs="$workers" -workers="$workers" -artifact_prefix="fuzz-artifacts/$name-" \
    "$corpus/$name" "${seeds[@]}" >"fuzz-artifacts/$name-logs/run.log" 2>&1 || status=1
  # With -jobs, each worker writes fuzz-<n>.log in the current folder.
  mv -f fuzz-[0-9]*.log "fuzz-artifacts/$name-logs/" 2>/dev/null || true
  runs=$(cat "fuzz-artifacts/$name-logs/"*.log | awk '/^stat::number_of_executed_units:/ {n += $2} END {print n + 0}')
  echo "   executions: $runs, corpus: $(ls "$corpus/$name" | wc -l) inputs"
done
exit $status
