#!/usr/bin/env bash
# UDP load run, in one run for each core count: the limit responder (answers every datagram, parses nothing) on one
# shared socket (limit-shared) and with a socket per thread (limit), the software agent and Kamailio (sl_send_reply),
# each with as many answering threads or workers as cores and pinned to those cores (taskset), driven by vell-loadgen
# from the other cores, from 64 flows (sockets) and from one (every INVITE from one address and port, as from a
# registrar). For each it finds the highest rate with at most 0.1 % loss (counted per Call-ID, the generator's own
# drops left out and a step where the generator itself lost more than that taken as load-bound): rising by half
# until a rate fails (a failed step is tried once more, for every server alike, since other work on the machine can
# cost a run a few datagrams), then bisecting, in a bounded number of steps; a figure still rising when the steps
# run out is marked "(at least)". Each server is measured --repeats times in turn, the ratios taken within each
# repeat and their median reported, with p50/p99 at 80,000/s (--probes times for each server, in turn).
# The generator busy-polls its sockets (--loadgen-args, default --busy-poll), so that the latency it reports is not
# its own wake-up; with one flow it sends from one thread fewer, its reader keeping a core to itself. --loadgen runs
# another build of it (for instance one from before a change, with --loadgen-args "").
# --ack adds a pass where every 486 is acknowledged (agent and Kamailio only: the limit answers ACKs too).
# Loopback only; every step is bounded in count and time, the whole run in time; everything started here is
# stopped by its process id.
#
# A second agent (--agent-b PATH, with --agent-b-args) runs beside the first in the same run, for a before/after
# ratio on the same machine state: for instance the agent before a change and after it, or with and without
# --socket-per-thread (tools/vell-softagent).
#
# usage: bench/udp-load.sh [--cores "1 2 4 8"] [--flows "64 1"] [--repeats N] [--seconds S] [--steps N] [--ack]
#                          [--only "limit-shared limit agent kamailio"] [--max-minutes M] [--agent PATH]
#                          [--agent-args ARGS] [--agent-b PATH] [--agent-b-args ARGS] [--probes N]
#                          [--loadgen PATH] [--loadgen-args ARGS]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${VELL_BUILD:-$root/build/linux}
core_counts="1 2 4 8"
seconds=2
steps=12
modes="invite"
servers="limit-shared limit agent kamailio"
flow_counts="64 1"
repeats=3
max_minutes=30
agent_bin=${VELL_SOFTAGENT:-$build/tools/vell-softagent/vell-softagent}
loadgen=$build/bench/vell-loadgen
loadgen_args="--busy-poll"
probes=1
limit_bin=$build/bench/vell-limit
agent_args=""
agent_b_bin=""
agent_b_args=""
loss_limit=0.1
probe_rate=80000

die() { echo "udp-load: $*" >&2; exit 2; }
while [ $# -gt 0 ]; do
  case "$1" in
    --cores) core_counts=${2:?}; shift 2 ;;
    --flows) flow_counts=${2:?}; shift 2 ;;
    --repeats) repeats=${2:?}; shift 2 ;;
    --seconds) seconds=${2:?}; shift 2 ;;
    --steps) steps=${2:?}; shift 2 ;;
    --ack) modes="invite ack"; shift ;;
    --only) servers=${2:?}; shift 2 ;;
    --max-minutes) max_minutes=${2:?}; shift 2 ;;
    --agent) agent_bin=${2:?}; shift 2 ;;
    --agent-args) agent_args=${2?}; shift 2 ;;
    --agent-b) agent_b_bin=${2:?}; shift 2 ;;
    --agent-b-args) agent_b_args=${2?}; shift 2 ;;
    --loadgen) loadgen=${2:?}; shift 2 ;;
    --loadgen-args) loadgen_args=${2?}; shift 2 ;;
    --probes) probes=${2:?}; shift 2 ;;
    *) die "unknown argument $1" ;;
  esac
done
for n in "$seconds" "$steps" "$max_minutes" "$repeats" "$probes"; do
  [[ "$n" =~ ^[0-9]+$ ]] && [ "$n" -ge 1 ] || die "--seconds, --steps and --max-minutes take positive numbers"
