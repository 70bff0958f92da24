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

# A Wine prefix made once (cmake/wine-template.sh); every win32 test runs in a copy of it (cmake/wine-run.sh), so
# no test pays for a first start and tests that write the registry stay apart.
VELL_WINE_TEMPLATE="$PWD/build/wine-template"
export VELL_WINE_TEMPLATE
cmake/wine-template.sh "$VELL_WINE_TEMPLATE"
run_preset win32
# vell-agentd's end-to-end test drives vellhost.exe and vell.dll of the win32 build from the linux one; on a fresh
# tree the linux run above skipped that half, so it runs once more now that both builds are there.
echo "== linux: vell-agentd with vellhost.exe under Wine"
ctest --preset linux -R '^VellhostEndToEndTest$' || status=1
ctest --preset linux -R '^NetnsTest\.LanWine$' || status=1

if [ -x scripts/fuzz-smoke.sh ]; then
  echo "== fuzz smoke runs"
  scripts/fuzz-smoke.sh || status=1
fi

exit $status
