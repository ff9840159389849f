#!/bin/sh
# Builds SQLite for the Windows build from Debian's source package of the
# version the Linux build links (libsqlite3-dev), cross-compiled with
# mingw-w64 as a static library:
#   cmake/windows_libraries.sh DIR   ->  DIR/include/sqlite3.h, DIR/lib/libsqlite3.a
# Then: cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#   -DREVNAME_WITH_SQLITE=ON -DSQLITE_INCLUDE_DIR=DIR/include -DSQLITE_LIBRARY=DIR/lib/libsqlite3.a
# The sources are fetched when DIR has no build of that version yet; a
# deb-src entry for Debian's archive is added when apt has none. Needs
# root for that and for the packages it installs.
set -eu
[ $# = 1 ] || { echo "usage: cmake/windows_libraries.sh DIR" >&2; exit 2; }
here=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1"
out=$(cd "$1" && pwd)
"$here/tests/install_dependencies.sh" mingw-w64 tcl dpkg-dev libsqlite3-dev
version=$(dpkg-query -W -f='${source:Version}' libsqlite3-dev)
if [ -f "$out/lib/libsqlite3.a" ] && [ "$(cat "$out/version" 2>/dev/null)" = "$version" ]; then
  exit 0
fi

# Debian's source entries, for the release this machine runs.
if ! apt-cache showsrc sqlite3 2>/dev/null | grep -q "^Version: $version\$"; then
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  cat > /etc/apt/sources.list.d/revname-sources.sources <<END
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $codename $codename-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: $codename-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
END
  apt-get update -q >/dev/null
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/revname-windows-libraries.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
echo "windows_libraries: sqlite3 $version from Debian's sources"
apt-get source -q "sqlite3=$version" >source.log 2>&1 || { cat source.log >&2; exit 1; }
cd sqlite3-*/
# The one-file form of the library (the amalgamation) is made natively,
# then compiled for Windows.
./configure --disable-tcl >"$work/configure.log" 2>&1 || { tail -20 "$work/configure.log" >&2; exit 1; }
make sqlite3.c >"$work/make.log" 2>&1 || { tail -20 "$work/make.log" >&2; exit 1; }
x86_64-w64-mingw32-gcc -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION -c sqlite3.c -o sqlite3.o
mkdir -p "$out/include" "$out/lib"
rm -f "$out/lib/libsqlite3.a"
x86_64-w64-mingw32-ar rcs "$out/lib/libsqlite3.a" sqlite3.o
cp sqlite3.h "$out/include/"
echo "$version" >"$out/version"
