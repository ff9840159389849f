#!/bin/sh
# Installs what the tests need, then builds and runs every suite: the
# release build (its end-to-end cases also on the Windows build under
# Wine), the same tests under AddressSanitizer with
# UndefinedBehaviorSanitizer and under ThreadSanitizer, the fuzzers and a
# benchmark smoke run. Suites that do not depend on each other run side by
# side, each test suite's entries several at a time (ctest -j); each
# suite's output is shown once it has ended. Build output goes to a log in
# each build folder; compiler warnings are shown. Ends with one line:
# suites passed and failed, and the wall time.
set -eu
cd "$(dirname "$0")/.."
started=$(date +%s)
tests/install_dependencies.sh mingw-w64 wine wine64 clang libclang-rt-14-dev adns-tools apache2-utils

cores=$(nproc 2>/dev/null || echo 2)
# The three test suites share the processors; each runs about a third of
# them at once, at least two, and none starts while the load is above the
# processor count.
tests_at_once=$(( cores / 3 > 2 ? cores / 3 : 2 ))
outputs=$(mktemp -d "${TMPDIR:-/tmp}/revname-suites.XXXXXX")
trap 'rm -rf "$outputs"' EXIT

# Configures and builds into a folder, output in its build.log; shows the
# compiler's warnings (errors: CI lands none), and names the log when the
# build fails.
build() {
  dir=$1
  shift
  mkdir -p "$dir"
  log=$dir/build.log
  if ! { cmake -S . -B "$dir" -DREVNAME_WARNINGS_AS_ERRORS=ON "$@" &&
      cmake --build "$dir" -j "$cores"; } > "$log" 2>&1; then
    grep -E 'warning:|error:' "$log" >&2 || true
    echo "build of $dir failed; its output is in $log" >&2
    return 1
  fi
  grep -E 'warning:' "$log" >&2 || true
}

run_tests() {
  ctest --test-dir "$1" --output-on-failure --no-tests=error -j "$tests_at_once" \
    --test-load "$cores"
}

# Runs a suite in the background: its output in a file of its own, its
# status in another.
start() {
  name=$1
  shift
  ( status=0; "$@" > "$outputs/$name.out" 2>&1 || status=$?; echo $status > "$outputs/$name.status" ) &
}

# The Windows build, cross-built with SQLite from Debian's sources, and its
# zip; then the plain build's suite, whose end-to-end cases run on them
# under Wine too. The plain build is made meanwhile.
windows_build() {
  cmake/windows_libraries.sh build-win-libraries &&
    build build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
      -DREVNAME_WINDOWS_LIBRARIES="$PWD/build-win-libraries" -DREVNAME_WITH_SQLITE=ON &&
    (cd build-win && rm -f revname-*-win64.zip && cpack -G ZIP >> build.log 2>&1)
}
plain_suite() {
  windows_options="-DREVNAME_WINDOWS_EXE=$PWD/build-win/revname.exe
    -DREVNAME_LOG_WINDOWS_EXE=$PWD/build-win/revname-log.exe"
  # shellcheck disable=SC2086
  build build -DREVNAME_TESTS=ON $windows_options || return 1
  while [ ! -e "$outputs/build-win.status" ]; do sleep 1; done
  zip=$(ls "$PWD"/build-win/revname-*-win64.zip 2>/dev/null | head -1)
  # shellcheck disable=SC2086
  build build -DREVNAME_TESTS=ON $windows_options -DREVNAME_WINDOWS_ZIP="$zip" || return 1
  run_tests build
}
sanitizer_suite() {
  build "$1" -DREVNAME_TESTS=ON -DREVNAME_SANITIZE="$2" -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
    run_tests "$1"
}

start build-win windows_build
start build plain_suite
start build-asan sanitizer_suite build-asan address
start build-tsan sanitizer_suite build-tsan thread
# The fuzzers, a minute each, side by side.
start fuzzers tests/fuzz/run_fuzzers.sh 60
wait

# The benchmark's smallest size once, as a smoke test (figures, no
# limits), alone so that its figures mean something.
start benchmark bench/bench.sh --quick
wait

passed=0
failed=0
failed_names=""
for name in build-win build build-asan build-tsan fuzzers benchmark; do
  echo "== $name"
  cat "$outputs/$name.out"
  if [ "$(cat "$outputs/$name.status")" = 0 ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    failed_names="$failed_names $name"
  fi
done

elapsed=$(( $(date +%s) - started ))
echo "$passed passed, $failed failed (suites)${failed_names:+; failed:$failed_names}; $((elapsed / 60)) min $((elapsed % 60)) s"
[ "$failed" = 0 ]
