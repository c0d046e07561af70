// The route executor's computations, free of ROS: records of the pillar list and of routes,
// parameter corrections, the combination code, route building and clearance, the speed profile,
// the acceleration ramp and the display copy of a route.
#pragma once

#include <cstddef>
#include <vector>

namespace vexa
{

struct Pillar
{
  int id = 0;
  double x = 0.0;
  double y = 0.0;
  bool active = false;  // named occupied by the current combination code
};

struct RoutePoint
{
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
};

struct Point2D
{
  double x = 0.0;
  double y = 0.0;
};

namespace route
{

// max(low, min(high, value)): low wins when low > high.
double clamp(double value, double low, double high);
// Moves current toward target by at most step.
double approach(double current, double target, double step);
double distance3D(double ax, double ay, double az, double bx, double by, double bz);
// Planar distance from (px, py) to the segment (ax, ay)-(bx, by); a point distance when the
// segment is degenerate.
double pointToSegmentDistance(double px, double py, double ax, double ay, double bx, double by);

// The scalar parameters of route_pilot, with their defaults (avoidance_altitude follows start_z
// when it is not set; the loader takes care of that).
struct RouteParams
{
  bool configuration_ready = false;
  double start_x = 0.0;
  double start_y = 0.0;
  double start_z = 0.8;
  double avoidance_altitude = 0.8;
  double control_rate = 30.0;
  double cruise_speed = 0.8;
  double corner_speed = 0.25;
  double corner_slowdown_distance = 0.6;
  double maximum_acceleration = 1.2;
  double maximum_vertical_speed = 0.4;
  double altitude_kp = 1.0;
  double altitude_arrival_tolerance = 0.25;
  double waypoint_switch_radius = 0.25;
  double goal_tolerance = 0.15;
  double final_approach_kp = 0.7;
  double final_minimum_speed = 0.04;
  double route_arrival_stable_time = 0.3;
  double route_goal_hold_time = 0.4;
  double start_tolerance = 0.5;
  double minimum_clearance = 0.35;
  bool validate_route_clearance = true;
  bool publish_octomap_route = true;
  // octomap_route_frame is a string and kept by the node.
  double octomap_route_x = 0.0;
  double octomap_route_y = 0.0;
  double octomap_route_z = 0.0;
  double octomap_route_yaw = 1.5707963267948966;
  // Beyond the route's own parameters: a pose older than this (s of ROS time since it arrived)
  // stops a route with zero velocity setpoints until poses come again.
  double pose_timeout = 0.5;
};

// The nine silent corrections, in their order; each sees the ones before it. Then pose_timeout
// is raised to two control periods (poses are taken once a cycle, so a shorter limit would stop
// the route between two on-time poses); not-a-number also gives that bound.
void applyCorrections(RouteParams& p);

// Tens and units by truncating division: only 13, 14, 23 and 24 are flown.
bool validCombination(int code);
// A pillar is occupied when its id is the code's tens or units digit.
bool occupiedBy(int id, int code);
// Marks every pillar by the code.
void markOccupied(std::vector<Pillar>& pillars, int code);
// The free pillar positions in list order.
std::vector<Point2D> emptyPositions(const std::vector<Pillar>& pillars);
// The start point unchanged, then each position at the avoidance altitude.
std::vector<RoutePoint> buildRoute(const RoutePoint& start, const std::vector<Point2D>& positions,
                                   double altitude);
// The return route: the current position, then the recorded positions from last to first.
std::vector<RoutePoint> buildReturnRoute(const RoutePoint& current, const std::vector<Point2D>& recorded,
                                         double altitude);

struct ClearanceViolation
{
  std::size_t leg = 0;  // 1 for the leg from point 0 to point 1
  int pillar_id = 0;
  double distance = 0.0;
};
// The first leg / occupied pillar pair closer than minimum (strictly); false when none.
bool findClearanceViolation(const std::vector<RoutePoint>& route, const std::vector<Pillar>& pillars,
                            double minimum, ClearanceViolation* violation);

struct SpeedProfile
{
  double cruise_speed;
  double corner_speed;
  double corner_slowdown_distance;
  double maximum_acceleration;
  double waypoint_switch_radius;
  double final_approach_kp;
  double final_minimum_speed;
};
SpeedProfile speedProfile(const RouteParams& p);
// Horizontal speed toward a target d metres away: the final approach for the last point, a
// constant-deceleration slowdown near a turn point, else cruise.
double horizontalSpeed(const SpeedProfile& profile, double d, bool last_point);
// Altitude controller: proportional, bounded by the maximum vertical speed.
double verticalSpeed(double altitude_kp, double dz, double maximum_vertical_speed);
// Velocity change allowed per control cycle.
double rampStep(double maximum_acceleration, double control_rate);

struct Velocity
{
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
};
// Each axis moved from last toward desired by at most step.
Velocity ramp(const Velocity& last, const Velocity& desired, double step);

// The display copy in the LiDAR frame: rotated by yaw about z, then shifted.
std::vector<RoutePoint> movedRoute(const std::vector<RoutePoint>& route, double offset_x, double offset_y,
                                   double offset_z, double yaw);

}  // namespace route
}  // namespace vexa
