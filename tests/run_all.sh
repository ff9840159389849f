#!/bin/sh
# Installs what the tests need, then builds and runs every suite: the
# release build (its end-to-end cases also on the Windows build under
# Wine), then the same tests under AddressSanitizer with
# UndefinedBehaviorSanitizer and under ThreadSanitizer, the fuzzers and a
# benchmark smoke run. Build output goes to a log in each build folder;
# compiler warnings are shown. Ends with one line: suites passed and
# failed, and the wall time.
set -eu
cd "$(dirname "$0")/.."
started=$(date +%s)
tests/install_dependencies.sh mingw-w64 wine wine64 clang libclang-rt-14-dev

jobs=$(nproc 2>/dev/null || echo 2)
passed=0
failed=0
failed_names=""
result() {
  if [ "$2" = 0 ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    failed_names="$failed_names $1"
  fi
}

# Configures and builds into a folder, output in its build.log; shows the
# compiler's warnings, and names the log when the build fails.
build() {
  dir=$1
  shift
  mkdir -p "$dir"
  log=$dir/build.log
  if ! { cmake -S . -B "$dir" "$@" && cmake --build "$dir" -j "$jobs"; } > "$log" 2>&1; then
    grep -E 'warning:|error:' "$log" >&2 || true
    echo "build of $dir failed; its output is in $log" >&2
    return 1
  fi
  grep -E 'warning:' "$log" >&2 || true
}

suite() {
  dir=$1
  shift
  echo "== $dir"
  status=0
  build "$dir" -DREVNAME_TESTS=ON "$@" &&
    ctest --test-dir "$dir" --output-on-failure --no-tests=error -j 2 || status=$?
  result "$dir" $status
}

# The Windows build, cross-built with SQLite from Debian's sources, and its
# zip join the plain build's end-to-end suites under Wine.
echo "== build-win (mingw-w64)"
status=0
cmake/windows_libraries.sh build-win-libraries &&
  build build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
    -DREVNAME_WINDOWS_LIBRARIES="$PWD/build-win-libraries" -DREVNAME_WITH_SQLITE=ON &&
  (cd build-win && rm -f revname-*-win64.zip && cpack -G ZIP >> build.log 2>&1) || status=$?
result build-win $status
suite build -DREVNAME_WINDOWS_EXE="$PWD/build-win/revname.exe" \
  -DREVNAME_LOG_WINDOWS_EXE="$PWD/build-win/revname-log.exe" \
  -DREVNAME_WINDOWS_ZIP="$(ls "$PWD"/build-win/revname-*-win64.zip 2>/dev/null | head -1)"
suite build-asan -DREVNAME_SANITIZE=address -DCMAKE_BUILD_TYPE=RelWithDebInfo
suite build-tsan -DREVNAME_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo

# The fuzzers, about a minute each.
echo "== fuzzers"
status=0
tests/fuzz/run_fuzzers.sh 60 || status=$?
result fuzzers $status

# The benchmark's smallest size once, as a smoke test (figures, no limits).
echo "== benchmark smoke run"
status=0
bench/bench.sh --quick || status=$?
result benchmark $status

elapsed=$(( $(date +%s) - started ))
echo "$passed passed, $failed failed (suites)${failed_names:+; failed:$failed_names}; $((elapsed / 60)) min $((elapsed % 60)) s"
[ "$failed" = 0 ]
