#!/usr/bin/env bash
# Flies the whole mission in simulation and prints it as it happens (usage below, or --help).
set -euo pipefail

usage() {
  cat <<'EOF'
usage: scripts/sim.sh [LAYOUT [SPEED [ANSWER]]]     or     make sim LAYOUT=24 ANSWER=A_RIGHT SPEED=0

Flies the whole mission in simulation: installs what is missing, builds, launches the programs with
the simulated vehicle, LiDAR, downward camera, recognizer and payload node (headless, on a private
ROS master over loopback), and prints one line per mission event at the ROS time of the programs'
log, then a summary once the vehicle has landed and disarmed.

  LAYOUT   occupied pillar positions: 13, 14, 23 or 24 (default 13)
  SPEED    simulated seconds per wall second, a number >= 0 (default 5; 0: as fast as the programs
           keep up)
  ANSWER   the A/B recognizer's answer, A_LEFT or A_RIGHT: the strike point flown (default A_LEFT)
  TIMEOUT  simulated seconds before the mission counts as failed, a number > 0 (default 300)
Each may also come from the environment (TIMEOUT only from there).

Exit status: 0 once the vehicle has landed and disarmed; 1 when the mission did not land (not
within TIMEOUT, or a program of the launch ended, which is named; the programs' last log lines
follow, in the order of their simulated times) or the build failed; 2 for a bad value; 130 when
interrupted (Ctrl-C stops the launch).
EOF
}
case "${1-}" in -h|--help) usage; exit 0 ;; esac
source "$(dirname "$0")/env.sh"
[ $# -le 3 ] || { echo "sim: at most three arguments: LAYOUT SPEED ANSWER (got $#)" >&2; exit 2; }
LAYOUT=${1-${LAYOUT-13}}
SPEED=${2-${SPEED-5}}
ANSWER=${3-${ANSWER-A_LEFT}}
TIMEOUT=${TIMEOUT-300}

# Refused before anything is built: a value the launch cannot read would silently be its default.
bad() { echo "sim: $1 (scripts/sim.sh --help)" >&2; exit 2; }
decimal='^([0-9]+[.]?[0-9]*|[.][0-9]+)$'
case "$LAYOUT" in 13|14|23|24) ;; *) bad "LAYOUT must be 13, 14, 23 or 24 (got '$LAYOUT')" ;; esac
case "$ANSWER" in A_LEFT|A_RIGHT) ;; *) bad "ANSWER must be A_LEFT or A_RIGHT (got '$ANSWER')" ;; esac
[[ $SPEED =~ $decimal ]] ||
  bad "SPEED must be a number >= 0 of simulated seconds per wall second, 0 for as fast as possible (got '$SPEED')"
[[ $TIMEOUT =~ $decimal && $TIMEOUT =~ [1-9] ]] ||
  bad "TIMEOUT must be a number > 0 of simulated seconds (got '$TIMEOUT')"

launch_pid=
monitor_pid=
# roslaunch stops its nodes on SIGINT (escalating to SIGTERM and SIGKILL after 15 s and 2 s);
# they and it are in a process group of their own, killed whole only if that has not sufficed.
stop_launch() {
  [ -n "$launch_pid" ] || return 0
  if kill -0 "$launch_pid" 2>/dev/null; then
    kill -INT "$launch_pid" 2>/dev/null || true
    for _ in $(seq 200); do kill -0 "$launch_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$launch_pid" 2>/dev/null || true
  fi
  wait "$launch_pid" 2>/dev/null || true
  launch_pid=
}
cleanup() {
  if [ -n "$monitor_pid" ]; then kill -INT "$monitor_pid" 2>/dev/null || true; fi
  stop_launch
}
# Ctrl-C (the terminal's SIGINT to the whole foreground group, or SIGINT to this script alone)
# stops the launch and says so in one line: nothing failed, so no failure tail.
interrupted() {
  trap '' INT
  if [ -n "$launch_pid" ]; then
    echo "sim: interrupted; stopping the launch (the programs' output is in $LOG)"
  else
    echo "sim: interrupted"
  fi
  exit 130
}
trap cleanup EXIT
trap interrupted INT
trap 'exit 143' TERM

