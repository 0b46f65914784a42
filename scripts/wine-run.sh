#!/usr/bin/env bash
# Runs one Windows program under wine for ctest. Under a heavy parallel load wine now and then ends a
# program before it has started: a failure code and not one byte of output (a test binary always prints
# its first line at once). Only such a run is repeated, at most twice; every other result is the program's.
set -uo pipefail
out=$(mktemp)
trap 'rm -f "$out"' EXIT
code=1
for attempt in 1 2 3; do
  wine "$@" 2>&1 | tee "$out"
  code=${PIPESTATUS[0]}
  if [ "$code" -eq 0 ] || [ -s "$out" ]; then exit "$code"; fi
  echo "wine-run.sh: $1 ended with code $code before printing anything (attempt $attempt)" >&2
done
exit "$code"
