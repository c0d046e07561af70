#!/usr/bin/env bash
# Builds the catkin workspace in .ws (outside the packages; marked CATKIN_IGNORE).
set -euo pipefail
source "$(dirname "$0")/env.sh"

# One build of the workspace at a time, whoever starts it (make build, sim, test, bench): two at
# once write the same files and one's errors get lost in the other's output. Released on exit.
mkdir -p "$WS"
exec 9>"$WS/build.lock"
if ! flock -n 9; then
  echo "build: waiting for another build of $WS to finish"
  flock 9
fi

[ "${VEXA_SKIP_DEPS:-0}" = 1 ] || "$REPO/scripts/deps.sh"

mkdir -p "$WS/src"
touch "$WS/CATKIN_IGNORE"
ln -sfn "$REPO/vexa_core" "$WS/src/vexa_core"
[ -f "$REPO/platform/vexa_sim/package.xml" ] && ln -sfn "$REPO/platform/vexa_sim" "$WS/src/vexa_sim"

# Our mavros_msgs stands in only where the real package is not installed.
if [ -f "$ROS_PREFIX/share/mavros_msgs/package.xml" ] && [ ! -L "$ROS_PREFIX/share/mavros_msgs" ]; then
  rm -f "$WS/src/mavros_msgs"
else
  ln -sfn "$REPO/platform/mavros_msgs" "$WS/src/mavros_msgs"
fi

cd "$WS"
catkin_make -j"$JOBS" "${CATKIN_ARGS[@]}" "$@"