done
[ "$seconds" -le 10 ] && [ "$steps" -le 20 ] && [ "$max_minutes" -le 240 ] && [ "$repeats" -le 9 ] &&
  [ "$probes" -le 20 ] || die "--seconds is at most 10, --steps 20, --max-minutes 240, --repeats 9, --probes 20"
if [ -n "$agent_b_bin" ]; then
  case " $servers " in *" agent-b "*) ;; *) servers=$(sed 's/\bagent\b/agent agent-b/' <<<"$servers") ;; esac
fi
for f in "$agent_bin" "$loadgen" "$limit_bin" ${agent_b_bin:+"$agent_b_bin"}; do
  [ -x "$f" ] || die "no $f: build the linux preset first (targets vell-softagent vell-loadgen vell-limit)"
done
command -v taskset >/dev/null || die "taskset is needed (util-linux)"
command -v kamailio >/dev/null || die "kamailio is needed: run scripts/deps-agent.sh"
modules=$(dirname "$(find /usr/lib -name sl.so -path '*kamailio*' 2>/dev/null | head -1)")
[ -n "$modules" ] && [ "$modules" != "." ] || die "Kamailio's sl module was not found"

cores=$(nproc)
max_cores=0
for c in $core_counts; do [ "$c" -gt "$max_cores" ] && max_cores=$c; done
# The servers get cores 0..c-1; the load generator the cores above the largest server, at least 4 of them.
[ $((cores - max_cores)) -ge 4 ] || die "$cores cores: too few to pin $max_cores server cores and 4 for the load"
load_pin=(taskset -c "$max_cores-$((cores - 1))")
load_threads=$(( (cores - max_cores) < 8 ? (cores - max_cores) : 8 ))

work=$(mktemp -d /tmp/vell-udp-load.XXXXXX)
pids=()
stop_servers() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}
cleanup() {
  stop_servers
  if [ -n "${UDP_LOAD_KEEP:-}" ]; then echo "logs kept in $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
started=$(date +%s)
out_of_time() { [ $(( $(date +%s) - started )) -ge $((max_minutes * 60)) ]; }

# load PORT RATE MODE [FLOWS]: one bounded step; prints the load generator's figures.
load() {
  local port=$1 rate=$2 mode=$3 flows=${4:-64} count extra=() threads=$load_threads
  count=$(awk -v r="$rate" -v s="$seconds" 'BEGIN { printf "%d", r * s }')
  [ "$mode" = ack ] && extra=(--ack)
  [ "$flows" = 1 ] && [ "$threads" -gt 1 ] && threads=$((threads - 1))
  # shellcheck disable=SC2086
  "${load_pin[@]}" "$loadgen" --port "$port" --rate "$rate" --count "$count" --threads "$threads" \
    --flows "$flows" --drain-ms 500 --max-seconds $((seconds * 3 + 5)) "${extra[@]}" $loadgen_args
}
field() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<<"$2"; }
# verdict FIGURES RATE: ok, lost (the server's loss past the bound) or slow (the load generator could not send at
# the rate, or lost more than the bound itself: the step tells nothing of the server).
verdict() {
  awk -v loss="$(field server_loss_pct "$1")" -v gen="$(field gen_loss_pct "$1")" -v got="$(field rate "$1")" \
    -v rate="$2" -v max="$loss_limit" \
    'BEGIN { if (got < 0.95 * rate || gen > max) print "slow"; else if (loss > max) print "lost"; else print "ok" }'
}

