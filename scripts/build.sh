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

# Our mavros_msgs stands in only where catkin finds no real one: in the ROS installation or in a
# prefix of CMAKE_PREFIX_PATH (a sourced workspace), leaving out our own workspace and any build
# of the stand-in (its config carries a marker).
real_mavros_msgs() {
  local ws prefix config
  ws=$(realpath -m "$WS")
  local IFS=:
  for prefix in $ROS_PREFIX ${CMAKE_PREFIX_PATH:-}; do
    [ -n "$prefix" ] || continue
    case "$(realpath -m "$prefix")/" in "$ws"/*) continue ;; esac
    config="$prefix/share/mavros_msgs/cmake"
    if [ -f "$config/mavros_msgsConfig.cmake" ] && [ ! -f "$config/vexa_standin-extras.cmake" ]; then
      echo "$prefix"
      return 0
    fi
  done
  return 1
}
if real=$(real_mavros_msgs); then
  selected="$real"
  rm -f "$WS/src/mavros_msgs"
else
  selected=standin
  ln -sfn "$REPO/platform/standins/mavros_msgs" "$WS/src/mavros_msgs"
fi
# Generated headers of the other choice would stay in devel and shadow this one: build afresh.
previous=$(cat "$WS/mavros_msgs.selected" 2>/dev/null || true)
[ -n "$previous" ] || [ ! -d "$WS/devel/share/mavros_msgs" ] || previous=standin
if [ -n "$previous" ] && [ "$previous" != "$selected" ]; then
  echo "build: mavros_msgs is now $selected (was $previous): building afresh"
  rm -rf "$WS/build" "$WS/devel"
fi
echo "$selected" > "$WS/mavros_msgs.selected"
echo "build: mavros_msgs from ${real:-the stand-in in platform/standins}"

cd "$WS"
catkin_make -j"$JOBS" "${CATKIN_ARGS[@]}" "$@"
