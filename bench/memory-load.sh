#!/usr/bin/env bash
# Memory under load: the agent (vell-softagent, pinned to --cores cores) answers --count INVITEs (5 million by
# default) from 64 flows at --rate, in one bounded run of the load generator on the other cores, after a warm-up of
# half a million; its resident size (VmRSS) is read before the warm-up, after it, and at the end, with the peak
# (VmHWM). Flat means the end is where the warm-up left it. Loopback only; everything started is stopped by its pid.
#
# usage: bench/memory-load.sh [--cores C] [--count N] [--rate R]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${VELL_BUILD:-$root/build/linux}
agent_bin=${VELL_SOFTAGENT:-$build/tools/vell-softagent/vell-softagent}
loadgen=$build/bench/vell-loadgen
server_cores=4
count=5000000
rate=200000

die() { echo "memory-load: $*" >&2; exit 2; }
while [ $# -gt 0 ]; do
  case "$1" in
    --cores) server_cores=${2:?}; shift 2 ;;
    --count) count=${2:?}; shift 2 ;;
    --rate) rate=${2:?}; shift 2 ;;
    *) die "unknown argument $1" ;;
  esac
done
for n in "$server_cores" "$count" "$rate"; do
  [[ "$n" =~ ^[0-9]+$ ]] && [ "$n" -ge 1 ] || die "--cores, --count and --rate take positive numbers"
done
[ "$count" -le 20000000 ] && [ "$rate" -le 1000000 ] && [ "$server_cores" -le 15 ] ||
  die "--count is at most 20000000, --rate 1000000, --cores 15"
seconds=$(( count / rate + 1 ))
[ "$seconds" -le 110 ] || die "--count / --rate must be at most 110 s"
for f in "$agent_bin" "$loadgen"; do [ -x "$f" ] || die "no $f: build the linux preset first"; done
cores=$(nproc)
[ $((cores - server_cores)) -ge 2 ] || die "$cores cores: too few"
load_threads=$(( (cores - server_cores) < 8 ? (cores - server_cores) : 8 ))

port=$((20000 + RANDOM % 30000))
taskset -c "0-$((server_cores - 1))" "$agent_bin" --port "$port" --threads "$server_cores" --seconds 600 \
  >/dev/null 2>&1 &
agent_pid=$!
trap 'kill "$agent_pid" 2>/dev/null || true; wait "$agent_pid" 2>/dev/null || true' EXIT
sleep 1
kill -0 "$agent_pid" || die "the agent did not start"
rss() { sed -n "s/^$1:[[:space:]]*\([0-9]*\) kB/\1/p" "/proc/$agent_pid/status"; }
load() {
  taskset -c "$server_cores-$((cores - 1))" "$loadgen" --port "$port" --rate "$rate" --count "$1" \
    --threads "$load_threads" --flows 64 --drain-ms 1000 --max-seconds $(( $1 / rate + 10 ))
}
start=$(rss VmRSS)
warm=$(load 500000)
after_warm=$(rss VmRSS)
run=$(load "$count")
end=$(rss VmRSS)
peak=$(rss VmHWM)
echo "Memory: $server_cores agent cores, $count INVITEs at $rate/s after 500000 to warm up; $(date -u +%FT%TZ)"
echo "  warm-up: $warm"
echo "  run:     $run"
echo "  resident kB: start $start, after the warm-up $after_warm, after the run $end (peak $peak)"
