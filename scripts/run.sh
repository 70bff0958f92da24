#!/usr/bin/env bash
# The main job: the freshly built plug-in, loaded by vellhost and bound to our software offload agent, registers
# the account alice with a SIP registrar on loopback (sipp, challenging with Digest), is called by it at the
# registered contact, turns the call down with 486 Busy Here, asks to wake the host, reports why, and unregisters.
#   VELL_RUN_PORT      the registrar's port (default 15060)
#   VELL_RUN_TRANSPORT udp or tcp (default udp)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh >/dev/null
cmake --preset linux >/dev/null
cmake --build --preset linux -j "$(nproc)" --target vellhost vell >/dev/null

port=${VELL_RUN_PORT:-15060}
transport=${VELL_RUN_TRANSPORT:-udp}
case "$transport" in
  udp) sipp_transport=u1 socket_kind=u ;;
  tcp) sipp_transport=t1 socket_kind=t ;;
  *) echo "VELL_RUN_TRANSPORT must be udp or tcp" >&2; exit 2 ;;
esac

log=$(mktemp /tmp/vell-registrar.XXXXXX)
sipp -sf tests/agent/scenarios/registrar-calls-back.xml -i 127.0.0.1 -p "$port" -t "$sipp_transport" -m 1 \
  -nostdin -timeout 30s -timeout_error -key qop_param ', qop="auth"' -key expires 600 >"$log" 2>&1 &
registrar=$!
trap 'kill $registrar 2>/dev/null || true; wait $registrar 2>/dev/null || true; rm -f "$log"' EXIT
# The registrar must listen before the REGISTER goes out: wait for its socket, at most five seconds.
for _ in $(seq 50); do
  if ss -Hln"$socket_kind" "sport = :$port" | grep -q .; then
    break
  fi
  if ! kill -0 "$registrar" 2>/dev/null; then
    echo "the registrar (sipp) did not start:" >&2
    cat "$log" >&2
    exit 1
  fi
  sleep 0.1
done
echo "registrar: sipp on 127.0.0.1:$port ($transport), account alice"

# The registrar's scenario knows this account's password; the plug-in takes it from the environment only.
export VELL_RUN_PASSWORD=s3cret
build/linux/tools/vellhost/vellhost run build/linux/module/libvell.so --server 127.0.0.1 --port "$port" \
  --transport "$transport" --user alice --uri-param line=1 --password-env VELL_RUN_PASSWORD --for 20 --until-wake
