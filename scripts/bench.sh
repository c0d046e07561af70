#!/usr/bin/env bash
# Builds (Release) and runs every benchmark program: vexa_core/bench and platform/vexa_sim/bench.
# The node benchmarks need a ROS master: they get a private one on a free loopback port, stopped
# when this script ends, however it ends.
set -euo pipefail
source "$(dirname "$0")/env.sh"
"$REPO/scripts/build.sh"
source_workspace

unset ROS_HOSTNAME
export ROS_IP=127.0.0.1
PORT=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
export ROS_MASTER_URI=http://127.0.0.1:$PORT
mkdir -p "$ROS_LOG_DIR"
master_log=$ROS_LOG_DIR/bench_master_$$.log
rosmaster --core -p "$PORT" >"$master_log" 2>&1 </dev/null &
master_pid=$!
stop_master() {
  kill -TERM "$master_pid" 2>/dev/null || true
  wait "$master_pid" 2>/dev/null || true
}
trap stop_master EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
online() { /usr/bin/python3 -c 'import rosgraph, sys; sys.exit(0 if rosgraph.is_master_online() else 1)'; }
for _ in $(seq 50); do
  online && break
  kill -0 "$master_pid" 2>/dev/null || break
  sleep 0.2
done
online || { cat "$master_log"; echo "bench: the ROS master did not start"; exit 1; }
echo "bench: ROS master at $ROS_MASTER_URI for the node benchmarks"
# Google Benchmark warns of its own build in every program's header, which reads as if ours were.
echo "bench: the programs and the code they time are built ${BUILD_TYPE:-Release}; \"Library was built as DEBUG\" below is about Debian's Google Benchmark library itself"

found=0
for bench in "$WS"/devel/lib/vexa_core/bench_* "$WS"/devel/lib/vexa_sim/sim_bench_*; do
  [ -x "$bench" ] || continue
  found=1
  echo "== $(basename "$bench")"
  "$bench" "$@"
done
[ "$found" = 1 ] || { echo "no benchmark programs built"; exit 1; }
