#!/usr/bin/env bash
# Load run of the software agent against Kamailio on loopback: both answer every INVITE with 486, with as many
# answering threads (agent) as worker processes (Kamailio), pinned to the same number of cores. Several sipp
# processes drive each in turn at rising rates; a rate passes when every call of the run got its 486 (sipp -nr: no
# retransmissions to hide a loss) and the callers reached it. A run that fails is tried once more, for either
# server alike, since other work on the machine can cost a run a few datagrams. Prints the highest passing rate of
# each and the ratio. Every run is bounded in calls and time; everything started here is stopped by its process id.
#
# usage: bench/agent-load.sh [--threads N] [--callers P] [--seconds S] [--rates "R1 R2 ..."] [--agent PATH]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
threads=4
callers=8
seconds=3
rates="20000 40000 60000 80000 100000 120000 140000 160000 180000 200000"
agent_bin=${VELL_SOFTAGENT:-$root/build/linux/tools/vell-softagent/vell-softagent}

die() { echo "agent-load: $*" >&2; exit 2; }
while [ $# -gt 0 ]; do
  case "$1" in
    --threads) threads=${2:?}; shift 2 ;;
    --callers) callers=${2:?}; shift 2 ;;
    --seconds) seconds=${2:?}; shift 2 ;;
    --rates) rates=${2:?}; shift 2 ;;
    --agent) agent_bin=${2:?}; shift 2 ;;
    *) die "unknown argument $1" ;;
  esac
done
for n in "$threads" "$callers" "$seconds"; do
  [[ "$n" =~ ^[0-9]+$ ]] && [ "$n" -ge 1 ] || die "--threads, --callers and --seconds take positive numbers"
done
[ "$seconds" -le 30 ] || die "--seconds is at most 30"
[ -x "$agent_bin" ] || die "no agent at $agent_bin: build the linux preset first (target vell-softagent)"
for tool in sipp kamailio; do
  command -v "$tool" >/dev/null || die "$tool is needed: run scripts/deps-agent.sh"
done
modules=$(dirname "$(find /usr/lib -name sl.so -path '*kamailio*' 2>/dev/null | head -1)")
[ -n "$modules" ] && [ "$modules" != "." ] || die "Kamailio's sl module was not found"

work=$(mktemp -d /tmp/vell-agent-load.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ -n "${AGENT_LOAD_KEEP:-}" ]; then echo "logs kept in $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

# The servers get cores 0..threads-1, the callers the rest, when there are enough.
cores=$(nproc)
server_pin=()
caller_pin=()
if command -v taskset >/dev/null && [ "$cores" -gt "$threads" ]; then
  server_pin=(taskset -c "0-$((threads - 1))")
  caller_pin=(taskset -c "$threads-$((cores - 1))")
fi

base=$((20000 + RANDOM % 20000))
agent_port=$base
kamailio_port=$((base + 1))
caller_port=$((base + 10))

"${server_pin[@]}" "$agent_bin" --bind 127.0.0.1 --port "$agent_port" --threads "$threads" --seconds 3600 \
  >"$work/agent.log" 2>&1 &
pids+=($!)
sed -e "s|@CHILDREN@|$threads|" -e "s|@PORT@|$kamailio_port|" -e "s|@MODULES@|$modules|" \
  "$here/agent-load/kamailio.cfg.in" >"$work/kamailio.cfg"
mkdir -p "$work/run"
"${server_pin[@]}" kamailio -f "$work/kamailio.cfg" -DD -E -m 256 -M 16 -Y "$work/run" -P "$work/kamailio.pid" \
  >"$work/kamailio.log" 2>&1 &
pids+=($!)
sleep 2
for pid in "${pids[@]}"; do
  kill -0 "$pid" 2>/dev/null || { cat "$work/agent.log" "$work/kamailio.log" >&2; die "a server did not start"; }
done

# run PORT RATE: prints "achieved-rate status" (status ok or lost or slow).
run() {
  local port=$1 rate=$2
  local per=$(( (rate + callers - 1) / callers ))
  local calls=$((per * seconds))
  local start end i code=0
  local sipp_pids=()
  start=$(date +%s.%N)
  for ((i = 0; i < callers; i++)); do
    "${caller_pin[@]}" sipp -sf "$here/agent-load/caller-486.xml" "127.0.0.1:$port" -i 127.0.0.1 \
      -p $((caller_port + i)) -nr -r "$per" -m "$calls" -l $((per * 4)) -buff_size 8388608 \
      -max_recv_loops 100000 -max_sched_loops 100000 -nostdin -timeout $((seconds + 20))s -timeout_error \
      >"$work/sipp-$i.log" 2>&1 &
    sipp_pids+=($!)
  done
  for pid in "${sipp_pids[@]}"; do
    wait "$pid" || code=1
  done
  end=$(date +%s.%N)
  awk -v calls=$((calls * callers)) -v s="$start" -v e="$end" -v code="$code" -v rate="$rate" \
    'BEGIN { a = calls / (e - s); st = code != 0 ? "lost" : (a < 0.9 * rate ? "slow" : "ok"); printf "%d %s\n", a, st }'
}

printf '%-10s %-24s %-24s\n' "target/s" "agent ($threads threads)" "kamailio ($threads workers)"
best_agent=0
best_kamailio=0
agent_done=0
kamailio_done=0
for rate in $rates; do
  a="-"; k="-"
  if [ $agent_done -eq 0 ]; then
    read -r got status < <(run "$agent_port" "$rate")
    [ "$status" = ok ] || read -r got status < <(run "$agent_port" "$rate")
    a="$got $status"
    if [ "$status" = ok ]; then best_agent=$rate; else agent_done=1; fi
  fi
  if [ $kamailio_done -eq 0 ]; then
    read -r got status < <(run "$kamailio_port" "$rate")
    [ "$status" = ok ] || read -r got status < <(run "$kamailio_port" "$rate")
    k="$got $status"
    if [ "$status" = ok ]; then best_kamailio=$rate; else kamailio_done=1; fi
  fi
  printf '%-10s %-24s %-24s\n' "$rate" "$a" "$k"
  [ $agent_done -eq 1 ] && [ $kamailio_done -eq 1 ] && break
done

echo "agent:    highest rate without loss $best_agent INVITE/s ($threads answering threads)"
echo "kamailio: highest rate without loss $best_kamailio INVITE/s ($threads workers)"
if [ "$best_kamailio" -gt 0 ]; then
  awk -v a="$best_agent" -v k="$best_kamailio" 'BEGIN { printf "ratio agent/kamailio: %.2f\n", a / k }'
fi
# The agent prints its own counters when it stops.
kill "${pids[0]}" 2>/dev/null || true
wait "${pids[0]}" 2>/dev/null || true
grep -E '^received' "$work/agent.log" 2>/dev/null | sed 's/^/agent counters: /' || true
