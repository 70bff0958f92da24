#!/usr/bin/env bash
# scripts/check-layers.sh against copies of the product's folders: the tree as it is passes, and each include that
# crosses a layer, written into a copy, fails with a line naming the file and the include.
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failed=0
# file to change | include added to it
cases=(
  "agentd/Main.cpp|plugin/IVell.h"
  "agent/remote/RemoteNetAgent.cpp|agent/soft/Engine.h"
  "agent/soft/Engine.cpp|agent/remote/Protocol.h"
  "agent/recording/RecordingAgent.cpp|agent/soft/Options.h"
  "agent/soft/Engine.cpp|agentd/Store.h"
  "agent/NetAgentBase.h|agent/soft/Options.h"
  "plugin/Register.cpp|agent/soft/Options.h"
  "module/Vell.cpp|agentd/Store.h"
  "trace/TraceProvider.cpp|agent/NetAgent.h"
)

copy() {
  rm -rf "$work/tree"
  mkdir -p "$work/tree"
  for f in platform com trace agent plugin module agentd; do
    cp -r "$source_dir/$f" "$work/tree/"
  done
}

copy
if ! out=$(bash "$source_dir/scripts/check-layers.sh" "$work/tree"); then
  echo "FAIL: the tree as it is: $out"
  failed=1
fi
for c in "${cases[@]}"; do
  file=${c%%|*}
  include=${c#*|}
  copy
  if [[ ! -f $work/tree/$file ]]; then
    echo "FAIL: $file is not in the tree; the case needs another file"
    failed=1
    continue
  fi
  printf '#include "%s"\n' "$include" >>"$work/tree/$file"
  if out=$(bash "$source_dir/scripts/check-layers.sh" "$work/tree"); then
    echo "FAIL: $file including $include passed: $out"
    failed=1
  elif [[ $out != *"$file:"*"\"$include\""* ]]; then
    echo "FAIL: $file including $include failed without naming it: $out"
    failed=1
  else
    echo "ok: $file including $include refused"
  fi
done
exit $failed
