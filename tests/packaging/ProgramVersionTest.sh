#!/usr/bin/env bash
# Every program the build makes answers --version with its name and the tree's version, and exits 0.
# usage: ProgramVersionTest.sh VERSION PROGRAM...
set -uo pipefail
version=$1
shift
status=0
for program in "$@"; do
  name=$(basename "$program")
  out=$(timeout 10 "$program" --version 2>&1)
  rc=$?
  if [ $rc -ne 0 ] || [ "$out" != "$name $version" ]; then
    echo "FAIL $name --version: exit $rc, printed '$out', want '$name $version'"
    status=1
  else
    echo "ok   $out"
  fi
done
exit $status
