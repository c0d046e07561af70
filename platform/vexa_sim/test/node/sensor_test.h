// What the sensor stand-ins' node tests send and read: the vehicle's pose as the simulated vehicle
// publishes it, and the transforms of recorded /tf or /tf_static messages.
#pragma once

#include "vexa_test.h"

#include <geometry_msgs/PoseStamped.h>
#include <geometry_msgs/TransformStamped.h>
#include <tf2_msgs/TFMessage.h>

#include <cmath>
#include <vector>

namespace vexa_sim_test
{

// A level pose in "map": the position and the heading `yaw` (rad) alone.
inline geometry_msgs::PoseStamped levelPose(const ros::Time& stamp, double x, double y, double z, double yaw)
{
  geometry_msgs::PoseStamped p;
  p.header.frame_id = "map";
  p.header.stamp = stamp;
  p.pose.position.x = x;
  p.pose.position.y = y;
  p.pose.position.z = z;
  p.pose.orientation.z = std::sin(yaw / 2);
  p.pose.orientation.w = std::cos(yaw / 2);
  return p;
}

// Every transform of the recorded messages, in the order they came.
inline std::vector<geometry_msgs::TransformStamped> transforms(const vexa_test::Recorder<tf2_msgs::TFMessage>& tf)
{
  std::vector<geometry_msgs::TransformStamped> out;
  for (const auto& m : tf.messages())
    out.insert(out.end(), m.transforms.begin(), m.transforms.end());
  return out;
}

}  // namespace vexa_sim_test
