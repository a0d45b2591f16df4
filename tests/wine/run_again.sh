#!/usr/bin/env bash
# Two Windows programs started one after the other through scripts/wine-run:
# the second must not wait for the wine server that the first one left
# running (it lingers a minute for the next program).
#   tests/wine/run_again.sh            (WINEPREFIX: the prefix to use)
set -euo pipefail
if [ "${1:-}" = "--help" ] || [ "${1:-}" = "-h" ]; then
  sed -n '2,5s/^# \{0,1\}//p' "$0"
  exit 0
fi
root=$(cd "$(dirname "$0")/../.." && pwd)
wine_run=${TARVO_WINE:-$root/scripts/wine-run}
[ -n "${WINEPREFIX:-}" ] || { echo "run_again: WINEPREFIX must name the wine prefix to use" >&2; exit 2; }
export TARVO_WINEPREFIX=${TARVO_WINEPREFIX:-$WINEPREFIX}
# The first start may make the prefix; it has two minutes.
timeout 120 "$wine_run" cmd /c exit </dev/null >/dev/null 2>&1 || { echo "run_again: the first program did not run" >&2; exit 1; }
start=$(date +%s)
status=0
timeout 20 "$wine_run" cmd /c exit </dev/null >/dev/null 2>&1 || status=$?
if [ "$status" -eq 124 ]; then
  echo "run_again: the second program had not ended after 20 s: wine-run waited for the first one's wine server" >&2
  exit 1
elif [ "$status" -ne 0 ]; then
  echo "run_again: the second program failed (exit status $status)" >&2
  exit 1
fi
echo "run_again: the second program ran at once ($(( $(date +%s) - start )) s)"