# search PORT MODE CORES FLOWS: the highest rate with at most 0.1 % loss; prints "rate note".
search() {
  local port=$1 mode=$2 cores=$3 flows=$4 lo=0 hi=0 step=0 figures status note=""
  # Start near what one core does, so that the bounded steps reach the high rates of many cores.
  local rate=$((25000 * cores))
  while [ $step -lt "$steps" ]; do
    if out_of_time; then note="(time)"; break; fi
    step=$((step + 1))
    figures=$(load "$port" "$rate" "$mode" "$flows")
    status=$(verdict "$figures" "$rate")
    if [ "$status" = lost ]; then
      figures=$(load "$port" "$rate" "$mode" "$flows")
      status=$(verdict "$figures" "$rate")
    fi
    echo "    $rate/s: $status  $figures" >>"$work/steps.log"
    # The load generator could not send at the rate: the server's own limit is not found above it, so the
    # search goes on below it and the figure is a lower bound.
    if [ "$status" = slow ]; then note="(a step load-bound at $rate/s)"; fi
    if [ "$status" = ok ]; then lo=$rate; else hi=$rate; fi
    if [ "$hi" -eq 0 ]; then
      rate=$((rate * 3 / 2))
    else
      [ $((hi - lo)) -le $((hi / 20)) ] && break
      rate=$(( (lo + hi) / 2 ))
    fi
  done
  # Out of steps while still rising: the figure is a lower bound.
  [ -z "$note" ] && [ "$hi" -eq 0 ] && note="(at least)"
  echo "$lo $note"
}

