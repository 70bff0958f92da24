#!/usr/bin/env bash
# Checks that the product's includes point down its layers. The plug-in: module -> plugin -> agent, trace -> com ->
# platform, agent and trace side by side, knowing nothing of each other. The agents under agent/ (soft, remote,
# recording) build on agent/*.h and below and know nothing of each other, so that each can be taken or left alone;
# agentd/ builds on the agents. A file may include its own folder's headers and those its folder is allowed below.
# tools/, tests/ and bench/ may include what they need and are not checked. Prints every include that is not
# allowed and exits 1 if there is one. Reads the tree given as $1 (or the one this script is in).
set -euo pipefail
root=${1:-"$(dirname "$0")/.."}
cd "$root"

# What each product folder may include besides itself.
declare -A allowed=(
  [platform]=""
  [com]="platform"
  [trace]="com platform"
  [agent]="com platform"
  [agent/soft]="agent com platform"
  [agent/remote]="agent com platform"
  [agent/recording]="agent com platform"
  [plugin]="agent trace com platform"
  [module]="plugin agent trace com platform"
  [agentd]="agent/soft agent/remote agent com platform"
)

# The folder a path belongs to: agent/'s own headers are "agent", each agent under it its own folder.
folder_of() {
  local path=$1 first=${1%%/*} rest=${1#*/}
  if [[ $first == agent && $rest == */* ]]; then
    echo "agent/${rest%%/*}"
  else
    echo "$first"
  fi
}

status=0
checked=0
while IFS= read -r line; do
  file=${line%%:*}
  rest=${line#*:}
  number=${rest%%:*}
  text=${rest#*:}
  target=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]*)".*/\1/' <<<"$text")
  checked=$((checked + 1))
  # A name without a folder is a file beside the includer (or a system header found through the include path).
  [[ $target == */* ]] || continue
  from=$(folder_of "$file")
  into=$(folder_of "$target")
  [[ $into == "$from" ]] && continue
  if [[ " ${allowed[$from]-} " != *" $into "* ]]; then
    echo "$file:$number: $from/ includes \"$target\", which it may not (it may include ${allowed[$from]:-nothing else})"
    status=1
  fi
done < <(folders=(); for f in platform com trace agent plugin module agentd; do [[ -d $f ]] && folders+=("$f"); done
         grep -rHn -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' --include='*.h' --include='*.cpp' "${folders[@]}")

if (( checked == 0 )); then
  echo "no includes found under $PWD: wrong tree?"
  exit 1
fi
if (( status == 0 )); then
  echo "layering: $checked includes checked, all allowed"
fi
exit $status
