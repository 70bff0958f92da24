#!/usr/bin/env bash
# Installs everything a fresh Debian machine needs to build and test both builds. Idempotent and quiet; run as root.
set -euo pipefail

need=()
have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
  need_update=1
fi

for p in cmake make g++ pkg-config clang libclang-rt-14-dev libgtest-dev libbenchmark-dev \
         g++-mingw-w64-i686 mingw-w64-tools wine wine32:i386 python3 iproute2; do
  have "$p" || need+=("$p")
done

if [ ${#need[@]} -gt 0 ] || [ "${need_update:-0}" = 1 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  if [ ${#need[@]} -gt 0 ]; then
    apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
  fi
fi

# The software agent's libraries and the SIP peers its tests and benchmarks use.
if [ -x "$(dirname "$0")/deps-agent.sh" ]; then
  "$(dirname "$0")/deps-agent.sh"
fi
