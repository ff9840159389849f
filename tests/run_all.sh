#!/bin/sh
# Installs what the tests need, then builds and runs every suite: the
# release build (its end-to-end cases also on the Windows build under
# Wine), then the same tests under AddressSanitizer with
# UndefinedBehaviorSanitizer and under ThreadSanitizer.
set -eu
cd "$(dirname "$0")/.."
tests/install_dependencies.sh mingw-w64 wine wine64 clang libclang-rt-14-dev

jobs=$(nproc 2>/dev/null || echo 2)
suite() {
  dir=$1
  shift
  echo "== $dir"
  cmake -S . -B "$dir" -DREVNAME_TESTS=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs" >/dev/null
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -j 2
}
# The Windows build, cross-built, joins the plain build's end-to-end
# suites under Wine.
echo "== build-win (mingw-w64)"
cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake >/dev/null
cmake --build build-win -j "$jobs" >/dev/null
suite build -DREVNAME_WINDOWS_EXE="$PWD/build-win/revname.exe"
suite build-asan -DREVNAME_SANITIZE=address -DCMAKE_BUILD_TYPE=RelWithDebInfo
suite build-tsan -DREVNAME_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo

# The fuzzers, about a minute each.
tests/fuzz/run_fuzzers.sh 60

# The benchmark's smallest size once, as a smoke test (figures, no limits).
echo "== benchmark smoke run"
bench/bench.sh --quick
