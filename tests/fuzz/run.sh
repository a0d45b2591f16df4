#!/usr/bin/env bash
# Runs the fuzz targets of a TARVO_FUZZ build: each first over its seed corpus
# and its regressions (every input once), then for a time budget from there.
# Any crash, sanitizer report or broken invariant fails the run; the input
# that did it is kept as <work>/<target>-crash-*, to be added to
# tests/fuzz/regressions/<target>/ with its mend.
#   tests/fuzz/run.sh BUILD_DIR [SECONDS_PER_TARGET] [TARGET...]
set -euo pipefail
if [ "${1:-}" = "--help" ] || [ "${1:-}" = "-h" ] || [ $# -lt 1 ]; then
  echo "usage: tests/fuzz/run.sh BUILD_DIR [SECONDS_PER_TARGET (15)] [TARGET...]"
  [ $# -ge 1 ] && exit 0 || exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
seconds=${2:-15}
shift $(($# < 2 ? $# : 2))
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(init_file bit_config receive analysis declare_gate gate_write)
# The file readers write each input to a file: on a memory file system when
# there is one, since a disk's metadata writes would cost more than the reader.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi
work=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
# halt_on_error and abort: every sanitizer report ends the run as a crash.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
for target in "${targets[@]}"; do
  program=$build/fuzz_$target
  corpus=$here/corpus/$target
  regressions=$here/regressions/$target
  mkdir -p "$work/$target"
  log=$work/$target.log
  flags=(-rss_limit_mb=2048 -timeout=10 -artifact_prefix="$work/$target-" -print_final_stats=1)
  # The words of the input's language, so that mutations make them whole.
  [ -f "$here/$target.dict" ] && flags+=(-dict="$here/$target.dict")
  if ! "$program" "${flags[@]}" -runs=0 "$corpus" "$regressions" >"$log" 2>&1; then
    echo "fuzz: $target fails on its corpus or regressions:" >&2
    tail -n 40 "$log" >&2
    status=1
    continue
  fi
  if ! "$program" "${flags[@]}" -max_total_time="$seconds" "$work/$target" "$corpus" "$regressions" \
    >"$log" 2>&1; then
    echo "fuzz: $target found an input that fails:" >&2
    tail -n 40 "$log" >&2
    for crash in "$work/$target"-*; do
      [ -e "$crash" ] || continue
      keep=$build/fuzz-found/$(basename "$crash")
      mkdir -p "$build/fuzz-found"
      cp "$crash" "$keep"
      echo "fuzz: the input is kept as $keep" >&2
    done
    status=1
    continue
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  echo "fuzz: $target: ${runs:-?} executions in ${seconds}s, corpus $(ls "$work/$target" | wc -l) inputs, clean"
done
exit $status
