#!/usr/bin/env bash
# Builds and runs every test on both builds: linux (plain, with ASan+UBSan, with TSan) and win32 under Wine; then the
# bounded fuzz smoke runs. Prints each runner's closing summary line.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

scripts/setup.sh

status=0
run_preset() {
  local preset=$1
  echo "== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs" >/dev/null
  echo "== $preset: tests"
  ctest --preset "$preset" -j "$jobs" || status=1
}

run_preset linux
run_preset linux-asan
run_preset linux-tsan

# One Wine prefix for the whole win32 run: made once here, so that no test pays for a first start.
WINEPREFIX="$PWD/build/win32/wine-prefix"
export WINEPREFIX
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  WINEDEBUG=-all WINEARCH=win32 WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i >/dev/null 2>&1 || true
fi
run_preset win32
wineserver -k >/dev/null 2>&1 || true

if [ -x scripts/fuzz-smoke.sh ]; then
  echo "== fuzz smoke runs"
  scripts/fuzz-smoke.sh || status=1
fi

exit $status
