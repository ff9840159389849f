#!/bin/sh
# Builds c-ares and SQLite for the Windows build from Debian's source
# packages of the versions the Linux build links (libc-ares-dev,
# libsqlite3-dev), cross-compiled with mingw-w64 as static libraries:
#   cmake/windows_libraries.sh DIR  ->  DIR/include/{ares,sqlite3}.h,
#                                       DIR/lib/lib{cares,sqlite3}.a
# Then: cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#   -DREVNAME_WINDOWS_LIBRARIES=DIR
# The sources are fetched when DIR has no build of those versions yet; a
# deb-src entry for Debian's archive is added when apt has none. Needs
# root for that and for the packages it installs.
set -eu
[ $# = 1 ] || { echo "usage: cmake/windows_libraries.sh DIR" >&2; exit 2; }
here=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1"
out=$(cd "$1" && pwd)
"$here/tests/install_dependencies.sh" mingw-w64 tcl dpkg-dev cmake libsqlite3-dev libc-ares-dev
version=$(dpkg-query -W -f='${source:Version}' libsqlite3-dev)
cares_version=$(dpkg-query -W -f='${source:Version}' libc-ares-dev)
if [ -f "$out/lib/libsqlite3.a" ] && [ -f "$out/lib/libcares.a" ] &&
  [ "$(cat "$out/version" 2>/dev/null)" = "$version $cares_version" ]; then
  exit 0
fi

# Debian's source entries, for the release this machine runs.
if ! apt-cache showsrc sqlite3 2>/dev/null | grep -q "^Version: $version\$" ||
  ! apt-cache showsrc c-ares 2>/dev/null | grep -q "^Version: $cares_version\$"; then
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

cd "$work"
echo "windows_libraries: c-ares $cares_version from Debian's sources"
apt-get source -q "c-ares=$cares_version" >cares-source.log 2>&1 || { cat cares-source.log >&2; exit 1; }
# (1.18.1's inet_net_pton.c names INADDRSZ, which only a system
# arpa/nameser.h defines; mingw-w64 has none)
cmake -S c-ares-*/ -B cares-build -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCARES_STATIC=ON -DCARES_SHARED=OFF -DCARES_BUILD_TOOLS=OFF \
  -DCARES_BUILD_TESTS=OFF -DCMAKE_C_FLAGS=-DINADDRSZ=NS_INADDRSZ -DCMAKE_INSTALL_PREFIX="$work/cares" \
  >cares-build.log 2>&1 &&
  cmake --build cares-build -j "$(nproc 2>/dev/null || echo 2)" >>cares-build.log 2>&1 &&
  cmake --install cares-build >>cares-build.log 2>&1 || { tail -20 cares-build.log >&2; exit 1; }
rm -f "$out/lib/libcares.a"
cp "$work"/cares/include/*.h "$out/include/"
cp "$work/cares/lib/libcares.a" "$out/lib/"
echo "$version $cares_version" >"$out/version"
