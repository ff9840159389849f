#!/bin/sh
# Runs revname over a 10,000-line file under valgrind's memcheck, in the
# sandbox (no DNS server, so every lookup fails at once), and fails on any
# definite leak.
#   leak_check.sh REVNAME_BINARY
set -eu
here=$(cd "$(dirname "$0")" && pwd)
binary=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/revname-leaks.XXXXXX")
trap 'rm -rf "$work"' EXIT
i=0
while [ $i -lt 10000 ]; do
  echo "10.20.$((i / 250)).$((i % 250))"
  i=$((i + 1))
done > "$work/addresses"
# Every fifth line empty or odd, so that the "error" and echo paths run too.
# The C library's own state is not freed at exit (--run-libc-freeres=no):
# threads of the pool are still alive then, and freeing the resolver's
# shared configuration under them would show their references to it as
# lost.
awk 'NR % 5 == 0 { print ""; next } NR % 7 == 0 { print "not-an-address"; next } { print }' \
  "$work/addresses" > "$work/mixed"
"$here/sandbox/sandbox.sh" --hosts "$here/e2e/hosts" -- valgrind --quiet --leak-check=full --run-libc-freeres=no \
  --show-leak-kinds=definite --errors-for-leak-kinds=definite --error-exitcode=99 \
  "$binary" "@$work/mixed" > "$work/out" 2> "$work/errors" || {
  status=$?
  grep -v "$(printf '\a')" "$work/errors" >&2 || true
  echo "leak check failed with status $status" >&2
  exit 1
}
lines=$(wc -l < "$work/out")
[ "$lines" -eq 10000 ] || { echo "leak check: $lines lines out of 10000" >&2; exit 1; }
echo "leak check: 10000 lines, no definite leak"
