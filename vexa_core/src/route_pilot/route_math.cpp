/*
 * Computes routes between pillars and the speeds to fly them with, using only its arguments and no
 * ROS calls or stored state. A two-digit code marks pillars as occupied, the remaining positions
 * become the points of a forward route, and a recorded list reversed gives the way back. A
 * finished route can be checked for clearance or moved into another frame. In flight, the
 * horizontal and vertical speed limits feed a desired velocity, which the ramp approaches by one
 * step per control cycle. Parameters should pass through applyCorrections() first, since later
 * formulas divide by the control rate.
 */
#include "vexa_core/route_math.h"

#include <algorithm>
#include <cmath>

namespace vexa
{
namespace route
{

double clamp(double value, double low, double high)
{
  return std::max(low, std::min(high, value));
}

// Never overshoots: with step 0.05, 0.20 towards 1.00 gives 0.25, while 0.98 gives exactly 1.00.
// The step must not be negative.
double approach(double current, double target, double step)
{
  return current + clamp(target - current, -step, step);
}

double distance3D(double ax, double ay, double az, double bx, double by, double bz)
{
  const double dx = ax - bx, dy = ay - by, dz = az - bz;
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

double pointToSegmentDistance(double px, double py, double ax, double ay, double bx, double by)
{
  const double dx = bx - ax, dy = by - ay;
  const double l2 = dx * dx + dy * dy;
  // Coinciding end points would make the division below one by zero, so the segment is treated as
  // a point.
  if (l2 < 1e-9)
    return std::hypot(px - ax, py - ay);
  // The clamp keeps the nearest point on the segment. From (0,0) to (4,0) with the point (5,3), t
  // is 20/16 = 1.25, cut to 1, and the distance is hypot(1,3), about 3.16.
  const double t = clamp(((px - ax) * dx + (py - ay) * dy) / l2, 0.0, 1.0);
  return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

// Order matters: cruise_speed is fixed before the two speeds it caps, and control_rate before
// pose_timeout. At a rate of 20, a pose_timeout of 0.05 becomes 2/20 = 0.1, two control periods.
void applyCorrections(RouteParams& p)
{
  p.control_rate = std::max(10.0, p.control_rate);
  p.cruise_speed = std::max(0.05, p.cruise_speed);
  p.corner_speed = std::max(0.05, std::min(p.corner_speed, p.cruise_speed));
  p.corner_slowdown_distance = std::max(p.waypoint_switch_radius, p.corner_slowdown_distance);
  p.maximum_acceleration = std::max(0.05, p.maximum_acceleration);
  p.final_approach_kp = std::max(0.05, p.final_approach_kp);
  p.final_minimum_speed = std::max(0.0, std::min(p.final_minimum_speed, p.cruise_speed));
  p.route_arrival_stable_time = std::max(0.0, p.route_arrival_stable_time);
  p.route_goal_hold_time = std::max(0.0, p.route_goal_hold_time);
  p.pose_timeout = std::max(2.0 / p.control_rate, p.pose_timeout);
}

bool validCombination(int code)
{
  // Accepts exactly 13, 14, 23 and 24; 113 fails because its tens value is 11.
  const int tens = code / 10, units = code % 10;
  return (tens == 1 || tens == 2) && (units == 3 || units == 4);
}

// Code 14 matches ids 1 and 4. Id 0 would match a code with a zero digit, which validCombination()
// rules out.
bool occupiedBy(int id, int code)
{
  return id == code / 10 || id == code % 10;
}

void markOccupied(std::vector<Pillar>& pillars, int code)
{
  for (auto& p : pillars)
    p.active = occupiedBy(p.id, code);
}

std::vector<Point2D> emptyPositions(const std::vector<Pillar>& pillars)
{
  std::vector<Point2D> out;
  for (const auto& p : pillars)
    if (!p.active)
      out.push_back(Point2D{p.x, p.y});
  return out;
}

std::vector<RoutePoint> buildRoute(const RoutePoint& start, const std::vector<Point2D>& positions,
                                   double altitude)
{
  std::vector<RoutePoint> route{start};
  for (const auto& p : positions)
    route.push_back(RoutePoint{p.x, p.y, altitude});
  return route;
}

std::vector<RoutePoint> buildReturnRoute(const RoutePoint& current, const std::vector<Point2D>& recorded,
                                         double altitude)
{
  std::vector<RoutePoint> route{current};
  for (auto it = recorded.rbegin(); it != recorded.rend(); ++it)
    route.push_back(RoutePoint{it->x, it->y, altitude});
  return route;
}

// Works in the horizontal plane and stops at the first hit in route order. The reported index is
// that of the segment's end point, a distance equal to the minimum passes, and a route of fewer
// than two points has no violation.
bool findClearanceViolation(const std::vector<RoutePoint>& route, const std::vector<Pillar>& pillars,
                            double minimum, ClearanceViolation* violation)
{
  for (std::size_t i = 1; i < route.size(); ++i)
  {
    const RoutePoint& a = route[i - 1];
    const RoutePoint& b = route[i];
    for (const auto& p : pillars)
    {
      // Free positions are route points themselves, at distance zero, so only occupied pillars may
      // count.
      if (!p.active)
        continue;
      const double d = pointToSegmentDistance(p.x, p.y, a.x, a.y, b.x, b.y);
      if (d < minimum)
      {
        if (violation)
          *violation = ClearanceViolation{i, p.id, d};
        return true;
      }
    }
  }
  return false;
}

SpeedProfile speedProfile(const RouteParams& p)
{
  return SpeedProfile{p.cruise_speed,         p.corner_speed,      p.corner_slowdown_distance,
                      p.maximum_acceleration, p.waypoint_switch_radius, p.final_approach_kp,
                      p.final_minimum_speed};
}

double horizontalSpeed(const SpeedProfile& s, double d, bool last_point)
{
  if (last_point)
    return std::min(s.cruise_speed, std::max(s.final_minimum_speed, s.final_approach_kp * d));
  if (d < s.corner_slowdown_distance)
  {
    // The speed from which braking at maximum_acceleration reaches corner_speed at the switch radius.
    const double braking = std::sqrt(s.corner_speed * s.corner_speed +
                                     2.0 * s.maximum_acceleration * std::max(0.0, d - s.waypoint_switch_radius));
    // With corner speed 0.2, acceleration 0.3, switch radius 0.2 and d = 0.5, braking is sqrt(0.04
    // + 0.18), about 0.47.
    return std::max(s.corner_speed, std::min(s.cruise_speed, braking));
  }
  return s.cruise_speed;
}

double verticalSpeed(double altitude_kp, double dz, double maximum_vertical_speed)
{
  return clamp(altitude_kp * dz, -maximum_vertical_speed, maximum_vertical_speed);
}

// At 0.5 and 20 Hz, each axis may change by 0.025 per cycle.
double rampStep(double maximum_acceleration, double control_rate)
{
  return maximum_acceleration * (1.0 / control_rate);
}

Velocity ramp(const Velocity& last, const Velocity& desired, double step)
{
  return Velocity{approach(last.x, desired.x, step), approach(last.y, desired.y, step),
                  approach(last.z, desired.z, step)};
}

// Rotates about the origin first, then shifts: (1,0) with yaw 90 degrees and offset (1,2) becomes
// (1,3). Height is only shifted.
std::vector<RoutePoint> movedRoute(const std::vector<RoutePoint>& route, double offset_x, double offset_y,
                                   double offset_z, double yaw)
{
  const double c = std::cos(yaw), s = std::sin(yaw);
  std::vector<RoutePoint> out;
  out.reserve(route.size());
  for (const auto& p : route)
    out.push_back(RoutePoint{offset_x + p.x * c - p.y * s, offset_y + p.x * s + p.y * c, p.z + offset_z});
  return out;
}

}  // namespace route
}  // namespace vexa
