// The velocity route follower and the setpoint stream.
#include "vexa_core/common/dwell.h"
#include "vexa_core/trajectory_executor.h"

#include <cmath>

namespace vexa
{

// Performs one control step: it finishes the route, holds on old poses, waits at a reached target
// or flies on toward it. Each of these paths publishes a velocity, so the setpoint stream does not
// pause while this is called regularly.
void TrajectoryExecutor::followSelectedRoute()
{
  if (route_index_ >= route_.size())
  {
    finishRoute();
    return;
  }
  const ros::Time now = ros::Time::now();

  // Poses have stopped: stop rather than fly on toward where the vehicle was. The dwell restarts
  // too, since nothing is known of the vehicle meanwhile.
  const double pose_age = (now - last_pose_time_).toSec();
  if (pose_age > pose_timeout_)
  {
    publishVelocity(0.0, 0.0, 0.0);
    resetRouteTargetStability();
    if (stale_pose_line_.due(1.0))
      ROS_WARN("[EXECUTOR] No local pose for %.2f s (limit %.2f s). Holding with zero velocity until poses return.",
               pose_age, pose_timeout_);
    return;
  }

  const RoutePoint& target = route_[route_index_];
  const auto& p = current_pose_.pose.position;
  const double dx = target.x - p.x;
  const double dy = target.y - p.y;
  const double d = std::hypot(dx, dy);
  const bool last = route_index_ + 1 == route_.size();
  // The last point has its own radius and, below, its own hold time; the altitude tolerance is the
  // same for all points.
  const double radius = last ? goal_tolerance_ : waypoint_switch_radius_;

  // Horizontal and vertical distance are judged apart, so a vehicle right over the target but at
  // the wrong height has not arrived and keeps correcting its altitude.
  if (d <= radius && std::fabs(target.z - p.z) <= altitude_arrival_tolerance_)
  {
    // This also sets last_command_ to zero, so the ramp toward the next point starts from rest.
    publishVelocity(0.0, 0.0, 0.0);
    const double hold = last ? route_goal_hold_time_ : route_arrival_stable_time_;
    if (!routeTargetStableFor(hold, now))
      return;
    resetRouteTargetStability();
    if (last)
    {
      finishRoute();
      return;
    }
    // The subtraction cannot wrap: this point is not the last and following starts at index 1, so
    // the route has at least three points.
    ROS_INFO("[EXECUTOR] Route %02d: turn point %lu/%lu reached.", combination_,
             static_cast<unsigned long>(route_index_), static_cast<unsigned long>(route_.size() - 2));
    ++route_index_;
    return;
  }

  // An arrival must last without a break.
  resetRouteTargetStability();
  const route::SpeedProfile profile{cruise_speed_,         corner_speed_,          corner_slowdown_distance_,
                                    maximum_acceleration_, waypoint_switch_radius_, final_approach_kp_,
                                    final_minimum_speed_};
  const double speed = route::horizontalSpeed(profile, d, last);
  route::Velocity desired;
  // Directly over the target the direction is undefined and the division could be by zero, so x
  // and y are left at their initial values.
  if (d > 1e-4)
  {
    // Splits the speed along the direction to the target. With dx = 3, dy = 4 and a speed of 0.5,
    // d is 5 and the parts are 0.3 and 0.4.
    desired.x = speed * dx / d;
    desired.y = speed * dy / d;
  }
  desired.z = route::verticalSpeed(altitude_kp_, target.z - p.z, maximum_vertical_speed_);

  // The ramp continues from the last command sent, not from a measured velocity, so a change of
  // target does not make the command jump.
  const route::Velocity previous{last_command_.twist.linear.x, last_command_.twist.linear.y,
                                 last_command_.twist.linear.z};
  const route::Velocity out = route::ramp(previous, desired, route::rampStep(maximum_acceleration_, control_rate_));
  publishVelocity(out.x, out.y, out.z);
}

// Sends a command and remembers it as the start of the next ramp step. A command published past
// this method would leave that memory wrong.
void TrajectoryExecutor::publishVelocity(double vx, double vy, double vz)
{
  geometry_msgs::TwistStamped cmd;
  cmd.header.stamp = ros::Time::now();
  cmd.header.frame_id = current_pose_.header.frame_id;
  cmd.twist.linear.x = vx;
  cmd.twist.linear.y = vy;
  cmd.twist.linear.z = vz;
  velocity_pub_.publish(cmd);
  last_command_ = cmd;
}

bool TrajectoryExecutor::routeTargetStableFor(double hold, const ros::Time& now)
{
  // A hold time of zero or less means that reaching the target is enough, and the timer is not
  // touched.
  if (hold <= 1e-6)
    return true;
  return vexa::dwellHeld(route_target_timer_active_, route_target_since_, now, hold);
}

void TrajectoryExecutor::resetRouteTargetStability()
{
  route_target_timer_active_ = false;
}

double TrajectoryExecutor::distance3D(double ax, double ay, double az, double bx, double by, double bz)
{
  return route::distance3D(ax, ay, az, bx, by, bz);
}

double TrajectoryExecutor::clamp(double value, double low, double high)
{
  return route::clamp(value, low, high);
}

double TrajectoryExecutor::approach(double current, double target, double step)
{
  return route::approach(current, target, step);
}

}  // namespace vexa
