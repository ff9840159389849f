#!/bin/sh
# Builds revname and the DNS responder, then runs the benchmark inside the
# test sandbox. Arguments go to run_bench.py:
#   bench/bench.sh                 every workload, 3 rounds, median (a few minutes)
#   bench/bench.sh --quick         the smallest size once (a smoke test)
#   bench/bench.sh --stress        1,000,000 lines at 20 ms with 1% lost, once
#   bench/bench.sh --large         1,000,000 distinct and 1,000,000 log-like lines at 0 ms, once
#   bench/bench.sh --log           only revname-log and the log tools on access logs, 5 rounds
#   bench/bench.sh --anywhere      revname-log --anywhere on 1,000,000-line logs, beside field mode
#   bench/bench.sh --memory        revname-log on millions of clients at 0 ms: peak memory, hit rate
#   bench/bench.sh --cache         revname-log --cache: an empty file, then a warm one, beside none
#   bench/bench.sh --json-logs     revname-log --json on 1,000,000 JSON records, beside field mode
#   bench/bench.sh --servers       revname-log through unbound and dnsmasq at their defaults,
#                                  and unbound limiting a client to 2,000 queries a second
#                                  (--plot FILE.png: a bar for each tool and server)
#   bench/bench.sh --wine          revname-log.exe under Wine on both engines, beside the Linux build
#                                  (the Windows build of the README's Windows section, in build-win)
#   bench/bench.sh --threads       revname-log at 1, 2, 4 and 8 lookup threads beside adnslogres
#                                  (0 ms and 20 ms), then the large logs' memory by threads
#   bench/bench.sh --shapes        revname-log on the shapes answers take (spread over seconds, a
#                                  heavy tail, loss and jitter, busy cores, unbound over fast, slow,
#                                  dead, lame and empty zones) beside fixed windows and adnslogres
#                                  (--baseline PATH: another revname-log side by side)
#   bench/bench.sh --collide       revname-log on addresses chosen to collide, beside random ones
#                                  (--baseline PATH: another revname-log side by side)
#   bench/bench.sh --simulate N    the pacing over N mixes drawn from the simulator's families
#                                  with new seeds, each at the default and fixed windows: each
#                                  mix's ratio, the worst, the mixes short of names (no network)
#   --rounds N, --json FILE, --plot FILE.png, --replot FILE.json   (with any of them)
set -eu
cd "$(dirname "$0")/.."
if [ "${1:-}" = --simulate ]; then
  cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build-bench -j "$(nproc 2>/dev/null || echo 2)" --target pace_simulate >/dev/null
  exec build-bench/bench/pace_simulate "${2:-100}" ${3:+"$3"}
fi
tests/install_dependencies.sh adns-tools apache2-utils
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench -j "$(nproc 2>/dev/null || echo 2)" --target revname revname-log dns_responder resolver_floor colliding_addresses >/dev/null
REVNAME_BINARY=$PWD/build-bench/revname REVNAME_LOG_BINARY=$PWD/build-bench/revname-log \
  REVNAME_RESPONDER=$PWD/build-bench/tests/dns_responder \
  REVNAME_RESOLVER_FLOOR=$PWD/build-bench/bench/resolver_floor \
  REVNAME_COLLIDING_ADDRESSES=$PWD/build-bench/bench/colliding_addresses \
  REVNAME_LOG_WINDOWS_BINARY=${REVNAME_LOG_WINDOWS_BINARY:-$PWD/build-win/revname-log.exe} \
  PYTHONDONTWRITEBYTECODE=1 tests/sandbox/sandbox.sh -- python3 bench/run_bench.py "$@"
