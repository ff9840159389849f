#!/bin/sh
# Installs what the tests need, then builds and runs every suite: the
# release build, then the same tests under AddressSanitizer with
# UndefinedBehaviorSanitizer and under ThreadSanitizer.
set -eu
cd "$(dirname "$0")/.."
tests/install_dependencies.sh

jobs=$(nproc 2>/dev/null || echo 2)
suite() {
  dir=$1
  shift
  echo "== $dir"
  cmake -S . -B "$dir" -DREVNAME_TESTS=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs" >/dev/null
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -j 2
}
suite build
suite build-asan -DREVNAME_SANITIZE=address -DCMAKE_BUILD_TYPE=RelWithDebInfo
suite build-tsan -DREVNAME_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo

# The benchmark's smallest size once, as a smoke test (figures, no limits).
echo "== benchmark smoke run"
bench/bench.sh --quick
