#!/usr/bin/env bash
# Scores the service file as systemd would sandbox it, without a running systemd:
#   unit_security.sh UNIT-FILE [LIMIT]
# Fails when the exposure is above LIMIT (2.0 of 10 by default) or when systemd does not take a line of the file
# (a misspelled hardening setting is silently nothing); exits 77, a skip, where systemd-analyze cannot score
# offline.
set -euo pipefail
unit=$1
limit=${2:-2.0}
if ! command -v systemd-analyze >/dev/null 2>&1 ||
   ! systemd-analyze security --help 2>/dev/null | grep -q -- '--offline'; then
  echo "unit_security: systemd-analyze cannot score a unit file offline here: skipped"
  exit 77
fi
out=$(systemd-analyze security --offline=yes --no-pager "$unit" 2>&1) || true
problems=$(grep -E "Unknown (key|section)|Failed to parse|Invalid|ignoring" <<<"$out" || true)
if [ -n "$problems" ]; then
  echo "$problems"
  echo "unit_security: systemd does not take these lines of $unit"
  exit 1
fi
grep '✗' <<<"$out" || true
score=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9][0-9.]*\).*/\1/p' <<<"$out")
if [ -z "$score" ]; then
  echo "$out"
  echo "unit_security: no exposure level in the output"
  exit 1
fi
if awk -v s="$score" -v l="$limit" 'BEGIN { exit !(s <= l) }'; then
  echo "unit_security: exposure $score, at most $limit"
  exit 0
fi
echo "unit_security: exposure $score, above $limit"
exit 1
