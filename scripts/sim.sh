#!/usr/bin/env bash
# Flies the whole mission in simulation and prints it as it happens: installs what is missing,
# builds, launches the programs with the simulated vehicle, LiDAR, downward camera, recognizer and
# payload node (headless, on a private ROS master), and exits 0 once the vehicle has landed and
# disarmed.
#
#   scripts/sim.sh [LAYOUT] [SPEED] [ANSWER]     or     make sim LAYOUT=24 ANSWER=A_RIGHT SPEED=0
#   LAYOUT  occupied pillar positions: 13, 14, 23 or 24 (default 13)
#   SPEED   simulated seconds per wall second (default 5; 0: as fast as the programs keep up)
#   ANSWER  the A/B recognizer's answer, A_LEFT or A_RIGHT: the strike point flown (default A_LEFT)
#   TIMEOUT simulated seconds before giving up (default 300)
set -euo pipefail
source "$(dirname "$0")/env.sh"
LAYOUT=${1:-${LAYOUT:-13}}
SPEED=${2:-${SPEED:-5}}
ANSWER=${3:-${ANSWER:-A_LEFT}}
TIMEOUT=${TIMEOUT:-300}
case "$LAYOUT" in 13|14|23|24) ;; *) echo "sim: LAYOUT must be 13, 14, 23 or 24 (got '$LAYOUT')"; exit 2 ;; esac
case "$ANSWER" in A_LEFT|A_RIGHT) ;; *) echo "sim: ANSWER must be A_LEFT or A_RIGHT (got '$ANSWER')"; exit 2 ;; esac

[ "${VEXA_SKIP_DEPS:-0}" = 1 ] || "$REPO/scripts/deps.sh"
mkdir -p "$WS/log"
echo "sim: building (log: $WS/log/sim_build.log)"
if ! VEXA_SKIP_DEPS=1 "$REPO/scripts/build.sh" >"$WS/log/sim_build.log" 2>&1; then
  tail -n 40 "$WS/log/sim_build.log"
  echo "sim: build failed"
  exit 1
fi
source_workspace

# A master of our own, so that a running ROS system is not disturbed.
PORT=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
export ROS_MASTER_URI=http://127.0.0.1:$PORT
export ROS_IP=127.0.0.1
LOG=$WS/log/sim_$(date +%Y%m%d_%H%M%S)_${LAYOUT}_$ANSWER.log

launch_pid=
cleanup() {
  if [ -n "$launch_pid" ] && kill -0 "$launch_pid" 2>/dev/null; then
    kill -INT "$launch_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$launch_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$launch_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT INT TERM

echo "sim: layout $LAYOUT (pillars at positions ${LAYOUT:0:1} and ${LAYOUT:1:1}), answer $ANSWER, speed ${SPEED}x (0: as fast as possible)"
echo "sim: programs' output in $LOG"
roslaunch -p "$PORT" vexa_sim sim.launch layout:="$LAYOUT" speed:="$SPEED" answer:="$ANSWER" \
  wait_for_nodes:="[/sortie_director, /route_pilot, /post_scanner, /ground_target_seeker, /sim_lidar, /sim_camera, /mission_monitor]" \
  >"$LOG" 2>&1 &
launch_pid=$!

# The monitor reads /use_sim_time when it starts: wait until the launch has set it.
for _ in $(seq 300); do
  rosparam get /use_sim_time >/dev/null 2>&1 && break
  kill -0 "$launch_pid" 2>/dev/null || { tail -n 30 "$LOG"; echo "sim: roslaunch failed"; exit 1; }
  sleep 0.1
done

rosrun vexa_sim mission_monitor _layout:="$LAYOUT" _timeout:="$TIMEOUT" _wall_timeout:=900 &
monitor_pid=$!
while kill -0 "$monitor_pid" 2>/dev/null && kill -0 "$launch_pid" 2>/dev/null; do sleep 0.2; done
status=0
if ! kill -0 "$monitor_pid" 2>/dev/null; then
  wait "$monitor_pid" || status=$?
else
  kill -INT "$monitor_pid" 2>/dev/null || true
  wait "$monitor_pid" 2>/dev/null || true
  status=1
  echo "sim: the launch ended before the mission did"
fi
if [ "$status" -ne 0 ]; then
  echo "sim: the mission did not end with a landing (exit $status); last lines of $LOG:"
  tail -n 30 "$LOG"
fi
exit "$status"
