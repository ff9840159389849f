#!/bin/sh
# Builds the libFuzzer targets with clang and runs each for a bounded time
# (seconds, default 60) from its committed seed corpus. New inputs go to a
# temporary folder; a crashing input is left in build-fuzz/ (named after its
# target) and fails the run. The targets run side by side.
#   tests/fuzz/run_fuzzers.sh [SECONDS]
set -eu
cd "$(dirname "$0")/../.."
seconds=${1:-60}
CXX=clang++ cmake -S . -B build-fuzz -DREVNAME_FUZZ=ON -DREVNAME_TESTS=OFF -DREVNAME_WARNINGS_AS_ERRORS=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j "$(nproc 2>/dev/null || echo 2)" --target reader_fuzz clean_fuzz log_line_fuzz dns_answer_fuzz json_field_fuzz >/dev/null
work=$(mktemp -d "${TMPDIR:-/tmp}/revname-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
# The targets run side by side, each printing its summary when done.
fuzz() {
  name=$1
  mkdir -p "$work/$name"
  # -close_fd_mask=2: the resolver's bells would flood the log.
  (cd build-fuzz && "tests/fuzz/${name}_fuzz" -max_total_time="$seconds" -max_len=4096 \
     -close_fd_mask=2 -print_final_stats=1 -artifact_prefix="$name-" "$work/$name" \
     "../tests/fuzz/corpus/$name" 2>&1 |
     grep -E '^(Done|stat::number_of_executed_units|==|SUMMARY|artifact)' ) > "$work/$name.out" || true
}
targets="reader clean log_line dns_answer json_field"
for name in $targets; do
  fuzz "$name" &
done
wait
status=0
for name in $targets; do
  echo "== fuzzed $name for $seconds s"
  cat "$work/$name.out"
  if ls build-fuzz/"$name"-crash-* build-fuzz/"$name"-leak-* build-fuzz/"$name"-timeout-* >/dev/null 2>&1; then
    echo "fuzzing $name found a failing input: $(ls build-fuzz/"$name"-crash-* build-fuzz/"$name"-leak-* build-fuzz/"$name"-timeout-* 2>/dev/null)" >&2
    status=1
  fi
done
exit $status
