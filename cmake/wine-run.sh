#!/usr/bin/env bash
# Runs a Windows test program under 32-bit Wine in a throwaway prefix that asks nothing on a headless first start.
# Each run gets a prefix of its own, so tests that write the registry cannot meet; with VELL_WINE_TEMPLATE naming a
# prefix made once by cmake/wine-template.sh, the new one is a copy of it and no run pays for a first start.
set -euo pipefail
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win32
if [ -z "${WINEPREFIX:-}" ]; then
  WINEPREFIX=$(mktemp -d /tmp/vell-wine.XXXXXX)
  export WINEPREFIX
  trap 'wineserver -k >/dev/null 2>&1 || true; rm -rf "$WINEPREFIX"' EXIT
  if [ -n "${VELL_WINE_TEMPLATE:-}" ] && [ -f "$VELL_WINE_TEMPLATE/system.reg" ]; then
    # Wine's own files are shared as hard links (it never writes them); the registry files are copied, since
    # each run writes its own.
    cp -al "$VELL_WINE_TEMPLATE/." "$WINEPREFIX/" 2>/dev/null || cp -a "$VELL_WINE_TEMPLATE/." "$WINEPREFIX/"
    for reg in "$WINEPREFIX"/*.reg; do
      rm -f "$reg"
      cp "$VELL_WINE_TEMPLATE/$(basename "$reg")" "$reg"
    done
  fi
fi
wine "$@"
