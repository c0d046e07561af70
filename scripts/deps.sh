#!/usr/bin/env bash
# Installs what is missing for building, testing and the simulation: Debian packages on a Debian
# machine, or the few system packages beside an existing ROS Noetic under /opt/ros/noetic.
#
#   scripts/deps.sh        what the build, the tests and the headless simulation need
#   scripts/deps.sh gui    also RViz, for watching the simulation on a desktop
set -euo pipefail
source "$(dirname "$0")/env.sh"

if [ -f /opt/ros/noetic/setup.bash ]; then
  packages=(ros-noetic-ros-base ros-noetic-rostest ros-noetic-pcl-conversions ros-noetic-pcl-ros
            ros-noetic-cv-bridge ros-noetic-image-transport ros-noetic-nav-msgs
            ros-noetic-visualization-msgs ros-noetic-sensor-msgs libpcl-dev libopencv-dev
            libopencv-contrib-dev libgtest-dev libbenchmark-dev fonts-wqy-zenhei)
else
  packages=(build-essential cmake make ros-core-dev catkin python3-catkin-pkg python3-rostest
            librostest-dev rosbash ros-message-generation ros-message-runtime
            libstd-msgs-dev libgeometry-msgs-dev libsensor-msgs-dev libnav-msgs-dev
            libvisualization-msgs-dev libpcl-dev libpcl-conversions-dev libeigen3-dev libboost-dev
            libcv-bridge-dev libimage-transport-dev libopencv-dev libopencv-contrib-dev
            libgtest-dev libbenchmark-dev fonts-wqy-zenhei)
fi
# The package checks of `make test`: catkin_lint, and roslaunch-check (roslaunch's).
packages+=(catkin-lint)
[ -f /opt/ros/noetic/setup.bash ] || packages+=(python3-roslaunch)
# The simulation's transforms; RViz only where asked for.
if [ -f /opt/ros/noetic/setup.bash ]; then
  packages+=(ros-noetic-tf2-msgs)
  gui_packages=(ros-noetic-rviz)
else
  packages+=(libtf2-msgs-dev)
  gui_packages=(rviz)
fi
if [ "${1:-}" = gui ]; then packages+=("${gui_packages[@]}"); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "deps: all ${#packages[@]} packages present"
  exit 0
fi

SUDO=
[ "$(id -u)" -eq 0 ] || SUDO=sudo
echo "deps: installing ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
echo "deps: done"
