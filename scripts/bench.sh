#!/usr/bin/env bash
# Builds (Release) and runs every benchmark program: vexa_core/bench and platform/vexa_sim/bench.
set -euo pipefail
source "$(dirname "$0")/env.sh"
"$REPO/scripts/build.sh"
source_workspace
found=0
for bench in "$WS"/devel/lib/vexa_core/bench_* "$WS"/devel/lib/vexa_sim/sim_bench_*; do
  [ -x "$bench" ] || continue
  found=1
  echo "== $(basename "$bench")"
  "$bench" "$@"
done
[ "$found" = 1 ] || { echo "no benchmark programs built"; exit 1; }