start_servers() {
  local c=$1 size=$2
  local pin=(taskset -c "0-$((c - 1))")
  "${pin[@]}" "$limit_bin" --port "$limit_port" --threads "$c" --size "$size" --seconds 3600 >"$work/limit.log" 2>&1 &
  pids+=($!)
  "${pin[@]}" "$limit_bin" --port "$limit_shared_port" --threads "$c" --size "$size" --seconds 3600 --shared-socket \
    >"$work/limit-shared.log" 2>&1 &
  pids+=($!)
  # shellcheck disable=SC2086
  "${pin[@]}" "$agent_bin" --bind 127.0.0.1 --port "$agent_port" --threads "$c" --seconds 3600 $agent_args \
    >"$work/agent-$c.log" 2>&1 &
  pids+=($!)
  if [ -n "$agent_b_bin" ]; then
    # shellcheck disable=SC2086
    "${pin[@]}" "$agent_b_bin" --bind 127.0.0.1 --port "$agent_b_port" --threads "$c" --seconds 3600 $agent_b_args \
      >"$work/agent-b-$c.log" 2>&1 &
    pids+=($!)
  fi
  sed -e "s|@CHILDREN@|$c|" -e "s|@PORT@|$kamailio_port|" -e "s|@MODULES@|$modules|" \
    "$here/agent-load/kamailio.cfg.in" >"$work/kamailio.cfg"
  mkdir -p "$work/run"
  "${pin[@]}" kamailio -f "$work/kamailio.cfg" -DD -E -m 256 -M 16 -Y "$work/run" -P "$work/kamailio.pid" \
    >"$work/kamailio.log" 2>&1 &
  pids+=($!)
  sleep 2
  for pid in "${pids[@]}"; do
    kill -0 "$pid" 2>/dev/null || { cat "$work"/*.log >&2; die "a server did not start"; }
  done
}

base=$((20000 + RANDOM % 30000))
limit_port=$base
agent_port=$((base + 1))
kamailio_port=$((base + 2))
agent_b_port=$((base + 3))
limit_shared_port=$((base + 4))
port_of() {
  case "$1" in
    limit) echo "$limit_port" ;; limit-shared) echo "$limit_shared_port" ;;
    agent) echo "$agent_port" ;; agent-b) echo "$agent_b_port" ;;
    kamailio) echo "$kamailio_port" ;;
  esac
}

# The limit's response has the size of the agent's 486 to this load's INVITE.
taskset -c 0 "$agent_bin" --bind 127.0.0.1 --port "$agent_port" --threads 1 --seconds 30 >"$work/probe.log" 2>&1 &
pids+=($!)
sleep 1
size=$(field reply_bytes "$(load "$agent_port" 100 invite)")
stop_servers
[ -n "$size" ] && [ "${size%.*}" -gt 0 ] || die "the agent did not answer the probe"
size=${size%.*}

echo "UDP load: highest rate with <= $loss_limit % loss per Call-ID (the generator's own losses apart);" \
  "${seconds} s steps; load from cores $max_cores-$((cores - 1)) ($load_threads threads); 486 of $size bytes;" \
  "$repeats repeats; $(date -u +%FT%TZ)"
# ratio A B: A/B to two places, or - without both.
ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { a += 0; b += 0; if (a > 0 && b > 0) printf "%.2f", a / b; else printf "-" }'
}
# median VALUES...: the middle one (numbers; - ignored), or -.
median() {
  printf '%s\n' "$@" | grep -v '^-$' | sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "-";
    else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
printf '%-6s %5s %5s %-6s %s\n' mode cores flows repeat \
  "highest rate/s of each server; agent/kamailio, agent/limit-shared, agent/limit within the repeat"
for mode in $modes; do
  for c in $core_counts; do
    start_servers "$c" "$size"
    for f in $flow_counts; do
      declare -A sums=()
      k_ratios=() ls_ratios=() l_ratios=() b_ratios=()
      for r in $(seq 1 "$repeats"); do
        declare -A best=()
        line=""
        for s in $servers; do
          [ "$mode" = ack ] && case "$s" in limit*) continue ;; esac
          echo "  $mode $c core(s) $f flow(s) repeat $r $s" >>"$work/steps.log"
          read -r rate note < <(search "$(port_of "$s")" "$mode" "$c" "$f")
          best[$s]=$rate
          sums[$s]="${sums[$s]:-} $rate"
          line="$line $s=$rate${note:+$note}"
        done
        a=${best[agent]:-0}
        k_ratios+=("$(ratio "$a" "${best[kamailio]:-0}")")
        ls_ratios+=("$(ratio "$a" "${best[limit-shared]:-0}")")
        l_ratios+=("$(ratio "$a" "${best[limit]:-0}")")
        [ -n "${best[agent-b]:-}" ] && b_ratios+=("$(ratio "$a" "${best[agent-b]}")")
        printf '%-6s %5s %5s %-6s %s; %s %s %s%s\n' "$mode" "$c" "$f" "$r" "$line" "${k_ratios[-1]}" \
          "${ls_ratios[-1]}" "${l_ratios[-1]}" "${b_ratios[*]:+ agent/agent-b ${b_ratios[-1]}}"
        unset best
        out_of_time && break
      done
      medians=""
      for s in $servers; do
        # shellcheck disable=SC2086
        [ -n "${sums[$s]:-}" ] && medians="$medians $s=$(median ${sums[$s]})"
      done
      printf '%-6s %5s %5s %-6s %s; %s %s %s%s\n' "$mode" "$c" "$f" median "$medians" \
        "$(median "${k_ratios[@]}")" "$(median "${ls_ratios[@]}")" "$(median "${l_ratios[@]}")" \
        "${b_ratios[*]:+ agent/agent-b $(median "${b_ratios[@]}")}"
      if [ "$f" = 64 ] && [ "$c" = 4 ]; then
        for p in $(seq 1 "$probes"); do
          for s in agent agent-b kamailio; do
            case " $servers " in *" $s "*) ;; *) continue ;; esac
            figures=$(load "$(port_of "$s")" "$probe_rate" "$mode" 64)
            printf '%-6s %5s %5s %-6s %s p50/p99 us at %s/s: %s/%s (server loss %s %%, generator %s %%)\n' \
              "$mode" "$c" "$f" "probe$p" "$s" "$probe_rate" "$(field p50_us "$figures")" \
              "$(field p99_us "$figures")" "$(field server_loss_pct "$figures")" "$(field gen_loss_pct "$figures")"
          done
        done
      fi
      unset sums
      out_of_time && break
    done
    stop_servers
    # The agents' counters, printed when they stop, show what they saw.
    for s in agent agent-b; do
      [ -f "$work/$s-$c.log" ] || continue
      grep -h -E '^received' "$work/$s-$c.log" | sed "s/^/  $s counters ($mode, $c cores): /" \
        >>"$work/counters.log" || true
    done
    out_of_time && break 2
  done
done

cat "$work/counters.log" 2>/dev/null || true
if [ -n "${UDP_LOAD_STEPS:-}" ]; then cat "$work/steps.log"; fi
out_of_time && echo "stopped at the time bound of $max_minutes minutes" || true
