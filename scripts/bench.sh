#!/usr/bin/env bash
# Builds (Release) and runs every benchmark program in vexa_core/bench.
set -euo pipefail
source "$(dirname "$0")/env.sh"
"$REPO/scripts/build.sh"
source_workspace
found=0
for bench in "$WS"/devel/lib/vexa_core/bench_*; do
  [ -x "$bench" ] || continue
  found=1
  echo "== $(basename "$bench")"
  "$bench" "$@"
done
[ "$found" = 1 ] || { echo "no benchmark programs built"; exit 1; }
