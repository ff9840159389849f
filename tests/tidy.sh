#!/bin/sh
# Runs clang-tidy, with the checks of the project's .clang-tidy, over every
# file of src/ that the build in BUILD_DIR compiles, several at once; any
# finding fails.
#   tidy.sh BUILD_DIR
set -eu
build=$1
source=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)
files=$(python3 -c '
import json, sys
seen = set()
for entry in json.load(open(sys.argv[1])):
    path = entry["file"]
    if "/src/" in path and path not in seen:
        seen.add(path)
        print(path)
' "$build/compile_commands.json")
[ -n "$files" ] || { echo "tidy: no file of src/ in $build/compile_commands.json" >&2; exit 1; }
output=$(mktemp "${TMPDIR:-/tmp}/revname-tidy.XXXXXX")
trap 'rm -f "$output"' EXIT
# (the flags are GCC's; the warnings clang-tidy does not know are not its business)
status=0
echo "$files" | xargs -P "$jobs" -n 4 clang-tidy -p "$build" --quiet \
  --extra-arg=-Wno-unknown-warning-option > "$output" 2>/dev/null || status=$?
if [ "$status" != 0 ]; then
  cat "$output"
  echo "tidy: findings above ($(grep -c 'error:' "$output") in all)" >&2
  exit 1
fi
echo "tidy: $(echo "$files" | wc -l) files of src/, no finding"
