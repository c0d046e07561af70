// Checking a local pose where it enters the mission and route programs.
//
// A NaN that gets into the pose is copied into setpoints, passes "not more than the tolerance"
// tests (every comparison with NaN is false) and turns clamps into their bounds. Both programs
// drop such a pose on arrival and keep the last good one.
#pragma once

#include <geometry_msgs/Pose.h>

#include <string>

namespace vexa
{

// Empty when every position and orientation component is finite; otherwise the names of the
// components that are not, e.g. "position.z, orientation.w", for the log line.
std::string nonFinitePoseFields(const geometry_msgs::Pose& pose);

}  // namespace vexa
