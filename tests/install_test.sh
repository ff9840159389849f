#!/bin/sh
# Installs a build into a temporary prefix and runs the installed binary
# in the sandbox, renders the man page, and builds and lists the .deb.
#   install_test.sh BUILD_DIR
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$1
prefix=$(mktemp -d "${TMPDIR:-/tmp}/revname-install.XXXXXX")
trap 'rm -rf "$prefix"' EXIT
fail() { echo "install test: $1" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
[ -x "$prefix/bin/revname" ] || fail "no bin/revname"
[ -f "$prefix/share/man/man1/revname.1" ] || fail "no share/man/man1/revname.1"

got=$("$here/sandbox/sandbox.sh" -- "$prefix/bin/revname" 127.0.0.1) || fail "installed binary failed"
[ "$got" = localhost ] || fail "installed binary printed '$got'"

warnings=$(groff -ww -z -man "$prefix/share/man/man1/revname.1" 2>&1)
[ -z "$warnings" ] || fail "man page warnings: $warnings"
man -l "$prefix/share/man/man1/revname.1" 2>/dev/null | grep -q 'EXIT STATUS' || fail "man -l did not render"

(cd "$build" && cpack -G DEB >/dev/null) || fail "cpack failed"
deb=$(ls "$build"/revname_*.deb | head -n 1)
listing=$(dpkg-deb -c "$deb")
echo "$listing" | grep -q ' ./usr/bin/revname$' || fail "no usr/bin/revname in $deb"
echo "$listing" | grep -q ' ./usr/share/man/man1/revname.1$' || fail "no man page in $deb"
dpkg-deb -f "$deb" Depends | grep -q 'libc6' || fail "no dependency on the C library"
echo "install test: $prefix/bin/revname, man page and $(basename "$deb") in place"
