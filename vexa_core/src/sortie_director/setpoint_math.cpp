/*
 * Does the arithmetic behind setpoint motion, keeping no state between calls. For each step,
 * carrotStepDt turns the elapsed time into a bounded dt, and carrotStep uses it to advance a point
 * towards its target. The other functions convert yaw, test tolerances and apply a lower bound.
 */
#include "vexa_core/setpoint_math.h"

#include <algorithm>
#include <cmath>

namespace vexa
{

double carrotStepDt(bool have_previous_step, double since_previous_step, double control_rate)
{
  double dt = have_previous_step ? since_previous_step : 1.0 / control_rate;
  // A long gap cannot make the carrot leap, and a clock that runs backwards gives 0, so it stays
  // put.
  dt = std::min(dt, kMaxStepDt);
  return std::max(dt, 0.0);
}

Point3 carrotStep(const Point3& from, const Point3& to, double dt, double horizontal_speed,
                  double vertical_speed)
{
  Point3 out = from;
  const double dx = to.x - from.x;
  const double dy = to.y - from.y;
  const double distance = std::hypot(dx, dy);
  const double step = dt * horizontal_speed;
  if (step >= distance || distance < 1e-6)
  {
    out.x = to.x;
    out.y = to.y;
  }
  else
  {
    // From (0, 0) to (3, 4) a step of 1 over the distance 5 adds (0.6, 0.8).
    out.x += dx * step / distance;
    out.y += dy * step / distance;
  }
  const double limit = dt * vertical_speed;
  const double dz = to.z - from.z;
  out.z += std::max(-limit, std::min(dz, limit));
  return out;
}

double yawFromQuaternion(const Quaternion& q)
{
  return std::atan2(2.0 * (q.w * q.z + q.x * q.y), 1.0 - 2.0 * (q.y * q.y + q.z * q.z));
}

Quaternion yawQuaternion(double yaw)
{
  Quaternion q;
  q.x = 0.0;
  q.y = 0.0;
  q.z = std::sin(yaw / 2.0);
  q.w = std::cos(yaw / 2.0);
  return q;
}

double normalizeAngle(double angle)
{
  return std::atan2(std::sin(angle), std::cos(angle));
}

bool insideArrivalBand(double dx, double dy, double dz, double tolerance, double z_tolerance)
{
  return std::hypot(dx, dy) < tolerance && std::fabs(dz) < z_tolerance;
}

bool insideBand(double error, double tolerance)
{
  return !(std::fabs(error) > tolerance);
}

double atLeast(double value, double bound)
{
  // NaN fails the comparison and so becomes the bound; +inf passes through.
  return value > bound ? value : bound;
}

}  // namespace vexa
