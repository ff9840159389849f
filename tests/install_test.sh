#!/bin/sh
# Installs a build into a temporary prefix and runs the installed binary
# in the sandbox, renders the man page, builds and lists the .deb and has
# lintian check it (any error or warning fails).
#   install_test.sh BUILD_DIR
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$1
prefix=$(mktemp -d "${TMPDIR:-/tmp}/revname-install.XXXXXX")
trap 'rm -rf "$prefix"' EXIT
fail() { echo "install test: $1" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
[ -x "$prefix/bin/revname" ] || fail "no bin/revname"
man_page=$prefix/share/man/man1/revname.1.gz
[ -f "$man_page" ] || fail "no share/man/man1/revname.1.gz"
[ -x "$prefix/bin/revname-log" ] || fail "no bin/revname-log"
[ -f "$prefix/share/man/man1/revname-log.1.gz" ] || fail "no share/man/man1/revname-log.1.gz"
[ -f "$prefix/share/doc/revname/copyright" ] || fail "no share/doc/revname/copyright"

got=$("$here/sandbox/sandbox.sh" -- "$prefix/bin/revname" 127.0.0.1) || fail "installed binary failed"
[ "$got" = localhost ] || fail "installed binary printed '$got'"

got=$(printf '127.0.0.1 - x\n' | "$here/sandbox/sandbox.sh" -- "$prefix/bin/revname-log") ||
  fail "installed revname-log failed"
[ "$got" = "localhost - x" ] || fail "installed revname-log printed '$got'"

for page in "$man_page" "$prefix/share/man/man1/revname-log.1.gz"; do
  warnings=$(gzip -dc "$page" | groff -ww -z -man 2>&1)
  [ -z "$warnings" ] || fail "man page warnings in $page: $warnings"
done
man -l "$man_page" 2>/dev/null | grep -q 'EXIT STATUS' || fail "man -l did not render"

(cd "$build" && cpack -G DEB >/dev/null) || fail "cpack failed"
deb=$(ls "$build"/revname_*.deb | head -n 1)
listing=$(dpkg-deb -c "$deb")
echo "$listing" | grep -q ' ./usr/bin/revname$' || fail "no usr/bin/revname in $deb"
echo "$listing" | grep -q ' ./usr/share/man/man1/revname.1.gz$' || fail "no man page in $deb"
echo "$listing" | grep -q ' ./usr/bin/revname-log$' || fail "no usr/bin/revname-log in $deb"
echo "$listing" | grep -q ' ./usr/share/man/man1/revname-log.1.gz$' || fail "no revname-log man page in $deb"
dpkg-deb -f "$deb" Depends | grep -q 'libc6' || fail "no dependency on the C library"
# lintian refuses to run as root unless told it may.
report=$(lintian --allow-root --tag-display-limit 0 "$deb" 2>&1) || true
if echo "$report" | grep -qE '^[EW]: '; then
  fail "lintian on $(basename "$deb"):
$report"
fi
echo "lintian: $(echo "$report" | grep -c . || true) lines of notes, no error or warning"
echo "install test: revname and revname-log, their man pages and $(basename "$deb") in place"
