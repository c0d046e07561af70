// Checking a local pose where it enters the mission and route programs.
//
// A NaN that gets into the pose is copied into setpoints, passes "not more than the tolerance"
// tests (every comparison with NaN is false) and turns clamps into their bounds. An orientation
// of zero length (an estimator that fills only the position) is no rotation at all: copied into a
// setpoint it reads as heading 0. Both programs drop such a pose on arrival and keep the last
// good one.
#pragma once

#include <geometry_msgs/Pose.h>

#include <string>

namespace vexa
{

// Quaternions shorter than this are taken as no orientation. A real estimator's quaternion is unit
// up to rounding; one of any other length still names a rotation (its heading does not depend on
// the length), so only lengths near zero, where the direction is lost, are refused.
constexpr double kMinOrientationNorm = 1e-3;

// Empty when every position and orientation component is finite; otherwise the names of the
// components that are not, e.g. "position.z, orientation.w", for the log line.
std::string nonFinitePoseFields(const geometry_msgs::Pose& pose);

// Empty when the pose can be used; otherwise why not, for the log line: "<components> not finite"
// or "orientation of zero length".
std::string poseProblem(const geometry_msgs::Pose& pose);

}  // namespace vexa
