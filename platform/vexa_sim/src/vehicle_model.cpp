/*
 * Simulates a vehicle as a point with a heading, moved one time step at a time. Each step turns
 * the demand into a wanted velocity, caps it, moves the stored velocity towards it under an
 * acceleration limit, then settles ground contact before integrating position and yaw. Yaw has no
 * lag: its clamped rate acts at once.
 */
#include "vexa_sim/vehicle_model.h"

#include <algorithm>
#include <cmath>

namespace vexa_sim
{

namespace
{
double clampValue(double v, double lo, double hi) { return std::max(lo, std::min(hi, v)); }

// Scales (x, y) down so that its length is at most `limit`.
void limitNorm(double& x, double& y, double limit)
{
  const double n = std::hypot(x, y);
  if (n > limit && n > 0.0)
  {
    x *= limit / n;
    y *= limit / n;
  }
}

constexpr double kGroundEpsilon = 1e-3;
}  // namespace

// Going through sine and cosine brings any finite angle into [-pi, pi], however many turns it
// holds: 3.5 becomes about -2.78.
double wrapAngle(double a) { return std::atan2(std::sin(a), std::cos(a)); }

VehicleModel::VehicleModel(const VehicleLimits& limits, const Vec3& start, double yaw)
  : limits_(limits), position_(start), yaw_(wrapAngle(yaw))
{
  position_.z = std::max(position_.z, limits_.ground_z);
}

bool VehicleModel::onGround() const { return position_.z <= limits_.ground_z + kGroundEpsilon; }

void VehicleModel::step(const Demand& demand, double dt)
{
  if (dt <= 0.0)
    return;
  const VehicleLimits& l = limits_;

  Vec3 want;
  double yaw_rate = 0.0;
  switch (demand.kind)
  {
    case Demand::Kind::Idle:
      want.z = onGround() ? 0.0 : -l.max_descent_speed;
      break;
    case Demand::Kind::Position:
      want.x = l.position_gain * (demand.position.x - position_.x);
      want.y = l.position_gain * (demand.position.y - position_.y);
      want.z = l.position_gain * (demand.position.z - position_.z);
      // Wrapping the difference turns the short way: from yaw 3.0 to -3.0 the error is +0.28, not
      // -6.0.
      if (demand.has_yaw)
        yaw_rate = l.yaw_gain * wrapAngle(demand.yaw - yaw_);
      break;
    case Demand::Kind::Velocity:
      want = demand.velocity;
      yaw_rate = demand.yaw_rate;
      break;
  }
  limitNorm(want.x, want.y, l.max_horizontal_speed);
  want.z = clampValue(want.z, -l.max_descent_speed, l.max_climb_speed);

  // First-order response, then the acceleration limit on the change.
  const double k = std::min(1.0, dt / std::max(l.velocity_time_constant, 1e-6));
  // k is the share of the velocity error closed this step: dt 0.01 with a time constant of 0.2
  // gives 0.05.
  double ax = (want.x - velocity_.x) * k, ay = (want.y - velocity_.y) * k, az = (want.z - velocity_.z) * k;
  limitNorm(ax, ay, l.max_acceleration * dt);
  az = clampValue(az, -l.max_acceleration * dt, l.max_acceleration * dt);
  velocity_.x += ax;
  velocity_.y += ay;
  velocity_.z += az;

  // Uses the velocity just updated, so a climb demand from rest lifts off at once, while Idle
  // holds the vehicle down even if it was still rising.
  const bool resting = onGround() && (demand.kind == Demand::Kind::Idle || velocity_.z <= 0.0);
  if (resting)
  {
    // Skids on the ground: no sliding, no turning, no sinking.
    velocity_ = Vec3();
    position_.z = l.ground_z;
    return;
  }

  position_.x += velocity_.x * dt;
  position_.y += velocity_.y * dt;
  position_.z += velocity_.z * dt;
  if (position_.z < l.ground_z)
  {
    position_.z = l.ground_z;
    velocity_ = Vec3();
  }
  yaw_ = wrapAngle(yaw_ + clampValue(yaw_rate, -l.max_yaw_rate, l.max_yaw_rate) * dt);
}

}  // namespace vexa_sim
