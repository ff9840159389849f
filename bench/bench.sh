#!/bin/sh
# Builds revname and the DNS responder, then runs the benchmark inside the
# test sandbox. Arguments go to run_bench.py (--quick, --rounds N, --json F).
#   bench/bench.sh                 the full run (a few minutes)
#   bench/bench.sh --quick         the smallest size once
set -eu
cd "$(dirname "$0")/.."
tests/install_dependencies.sh
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench -j "$(nproc 2>/dev/null || echo 2)" --target revname dns_responder >/dev/null
REVNAME_BINARY=$PWD/build-bench/revname REVNAME_RESPONDER=$PWD/build-bench/tests/dns_responder \
  PYTHONDONTWRITEBYTECODE=1 tests/sandbox/sandbox.sh -- python3 bench/run_bench.py "$@"
