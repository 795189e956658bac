#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a while; any crash, leak,
# timeout (10 s per input) or memory over 2 GiB fails.
#
#   run.sh BUILD_DIR SECONDS [TARGET...]
#
# Each target starts from its seeds in fuzz/corpus/<target>/, which stay as
# they are: what the fuzzer finds goes to BUILD_DIR/corpus/<target>/ (kept
# between runs of one build folder), a failing input to
# BUILD_DIR/artifacts/<target>/ and the fuzzer's output to
# BUILD_DIR/logs/<target>.log.
set -u

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${1:?build folder}"
seconds="${2:?seconds per target}"
shift 2
targets=("$@")

# The target's column of targets.txt: 2 for max_len, 3 for the dictionary.
column() {
  awk -v t="$1" -v c="$2" '!/^#/ && $1 == t { print $c }' "$here/targets.txt"
}
[ ${#targets[@]} -gt 0 ] || mapfile -t targets < <(awk '!/^#/ && NF { print $1 }' "$here/targets.txt")

max_len() { column "$1" 2; }
dict() {
  local d
  d="$(column "$1" 3)"
  [ "$d" = "-" ] || echo "-dict=$here/$d"
}

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
export ASAN_SYMBOLIZER_PATH="${ASAN_SYMBOLIZER_PATH:-$(command -v llvm-symbolizer-19 || true)}"

pass=0
fail=0
for t in "${targets[@]}"; do
  bin="$build/fuzz/fuzz_$t"
  corpus="$build/corpus/$t"
  artifacts="$build/artifacts/$t"
  log="$build/logs/$t.log"
  mkdir -p "$corpus" "$artifacts" "$build/logs"
  "$bin" "$corpus" "$here/corpus/$t" $(dict "$t") \
    -max_len="$(max_len "$t")" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$artifacts/" -print_final_stats=1 > "$log" 2>&1
  rc=$?
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  if [ "$rc" -eq 0 ]; then
    pass=$((pass + 1))
    echo "fuzz_$t: ${runs:-?} inputs in ${seconds} s, no finding"
  else
    fail=$((fail + 1))
    echo "fuzz_$t: FAILED (exit $rc); the input is in $artifacts/, the output in $log:"
    grep -v -E '^#[0-9]+' "$log" | tail -n 60
  fi
done
echo "fuzz: $pass passed, $fail failed"
[ "$fail" -eq 0 ]
