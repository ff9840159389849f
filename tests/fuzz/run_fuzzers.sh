#!/bin/sh
# Builds the libFuzzer targets with clang and runs each for a bounded time
# (seconds, default 60) from its committed seed corpus. New inputs go to a
# temporary folder; a crashing input is left in build-fuzz/ and fails the run.
#   tests/fuzz/run_fuzzers.sh [SECONDS]
set -eu
cd "$(dirname "$0")/../.."
seconds=${1:-60}
CXX=clang++ cmake -S . -B build-fuzz -DREVNAME_FUZZ=ON -DREVNAME_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j "$(nproc 2>/dev/null || echo 2)" --target reader_fuzz clean_fuzz log_line_fuzz dns_answer_fuzz json_field_fuzz >/dev/null
work=$(mktemp -d "${TMPDIR:-/tmp}/revname-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
for name in reader clean log_line dns_answer json_field; do
  mkdir -p "$work/$name"
  echo "== fuzzing $name for $seconds s"
  # -close_fd_mask=2: the resolver's bells would flood the log.
  (cd build-fuzz && "tests/fuzz/${name}_fuzz" -max_total_time="$seconds" -max_len=4096 \
     -close_fd_mask=2 -print_final_stats=1 "$work/$name" "../tests/fuzz/corpus/$name" 2>&1 |
     grep -E '^(Done|stat::number_of_executed_units|==|SUMMARY|artifact)' ) || true
  if ls build-fuzz/crash-* build-fuzz/leak-* build-fuzz/timeout-* >/dev/null 2>&1; then
    echo "fuzzing $name found a failing input: $(ls build-fuzz/crash-* build-fuzz/leak-* build-fuzz/timeout-* 2>/dev/null)" >&2
    exit 1
  fi
done