[ "${VEXA_SKIP_DEPS:-0}" = 1 ] || "$REPO/scripts/deps.sh"
# Each run its own build log; the build itself waits for any other one of this workspace.
mkdir -p "$WS/log"
build_log=$WS/log/sim_build_$(date +%Y%m%d_%H%M%S)_$$.log
echo "sim: building (log: $build_log)"
flock -n "$WS/build.lock" true 2>/dev/null || echo "sim: waiting for another build of $WS to finish"
if ! VEXA_SKIP_DEPS=1 "$REPO/scripts/build.sh" >"$build_log" 2>&1; then
  tail -n 40 "$build_log"
  echo "sim: build failed (log: $build_log)"
  exit 1
fi
source_workspace

# A master of our own, so that a running ROS system is not disturbed, over loopback whatever the
# machine's host name resolves to.
unset ROS_HOSTNAME
export ROS_IP=127.0.0.1
PORT=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
export ROS_MASTER_URI=http://127.0.0.1:$PORT
# With this script's pid: runs started in the same second (make test's checks) log apart.
LOG=$WS/log/sim_$(date +%Y%m%d_%H%M%S)_${LAYOUT}_${ANSWER}_$$.log

# Which program ended the launch, as roslaunch names it ("REQUIRED process [sortie_director-8] has
# died!"), once the launch has ended.
died() {
  local name
  name=$(sed -n 's/.*REQUIRED process \[\(.*\)-[0-9]*\] has died.*/\1/p' "$LOG" | head -n 1)
  [ -z "$name" ] || echo ": $name ended"
}

# The programs' last lines, once the launch has stopped and they have all been written.
failed() {
  echo "sim: $1"
  stop_launch
  echo "sim: last lines of $LOG, in the order of their simulated times:"
  rosrun vexa_sim mission_monitor --tail 40 "$LOG" || tail -n 40 "$LOG"
}

echo "sim: layout $LAYOUT (pillars at positions ${LAYOUT:0:1} and ${LAYOUT:1:1}), answer $ANSWER, speed ${SPEED}x (0: as fast as possible)"
echo "sim: programs' output in $LOG"
# roslaunch's own lines (a node that died) unbuffered, in place among the programs' lines.
PYTHONUNBUFFERED=1 setsid roslaunch -p "$PORT" vexa_sim sim.launch layout:="$LAYOUT" speed:="$SPEED" answer:="$ANSWER" \
  wait_for_nodes:="[/sortie_director, /route_pilot, /post_scanner, /ground_target_seeker, /sim_lidar, /sim_camera, /mission_monitor]" \
  >"$LOG" 2>&1 </dev/null &
launch_pid=$!

# The monitor reads /use_sim_time when it starts: wait until the launch has set it.
for _ in $(seq 300); do
  rosparam get /use_sim_time >/dev/null 2>&1 && break
  kill -0 "$launch_pid" 2>/dev/null || { failed "roslaunch failed"; exit 1; }
  sleep 0.1
done

# The monitor takes the lines logged while the nodes came up from the log: they miss /rosout.
rosrun vexa_sim mission_monitor _layout:="$LAYOUT" _timeout:="$TIMEOUT" _wall_timeout:=900 _log:="$LOG" &
monitor_pid=$!
while kill -0 "$monitor_pid" 2>/dev/null && kill -0 "$launch_pid" 2>/dev/null; do sleep 0.2; done
status=0
if ! kill -0 "$monitor_pid" 2>/dev/null; then
  wait "$monitor_pid" || status=$?
  monitor_pid=
  # the monitor got the SIGINT that this script did not (one that ignores it, as a background job)
  [ "$status" -ne 130 ] || interrupted
  if [ "$status" -ne 0 ]; then
    failed "the mission did not end with a landing"
    status=1
  fi
else
  kill -INT "$monitor_pid" 2>/dev/null || true
  wait "$monitor_pid" 2>/dev/null || true
  monitor_pid=
  status=1
  failed "the launch ended before the mission did$(died)"
fi
exit "$status"
