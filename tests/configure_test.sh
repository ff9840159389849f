#!/bin/sh
# A POSIX configure without c-ares or SQLite stops and says which Debian
# package and which option; with both turned off on purpose it builds, and
# revname-log --version says what the build lacks.
#   configure_test.sh SOURCE_DIR
set -eu
source=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/revname-configure.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "configure test: $1" >&2; exit 1; }

# Each library hidden from CMake in turn, as if it were not installed.
for case in "CARES libc-ares-dev Cares" "SQLITE libsqlite3-dev SQLite3"; do
  set -- $case
  if cmake -S "$source" -B "$work/$1" -DCMAKE_DISABLE_FIND_PACKAGE_$3=ON -DREVNAME_TESTS=OFF \
      >"$work/$1.log" 2>&1; then
    fail "configure without $2 succeeded"
  fi
  grep -q "Install Debian's $2" "$work/$1.log" || fail "no package named without $2: $(cat "$work/$1.log")"
  grep -q -- "-DREVNAME_WITH_$1=OFF" "$work/$1.log" || fail "no option named without $2"
done

cmake -S "$source" -B "$work/without" -DREVNAME_WITH_CARES=OFF -DREVNAME_WITH_SQLITE=OFF \
  -DREVNAME_TESTS=OFF >"$work/without.log" 2>&1 || fail "configure with both off failed: $(cat "$work/without.log")"
cmake --build "$work/without" -j "$(nproc 2>/dev/null || echo 2)" --target revname-log \
  >>"$work/without.log" 2>&1 || fail "build with both off failed"
version=$("$work/without/revname-log" --version)
expected="revname-log 1.0.0
engine: the system's resolver only (built without c-ares)
cache file: none (built without SQLite)"
[ "$version" = "$expected" ] || fail "--version of the build without them: $version"
"$work/without/revname-log" --help | grep -q "This build has no c-ares" || fail "--help does not say it"
"$work/without/revname-log" --help | grep -q "This build has no SQLite" || fail "--help does not say it"
echo "configure test: each library's absence stopped the configure; the build without both says so"
