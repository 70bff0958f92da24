#!/usr/bin/env bash
# Checks that the product's includes point down the layers: module -> plugin -> agent, trace -> com -> platform.
# A file may include its own folder's headers and those of any layer below its own; agent and trace sit side by
# side and know nothing of each other. tools/, tests/ and bench/ may include what they need and are not checked.
# Prints every include that points up or sideways and exits 1 if there is one. Reads the tree given as $1 (or the
# one this script is in).
set -euo pipefail
root=${1:-"$(dirname "$0")/.."}
cd "$root"

# The layer of each product folder: a folder may include only folders of a lower number, and itself.
declare -A layer=([platform]=0 [com]=1 [agent]=2 [trace]=2 [plugin]=3 [module]=4)

status=0
checked=0
while IFS= read -r line; do
  file=${line%%:*}
  rest=${line#*:}
  number=${rest%%:*}
  text=${rest#*:}
  from=${file%%/*}
  target=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]*)".*/\1/' <<<"$text")
  checked=$((checked + 1))
  # A name without a folder is a file beside the includer (or a system header found through the include path).
  [[ $target == */* ]] || continue
  into=${target%%/*}
  [[ $into == "$from" ]] && continue
  if [[ -z ${layer[$into]+set} ]] || (( layer[$into] >= layer[$from] )); then
    echo "$file:$number: $from/ includes \"$target\", which is not below it (module -> plugin -> agent, trace -> com -> platform)"
    status=1
  fi
done < <(grep -rHn -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' --include='*.h' --include='*.cpp' \
           platform com trace agent plugin module)

if (( checked == 0 )); then
  echo "no includes found under $PWD: wrong tree?"
  exit 1
fi
if (( status == 0 )); then
  echo "layering: $checked includes checked, all point down"
fi
exit $status
