#!/bin/sh
# Runs a command where no name lookup can leave this machine: a new network
# namespace with only loopback up, and a mount namespace in which the
# resolver reads test files instead of the system's.
#
#   sandbox.sh [--hosts FILE] [--names FILE] -- COMMAND [ARG...]
#
# The resolver's files are copies in a fresh folder, named to the command
# as REVNAME_SANDBOX_DIR, so a test may rewrite them (in place) between
# runs: hosts (with the machine's own name added), resolv.conf (nameserver
# 127.0.0.1 only) and nsswitch.conf.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
hosts="$here/hosts"
names=""

usage() {
  cat <<END
usage: sandbox.sh [--hosts FILE] [--names FILE] -- COMMAND [ARG...]

Runs COMMAND where no name lookup can leave this machine: a private network
namespace with only loopback up, and test copies of /etc/hosts,
/etc/resolv.conf (nameserver 127.0.0.1 only) and /etc/nsswitch.conf.

  --hosts FILE   the hosts file to use (default: tests/sandbox/hosts)
  --names FILE   serve these names over DNS on 127.0.0.1 while COMMAND runs:
                 lines of ADDRESS NAME ('#' starts a comment); other
                 addresses get "no such name". Uses the project's responder
                 (build/tests/dns_responder, or \$REVNAME_RESPONDER).
  --help         this text
END
}

while [ $# -gt 0 ]; do
  case "$1" in
    --hosts) hosts=$2; shift 2 ;;
    --names) names=$2; shift 2 ;;
    --help|-h) usage; exit 0 ;;
    --) shift; break ;;
    -*) echo "sandbox.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || { usage >&2; exit 2; }

if [ "${REVNAME_IN_SANDBOX:-}" != 1 ]; then
  for tool in unshare ip mount; do
    command -v "$tool" >/dev/null 2>&1 || PATH="$PATH:/usr/sbin:/sbin"
    command -v "$tool" >/dev/null 2>&1 || {
      echo "sandbox: '$tool' is missing, so the test sandbox cannot be made; refusing to run lookups" >&2
      exit 3
    }
  done
  dir=$(mktemp -d "${TMPDIR:-/tmp}/revname-sandbox.XXXXXX")
  trap 'rm -rf "$dir"' EXIT
  cp "$hosts" "$dir/hosts"
  # A machine's hosts file names the machine, as Debian's installer writes
  # it; programs that look their own name up as they start (each new Wine
  # session does) are answered there, not by the test's name servers.
  own_name=$(uname -n)
  if ! awk -v name="$own_name" '$1 !~ /^#/ { for (i = 2; i <= NF; i++) if ($i == name) found = 1 }
      END { exit !found }' "$dir/hosts"; then
    printf '127.0.1.1\t%s\n' "$own_name" >> "$dir/hosts"
  fi
  cp "$here/resolv.conf" "$dir/resolv.conf"
  cp "$here/nsswitch.conf" "$dir/nsswitch.conf"
  if [ -n "$names" ]; then
    responder=${REVNAME_RESPONDER:-$here/../../build/tests/dns_responder}
    [ -x "$responder" ] || {
      echo "sandbox: no responder at $responder; build the project first (cmake -S . -B build && cmake --build build)" >&2
      exit 2
    }
    awk 'NF >= 2 && $1 !~ /^#/ { print $1 " name:" $2 }' "$names" > "$dir/table"
    cp "$responder" "$dir/responder"
  fi
  if [ "$(id -u)" = 0 ]; then flags=-mn; else flags=-rmn; fi
  status=0
  REVNAME_IN_SANDBOX=1 REVNAME_SANDBOX_DIR="$dir" unshare $flags "$0" -- "$@" || status=$?
  exit $status
fi

# Inside the namespaces from here on.
dir=$REVNAME_SANDBOX_DIR
fail() {
  echo "sandbox: $1; refusing to run lookups" >&2
  exit 3
}
ip link set lo up || fail "cannot bring loopback up"
for file in hosts resolv.conf nsswitch.conf; do
  mount --bind "$dir/$file" "/etc/$file" || fail "cannot put the test /etc/$file in place"
done
# A name-service cache daemon would answer through its socket from outside
# the namespace, so its folder is hidden.
for nscd in /run/nscd /var/run/nscd; do
  if [ -d "$nscd" ]; then
    mount -t tmpfs tmpfs "$nscd" || fail "cannot hide $nscd"
  fi
done

# Check, rather than trust, that nothing but loopback can be reached.
if ip -o link show | grep -v ': lo:' | grep -q .; then
  fail "an interface other than loopback is in the namespace"
fi
if grep -E '^[[:space:]]*nameserver' /etc/resolv.conf | grep -vqE 'nameserver[[:space:]]+127\.0\.0\.1[[:space:]]*$'; then
  fail "/etc/resolv.conf names a server other than 127.0.0.1"
fi

if [ ! -f "$dir/table" ]; then
  exec "$@"
fi
"$dir/responder" --listen 127.0.0.1 --port 53 --table "$dir/table" > "$dir/responder.log" 2>&1 &
responder_pid=$!
tries=0
until grep -q '^listening' "$dir/responder.log" 2>/dev/null; do
  tries=$((tries + 1))
  [ $tries -lt 100 ] || fail "the name server did not start: $(cat "$dir/responder.log")"
  sleep 0.05
done
status=0
"$@" || status=$?
kill "$responder_pid" 2>/dev/null || true
wait "$responder_pid" 2>/dev/null || true
exit $status
