#!/usr/bin/env bash
# The main job: builds the plug-in and shows it loaded by the host tool.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset linux >/dev/null
cmake --build --preset linux -j "$(nproc)" >/dev/null
build/linux/tools/vellhost/vellhost info build/linux/module/libvell.so --trace 5
