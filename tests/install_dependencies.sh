#!/bin/sh
# Installs, from Debian's packages, whatever the tests need and this machine
# lacks. Needs root for apt-get; does nothing when all is there.
#   install_dependencies.sh [PACKAGE...]   (extra packages to make sure of)
set -eu

needed="time gnuplot-nox valgrind cmake make g++ libgtest-dev libc-ares-dev python3 iproute2 util-linux mount dnsmasq-base groff-base man-db dpkg-dev lintian $*"
missing=""
for package in $needed; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing="$missing $package"
  fi
done
[ -n "$missing" ] || exit 0

if [ "$(id -u)" != 0 ]; then
  echo "missing packages:$missing; run this script as root to install them" >&2
  exit 1
fi
echo "installing:$missing"
apt-get update -q
# shellcheck disable=SC2086
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing
