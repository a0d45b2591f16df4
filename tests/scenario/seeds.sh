#!/usr/bin/env bash
# Runs a virtual-time test program once per schedule seed, so that the
# stories hold in many orders of the threads of one instant, not in one.
# usage: seeds.sh PROGRAM [FIRST [COUNT]]   (TARVO_SIM_SEEDS overrides COUNT)
set -uo pipefail
if [ "${1:-}" = "--help" ] || [ $# -lt 1 ]; then
  echo "usage: seeds.sh PROGRAM [FIRST [COUNT]]"
  echo "Runs PROGRAM (a GoogleTest program on virtual time) with TARVO_SIM_SEED=FIRST..FIRST+COUNT-1;"
  echo "a failing seed is named with the command that replays it. TARVO_SIM_SEEDS overrides COUNT."
  [ "${1:-}" = "--help" ] && exit 0 || exit 2
fi
program=$1
first=${2:-2}
count=${TARVO_SIM_SEEDS:-${3:-10}}
failed=0
for ((seed = first; seed < first + count; ++seed)); do
  if ! out=$(TARVO_SIM_SEED=$seed "$program" --gtest_brief=1 2>&1); then
    echo "$out" | grep -E '^\[  FAILED  \]|Failure|sim:' | head -20
    echo "seed $seed failed; replay: TARVO_SIM_SEED=$seed $program"
    failed=1
  fi
done
[ $failed = 0 ] && echo "$count seeds from $first: all passed"
exit $failed
