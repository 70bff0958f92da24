#!/usr/bin/env bash
# Flood run: the agent as a sleep proxy registered with its registrar (vell-flood-agent, pinned to --cores cores)
# takes the registrar's calls at a fixed rate (--registrar-rate, from 127.0.0.2, one flow, to the registered user)
# while strangers on 64 other loopback addresses (127.0.1.1 to 127.0.1.64) send INVITEs for a user nobody has as
# fast as the load generator can. It counts the registrar's calls answered 486 (by the generator, per Call-ID) and
# those that asked to wake the host (by the agent's events), and the rate the strangers reached. The generators run
# on the cores above the agent's: one for the registrar's calls, the rest for the strangers.
# Loopback only; every run is bounded in count and time; everything started here is stopped by its process id.
#
# usage: bench/flood-load.sh [--cores C] [--seconds S] [--repeats N] [--registrar-rate R] [--agent-args ARGS]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${VELL_BUILD:-$root/build/linux}
agent_bin=$build/bench/vell-flood-agent
loadgen=$build/bench/vell-loadgen
server_cores=4
seconds=5
repeats=3
registrar_rate=20000
agent_args=""

die() { echo "flood-load: $*" >&2; exit 2; }
while [ $# -gt 0 ]; do
  case "$1" in
    --cores) server_cores=${2:?}; shift 2 ;;
    --seconds) seconds=${2:?}; shift 2 ;;
    --repeats) repeats=${2:?}; shift 2 ;;
    --registrar-rate) registrar_rate=${2:?}; shift 2 ;;
    --agent-args) agent_args=${2?}; shift 2 ;;
    *) die "unknown argument $1" ;;
  esac
done
for n in "$server_cores" "$seconds" "$repeats" "$registrar_rate"; do
  [[ "$n" =~ ^[0-9]+$ ]] && [ "$n" -ge 1 ] ||
    die "--cores, --seconds, --repeats and --registrar-rate take positive numbers"
done
[ "$seconds" -le 30 ] && [ "$repeats" -le 9 ] && [ "$registrar_rate" -le 200000 ] && [ "$server_cores" -le 15 ] ||
  die "--seconds is at most 30, --repeats 9, --registrar-rate 200000, --cores 15"
for f in "$agent_bin" "$loadgen"; do
  [ -x "$f" ] || die "no $f: build the linux preset first (targets vell-flood-agent vell-loadgen)"
done
command -v taskset >/dev/null || die "taskset is needed (util-linux)"
cores=$(nproc)
[ $((cores - server_cores)) -ge 3 ] || die "$cores cores: too few for $server_cores agent cores and 2 for the load"
registrar_core=$server_cores
flood_cores="$((server_cores + 1))-$((cores - 1))"
flood_threads=$(( (cores - server_cores - 1) < 8 ? (cores - server_cores - 1) : 8 ))

work=$(mktemp -d /tmp/vell-flood-load.XXXXXX)
pids=()
stop_all() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}
cleanup() { stop_all; rm -rf "$work"; }
trap cleanup EXIT
field() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<<"$2"; }
word() { sed -n "s/.*\b$1 \([0-9]*\).*/\1/p" <<<"$2"; }

echo "Flood: the registrar's calls at $registrar_rate/s (127.0.0.2, one flow) beside strangers at the generator's" \
  "limit (64 addresses, $flood_threads threads on cores $flood_cores); agent on cores 0-$((server_cores - 1));" \
  "${seconds} s each; $(date -u +%FT%TZ)"
for r in $(seq 1 "$repeats"); do
  base=$((20000 + RANDOM % 30000))
  # shellcheck disable=SC2086
  taskset -c "0-$((server_cores - 1))" "$agent_bin" --port "$base" --registrar-port $((base + 1)) \
    --threads "$server_cores" --seconds $((seconds * 3 + 30)) $agent_args >"$work/agent.log" 2>&1 &
  agent_pid=$!
  pids=("$agent_pid")
  for _ in $(seq 1 100); do grep -q '^registered' "$work/agent.log" && break; sleep 0.1; done
  grep -q '^registered' "$work/agent.log" || { cat "$work/agent.log" >&2; die "the agent did not register"; }
  flood_count=$((2000000 * seconds))
  taskset -c "$flood_cores" "$loadgen" --port "$base" --rate 5000000 --count "$flood_count" --threads "$flood_threads" \
    --flows 64 --source 127.0.1.1 --source-span 64 --user nobody --drain-ms 200 --max-seconds $((seconds + 2)) \
    >"$work/flood.txt" 2>&1 &
  flood_pid=$!
  pids+=("$flood_pid")
  # The registrar's calls start once the flood is under way and end before it does.
  sleep 0.5
  registrar=$(taskset -c "$registrar_core" "$loadgen" --port "$base" --rate "$registrar_rate" \
    --count $((registrar_rate * (seconds - 1))) --threads 1 --flows 1 --source 127.0.0.2 --user alice \
    --drain-ms 1000 --max-seconds $((seconds + 5)))
  wait "$flood_pid" || true
  kill "$agent_pid" 2>/dev/null || true
  wait "$agent_pid" || true
  pids=()
  counters=$(grep '^received' "$work/agent.log" || true)
  flood=$(cat "$work/flood.txt")
  sent=$(field sent "$registrar")
  busy=$(( $(field answered "$registrar") - $(field other "$registrar") ))
  wakes=$(word wakes "$counters")
  answered=$(word answered "$counters")
  awk -v r="$r" -v sent="$sent" -v busy="$busy" -v wakes="$wakes" -v answered="$answered" \
    -v gen="$(field gen_loss_pct "$registrar")" -v frate="$(field rate "$flood")" -v fsent="$(field sent "$flood")" \
    -v fgen="$(field gen_loss_pct "$flood")" -v p99="$(field p99_us "$registrar")" 'BEGIN {
      printf "repeat %s: registrar sent %d, answered 486 %d (%.3f %%), p99 %s us, generator loss %s %%;", r, sent,
        busy, sent ? 100 * busy / sent : 0, p99, gen;
      printf " agent answered %d, asked to wake %d (%.3f %% of answered);", answered, wakes,
        answered ? 100 * wakes / answered : 0;
      printf " strangers sent %d at %d/s\n", fsent, frate }'
  echo "  agent: $counters"
done
