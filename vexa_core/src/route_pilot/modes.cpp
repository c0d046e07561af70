// The executor's modes: the pillar-scan trigger, the return route and the end of a route.
#include "vexa_core/trajectory_executor.h"

#include <cmath>

namespace vexa
{

// Arms the executor without moving it: the old route is dropped and following stays off until
// comboCallback() has built a new one. That callback ignores codes while active_ is false.
void TrajectoryExecutor::triggerCallback(const std_msgs::Empty::ConstPtr&)
{
  if (active_)
  {
    ROS_WARN("[EXECUTOR] Trigger ignored: executor is already active.");
    return;
  }
  if (!has_pose_)
  {
    ROS_ERROR("[EXECUTOR] Refusing to fly: no local pose received.");
    return;
  }

  const auto& p = current_pose_.pose.position;
  // The horizontal and vertical offsets have separate limits below; the full distance d serves
  // only the message.
  const double xy = std::hypot(p.x - start_.x, p.y - start_.y);
  const double dz = std::fabs(p.z - start_.z);
  const double d = distance3D(p.x, p.y, p.z, start_.x, start_.y, start_.z);

  active_ = true;
  following_route_ = false;
  combination_ = -1;
  route_.clear();
  route_index_ = 0;
  // The follower ramps from this command, so a speed left from an earlier flight must not carry
  // over.
  last_command_ = geometry_msgs::TwistStamped();
  resetRouteTargetStability();

  if (!configuration_ready_)
    ROS_ERROR("[EXECUTOR] configuration_ready=false. Holding position; route execution is disabled.");
  else if (xy > start_tolerance_ || dz > altitude_arrival_tolerance_)
    ROS_ERROR("[EXECUTOR] Current pose is %.2fm from configured start (xy=%.2f z=%.2f). Allowed: xy %.2fm, z "
              "%.2fm. Holding position; check start parameters.",
              d, xy, dz, start_tolerance_, altitude_arrival_tolerance_);
  else
    ROS_INFO("[EXECUTOR] Triggered at configured start. Holding position while waiting for pillar combination.");
}

// Flies back through the free positions recorded on the forward flight, starting from the current
// pose instead of start_. It needs the executor idle, so the forward route has to be finished
// first.
void TrajectoryExecutor::returnTriggerCallback(const std_msgs::Empty::ConstPtr&)
{
  if (active_)
  {
    ROS_WARN("[EXECUTOR] Return trigger ignored: executor is active.");
    return;
  }
  if (!has_pose_)
  {
    ROS_ERROR("[EXECUTOR] Return avoidance refused: no pose.");
    return;
  }
  if (empty_points_.size() < 2)
  {
    ROS_ERROR("[EXECUTOR] Return avoidance refused: no recorded forward empty-pillar route.");
    return;
  }

  const auto& p = current_pose_.pose.position;
  route_ = route::buildReturnRoute(RoutePoint{p.x, p.y, p.z}, empty_points_, avoidance_altitude_);
  publishRouteVisualization(true);
  active_ = true;
  following_route_ = true;
  return_route_ = true;
  // Point 0 is skipped as a target because the route was built from the vehicle's own position.
  route_index_ = 1;
  last_command_ = geometry_msgs::TwistStamped();
  resetRouteTargetStability();
  ROS_INFO("[EXECUTOR] Return avoidance started. Reversing %lu recorded empty-pillar points.",
           static_cast<unsigned long>(empty_points_.size()));
}

// Ends a route in either direction: it commands zero velocity, announces the arrival and returns
// to idle, so that the next trigger is accepted. empty_points_ and combination_ are kept, since
// the return flight needs the first and logs the second.
void TrajectoryExecutor::finishRoute()
{
  publishVelocity(0.0, 0.0, 0.0);
  // Must come before return_route_ is cleared, because the text depends on it.
  ROS_INFO("[EXECUTOR] %s route %02d complete. Returning control.", return_route_ ? "Return" : "Forward",
           combination_);
  arrived_pub_.publish(std_msgs::Empty());
  active_ = false;
  following_route_ = false;
  return_route_ = false;
  route_.clear();
  resetRouteTargetStability();
}

}  // namespace vexa
