#!/usr/bin/env bash
# TCP load run, in one run: the software agent and Kamailio (sl_send_reply over TCP), each with as many answering
# threads or TCP workers as cores and pinned to those cores (taskset), driven by vell-tcpload from the other cores
# over the same number of connections, each keeping a window of INVITEs in flight. The servers take turns, once
# each per round, so that drift on a shared machine touches both alike; it reports each one's median rate of
# answers over the rounds, p50/p99, and the median of the rounds' ratios agent/Kamailio. Then it opens --hold
# connections to the agent at once and reports how many it held and its resident memory before and with them.
#
# A second agent (--agent-b PATH) takes its turn beside the first, for a before/after ratio on the same run.
# Loopback only; every step is bounded in count and time, the whole run in time; everything started here is
# stopped by its process id.
#
# usage: bench/tcp-load.sh [--cores N] [--connections C] [--window W] [--seconds S] [--rounds R] [--hold N]
#                          [--agent PATH] [--agent-b PATH] [--max-minutes M]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${VELL_BUILD:-$root/build/linux}
cores_used=4
connections=100
window=8
seconds=3
rounds=3
hold=10000
max_minutes=20
agent_bin=${VELL_SOFTAGENT:-$build/tools/vell-softagent/vell-softagent}
agent_b_bin=""
loadgen=$build/bench/vell-tcpload

die() { echo "tcp-load: $*" >&2; exit 2; }
while [ $# -gt 0 ]; do
  case "$1" in
    --cores) cores_used=${2:?}; shift 2 ;;
    --connections) connections=${2:?}; shift 2 ;;
    --window) window=${2:?}; shift 2 ;;
    --seconds) seconds=${2:?}; shift 2 ;;
    --rounds) rounds=${2:?}; shift 2 ;;
    --hold) hold=${2:?}; shift 2 ;;
    --agent) agent_bin=${2:?}; shift 2 ;;
    --agent-b) agent_b_bin=${2:?}; shift 2 ;;
    --max-minutes) max_minutes=${2:?}; shift 2 ;;
    *) die "unknown argument $1" ;;
  esac
done
for n in "$cores_used" "$connections" "$window" "$seconds" "$rounds" "$max_minutes"; do
  [[ "$n" =~ ^[0-9]+$ ]] && [ "$n" -ge 1 ] || die "--cores, --connections, --window, --seconds, --rounds and --max-minutes take positive numbers"
done
[[ "$hold" =~ ^[0-9]+$ ]] || die "--hold takes a number (0: no hold step)"
[ "$cores_used" -le 16 ] && [ "$connections" -le 20000 ] && [ "$window" -le 64 ] && [ "$seconds" -le 30 ] &&
  [ "$rounds" -le 9 ] && [ "$hold" -le 19000 ] && [ "$max_minutes" -le 60 ] ||
  die "--cores is at most 16, --connections 20000, --window 64, --seconds 30, --rounds 9, --hold 19000, --max-minutes 60"
for f in "$agent_bin" "$loadgen" ${agent_b_bin:+"$agent_b_bin"}; do
  [ -x "$f" ] || die "no $f: build the linux preset first (targets vell-softagent vell-tcpload)"
done
command -v taskset >/dev/null || die "taskset is needed (util-linux)"
command -v kamailio >/dev/null || die "kamailio is needed: run scripts/deps-agent.sh"
modules=$(dirname "$(find /usr/lib -name sl.so -path '*kamailio*' 2>/dev/null | head -1)")
[ -n "$modules" ] && [ "$modules" != "." ] || die "Kamailio's sl module was not found"

cores=$(nproc)
[ $((cores - cores_used)) -ge 4 ] || die "$cores cores: too few to pin $cores_used server cores and 4 for the load"
server_pin=(taskset -c "0-$((cores_used - 1))")
load_pin=(taskset -c "$cores_used-$((cores - 1))")
load_threads=$(( (cores - cores_used) < 8 ? (cores - cores_used) : 8 ))

work=$(mktemp -d /tmp/vell-tcp-load.XXXXXX)
pids=()
stop_all() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}
cleanup() {
  stop_all
  if [ -n "${TCP_LOAD_KEEP:-}" ]; then echo "logs kept in $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
started=$(date +%s)
out_of_time() { [ $(( $(date +%s) - started )) -ge $((max_minutes * 60)) ]; }
field() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<<"$2"; }
median() { tr ' ' '\n' <<<"$*" | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)]; else print 0 }'; }

base=$((20000 + RANDOM % 30000))
agent_port=$base
kamailio_port=$((base + 1))
agent_b_port=$((base + 2))
declare -A port_of=([agent]=$agent_port [kamailio]=$kamailio_port [agent-b]=$agent_b_port)
servers="agent"
[ -n "$agent_b_bin" ] && servers="$servers agent-b"
servers="$servers kamailio"

