#!/bin/sh
# Installs, from Debian's packages, whatever the tests need and this machine
# lacks. Needs root for apt-get; does nothing when all is there.
#   install_dependencies.sh [PACKAGE...]   (extra packages to make sure of)
set -eu

needed="time gnuplot-nox valgrind cmake make g++ libgtest-dev libc-ares-dev libsqlite3-dev sqlite3 unbound python3 iproute2 util-linux mount dnsmasq-base groff-base man-db dpkg-dev lintian clang-tidy $*"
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
# Installing unbound would start it as the machine's own name server, which
# then asks the Internet; the tests run their own, in the sandbox. A
# policy that forbids starting services holds during the install.
made_policy=""
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
  chmod 755 /usr/sbin/policy-rc.d
  made_policy=yes
fi
# shellcheck disable=SC2086
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing
[ -z "$made_policy" ] || rm -f /usr/sbin/policy-rc.d
