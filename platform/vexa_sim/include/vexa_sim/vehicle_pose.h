// The vehicle's pose as the sensor stand-ins read it from "/mavros/local_position/pose": the
// position and the heading alone (the vehicle flies level).
#pragma once

#include <geometry_msgs/Pose.h>

#include <cmath>

namespace vexa_sim
{

struct VehiclePose
{
  double x = 0.0, y = 0.0, z = 0.0;  // m, pose frame
  double yaw = 0.0;                  // rad, heading of the body's x axis
};

// False when the position or the heading is not finite: such a pose is dropped where it enters,
// so the sensors keep the last good one.
inline bool readVehiclePose(const geometry_msgs::Pose& pose, VehiclePose& out)
{
  const auto& p = pose.position;
  const auto& q = pose.orientation;
  const double yaw = std::atan2(2.0 * (q.w * q.z + q.x * q.y), 1.0 - 2.0 * (q.y * q.y + q.z * q.z));
  if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z) || !std::isfinite(yaw))
    return false;
  out.x = p.x;
  out.y = p.y;
  out.z = p.z;
  out.yaw = yaw;
  return true;
}

}  // namespace vexa_sim