"${server_pin[@]}" "$agent_bin" --bind 127.0.0.1 --port "$agent_port" --threads "$cores_used" --transport tcp \
  --seconds 3600 >"$work/agent.log" 2>&1 &
pids+=($!)
agent_pid=$!
if [ -n "$agent_b_bin" ]; then
  "${server_pin[@]}" "$agent_b_bin" --bind 127.0.0.1 --port "$agent_b_port" --threads "$cores_used" \
    --transport tcp --seconds 3600 >"$work/agent-b.log" 2>&1 &
  pids+=($!)
fi
sed -e "s|@CHILDREN@|$cores_used|" -e "s|@PORT@|$kamailio_port|" -e "s|@MODULES@|$modules|" \
  "$here/tcp-load/kamailio.cfg.in" >"$work/kamailio.cfg"
mkdir -p "$work/run"
"${server_pin[@]}" kamailio -f "$work/kamailio.cfg" -DD -E -m 256 -M 16 -Y "$work/run" -P "$work/kamailio.pid" \
  >"$work/kamailio.log" 2>&1 &
pids+=($!)
sleep 2
for pid in "${pids[@]}"; do
  kill -0 "$pid" 2>/dev/null || { cat "$work"/*.log >&2; die "a server did not start"; }
done

echo "TCP load: $connections connections, $window INVITEs in flight on each, ${seconds} s a turn, $rounds round(s);" \
  "servers on cores 0-$((cores_used - 1)), load on $cores_used-$((cores - 1)) ($load_threads threads); $(date -u +%FT%TZ)"
declare -A rates=() p50=() p99=() bad=()
ratios=""
for round in $(seq 1 "$rounds"); do
  out_of_time && break
  declare -A this=()
  for s in $servers; do
    figures=$(timeout $((seconds + 90)) "${load_pin[@]}" "$loadgen" --port "${port_of[$s]}" \
      --connections "$connections" --threads "$load_threads" --window "$window" --seconds "$seconds" || true)
    echo "  round $round $s: $figures" >>"$work/rounds.log"
    rate=$(field rate "$figures")
    rate=${rate:-0}
    this[$s]=$rate
    rates[$s]="${rates[$s]:-} $rate"
    p50[$s]="${p50[$s]:-} $(field p50_us "$figures")"
    p99[$s]="${p99[$s]:-} $(field p99_us "$figures")"
    for k in mismatched unanswered closed connect_failed; do
      v=$(field "$k" "$figures")
      [ "${v:-1}" = 0 ] || bad[$s]="${bad[$s]:-} round $round: $k=${v:-?}"
    done
  done
  ratios="$ratios $(awk -v a="${this[agent]}" -v k="${this[kamailio]}" 'BEGIN { if (k > 0) printf "%.2f", a / k; else print 0 }')"
  unset this
done
printf '%-9s %-12s %-22s %-18s %s\n' server "median/s" "rounds/s" "p50/p99 us (med)" problems
for s in $servers; do
  printf '%-9s %-12s %-22s %-18s %s\n' "$s" "$(median ${rates[$s]})" "$(sed 's/^ //; s/ /,/g' <<<"${rates[$s]}")" \
    "$(median ${p50[$s]})/$(median ${p99[$s]})" "${bad[$s]:-none}"
done
echo "agent/kamailio: median of the rounds' ratios $(median $ratios) (rounds:$ratios)"
if [ -n "$agent_b_bin" ]; then
  echo "agent/agent-b: $(awk -v a="$(median ${rates[agent]})" -v b="$(median ${rates[agent-b]})" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')"
fi
cat "$work/rounds.log" >&2

if [ "$hold" -gt 0 ] && ! out_of_time; then
  rss() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status"; }
  before=$(rss "$agent_pid")
  ready="$work/held"
  timeout 120 "${load_pin[@]}" "$loadgen" --port "$agent_port" --hold --connections "$hold" --threads "$load_threads" \
    --seconds 5 --ready-file "$ready" >"$work/hold.log" 2>&1 &
  hold_pid=$!
  for _ in $(seq 1 600); do [ -f "$ready" ] && break; sleep 0.1; done
  sleep 1  # for the agent to take the last of them from its queue
  with=$(rss "$agent_pid")
  wait "$hold_pid" || true
  sleep 1
  after=$(rss "$agent_pid")
  echo "hold: $(cat "$work/hold.log"); agent resident memory ${before} kB before, ${with} kB with them," \
    "${after} kB after they closed"
fi
out_of_time && echo "stopped at the time bound of $max_minutes minutes" || true
