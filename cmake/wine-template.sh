#!/usr/bin/env bash
# Makes the Wine prefix that cmake/wine-run.sh copies for every win32 test, once: a first start of 32-bit Wine that
# asks nothing on a headless machine. The prefix is the folder given as $1; an existing one is kept.
set -euo pipefail
template=${1:?usage: cmake/wine-template.sh FOLDER}
if [ -f "$template/system.reg" ]; then
  exit 0
fi
rm -rf "$template"
mkdir -p "$template"
WINEPREFIX="$template" WINEDEBUG=-all WINEARCH=win32 WINEDLLOVERRIDES="mscoree,mshtml=" \
  wineboot -i >/dev/null 2>&1 || true
WINEPREFIX="$template" wineserver -w >/dev/null 2>&1 || true
