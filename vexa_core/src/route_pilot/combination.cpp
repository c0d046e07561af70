// From the combination code to the forward route through the two free pillar positions.
#include "vexa_core/trajectory_executor.h"

namespace vexa
{

// Turns a code into a route: the code marks the occupied pillars, the positions left over become
// the turn points, and following is switched on only after the checks have passed.
void TrajectoryExecutor::comboCallback(const std_msgs::Int32::ConstPtr& msg)
{
  if (!active_ || !configuration_ready_)
    return;
  const int code = msg->data;
  if (!route::validCombination(code))
  {
    ROS_ERROR("[EXECUTOR] Unsupported combination %02d. Holding.", code);
    return;
  }

  combination_ = code;
  setActivePillars(code);
  empty_points_ = route::emptyPositions(pillars_);
  // The count depends on the configured pillar list as well as on the code, so a valid code can
  // still fail here.
  if (empty_points_.size() != 2)
  {
    ROS_ERROR("[EXECUTOR] Expected exactly two empty pillar positions, but got %lu. Check '~pillars'.",
              static_cast<unsigned long>(empty_points_.size()));
    return;
  }

  buildRoute(empty_points_);
  if (validate_route_clearance_ && !routeHasClearance())
  {
    ROS_ERROR("[EXECUTOR] Route %02d failed pillar clearance check. Holding position.", code);
    // followSelectedRoute() takes an empty route as finished and would announce an arrival, so the
    // route and following_route_ have to be cleared together.
    route_.clear();
    following_route_ = false;
    resetRouteTargetStability();
    return;
  }

  publishRouteVisualization(false);
  // The follower's first target is point 1. With four points, 1 and 2 are the turn points and 3 is
  // the goal.
  route_index_ = 1;
  following_route_ = true;
  return_route_ = false;
  resetRouteTargetStability();
  ROS_INFO("[EXECUTOR] Combination %02d selected. Following fixed route with %lu intermediate points at %.2f m/s.",
           code, static_cast<unsigned long>(empty_points_.size()), cruise_speed_);
}

void TrajectoryExecutor::setActivePillars(int code)
{
  route::markOccupied(pillars_, code);
}

void TrajectoryExecutor::buildRoute(const std::vector<Point2D>& empty_points)
{
  route_ = route::buildRoute(start_, empty_points, avoidance_altitude_);
}

bool TrajectoryExecutor::routeHasClearance() const
{
  route::ClearanceViolation v;
  // The search returns true when a leg passes too close to a pillar, hence the inverted result; v
  // is read only in that case.
  if (!route::findClearanceViolation(route_, pillars_, minimum_clearance_, &v))
    return true;
  ROS_ERROR("[EXECUTOR] Route %02d segment %lu passes pillar %d at %.2fm; required %.2fm.", combination_,
            static_cast<unsigned long>(v.leg), v.pillar_id, v.distance, minimum_clearance_);
  return false;
}

double TrajectoryExecutor::pointToSegmentDistance(double px, double py, double ax, double ay, double bx, double by)
{
  return route::pointToSegmentDistance(px, py, ax, ay, bx, by);
}

}  // namespace vexa
