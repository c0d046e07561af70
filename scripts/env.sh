# Sourced by the other scripts: the ROS environment, the workspace paths and the catkin flags.
REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
WS=${VEXA_WS:-$REPO/.ws}
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 4)}
[ "$JOBS" -gt 8 ] && JOBS=8
export ROS_LOG_DIR=${ROS_LOG_DIR:-$WS/log}
export ROS_HOME=${ROS_HOME:-$WS/ros_home}
export ROSCONSOLE_FORMAT=${ROSCONSOLE_FORMAT:-'[${severity}] [${time}] ${message}'}

# A vehicle with ROS Noetic installed uses it; elsewhere Debian's packages under /usr serve.
# Debian's python3 goes first: catkin needs its catkin_pkg, which other pythons may lack.
if [ -f /opt/ros/noetic/setup.bash ]; then
  set +u; source /opt/ros/noetic/setup.bash; set -u
  ROS_PREFIX=/opt/ros/noetic
else
  ROS_PREFIX=/usr
fi
export PATH=/usr/bin:$PATH
CATKIN_ARGS=(-DPYTHON_EXECUTABLE=/usr/bin/python3 -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-Release} -DCATKIN_ENABLE_TESTING=ON)

# VEXA_SPACE=install: the workspace's install space (after catkin_make install) in place of devel.
source_workspace() {
  local setup="$WS/${VEXA_SPACE:-devel}/setup.bash"
  if [ -f "$setup" ]; then
    set +u; source "$setup"; set -u
  fi
}
