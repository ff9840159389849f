#!/bin/sh
# Sets up, builds and runs revname-log on a sample log, on a Debian machine:
# installs what the build needs when it is missing (apt-get as root, or
# through sudo; else says which packages), builds both programs into
# build/, then resolves samples/access.log, whose addresses the hosts file
# names (127.0.0.1 and ::1), so that no lookup needs a network.
set -eu
cd "$(dirname "$0")"

needed="cmake make g++ libc-ares-dev libsqlite3-dev"
missing=""
for package in $needed; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing="$missing $package"
  fi
done
if [ -n "$missing" ]; then
  if [ "$(id -u)" = 0 ]; then
    as_root=""
  elif command -v sudo >/dev/null 2>&1; then
    as_root="sudo"
  else
    echo "revname needs these Debian packages:$missing" >&2
    echo "install them as root with: apt-get install$missing" >&2
    exit 1
  fi
  # (apt-get's output goes to build/install.log, shown when it fails)
  mkdir -p build
  echo "installing:$missing (apt-get's output: build/install.log)"
  # shellcheck disable=SC2086
  if ! { $as_root apt-get update -q &&
      $as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
        $missing; } >build/install.log 2>&1; then
    cat build/install.log >&2
    exit 1
  fi
fi

# The build's output goes to build/build.log, shown when it fails.
jobs=$(nproc 2>/dev/null || echo 2)
mkdir -p build
if ! { cmake -S . -B build && cmake --build build -j "$jobs"; } >build/build.log 2>&1; then
  cat build/build.log >&2
  exit 1
fi
build/revname-log --version
echo
echo "$ build/revname-log samples/access.log"
build/revname-log samples/access.log
