/*
 * Turns stored setpoints, mode requests and arming requests into one demand per step and moves the
 * vehicle model with it. The setpoint calls only record values; step() first checks how old the
 * last one is and falls back to the failsafe mode, then applies demand(), then follows a landing
 * through to the automatic disarm. Mode changes after construction go through enterMode(), which
 * captures the position and heading that the hold and landing modes steer to. The caller supplies
 * the time, so every call needs the same clock.
 */
#include "vexa_sim/autopilot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace vexa_sim
{

// A squared norm near zero or not finite returns false and leaves yaw untouched. For (0, 0, 2, 2),
// n is 8 and the result is atan2(1, 0), a quarter turn.
bool yawFromQuaternion(double x, double y, double z, double w, double& yaw)
{
  const double n = x * x + y * y + z * z + w * w;
  if (!std::isfinite(n) || n < 1e-6)
    return false;
  // Normalised, so that an unnormalised quaternion gives the same heading.
  yaw = std::atan2(2.0 * (w * z + x * y) / n, 1.0 - 2.0 * (y * y + z * z) / n);
  return true;
}

Autopilot::Autopilot(const AutopilotConfig& config, const VehicleLimits& limits, const Vec3& start, double yaw)
  : config_(config), vehicle_(limits, start, yaw), mode_(config.initial_mode)
{
  hold_point_ = vehicle_.position();
  hold_yaw_ = vehicle_.yaw();
}

bool Autopilot::streaming(double now) const
{
  return has_setpoint_ && now - last_setpoint_time_ <= config_.setpoint_timeout;
}

void Autopilot::noteSetpoint(double now, bool velocity)
{
  // Must run before last_setpoint_time_ is overwritten below, or the gap would come out as zero.
  if (mode_ == "OFFBOARD" && has_setpoint_)
    largest_gap_ = std::max(largest_gap_, now - last_setpoint_time_);
  has_setpoint_ = true;
  last_was_velocity_ = velocity;
  last_setpoint_time_ = now;
}

void Autopilot::positionSetpoint(double now, const Vec3& position, bool has_yaw, double yaw)
{
  noteSetpoint(now, false);
  sp_position_ = position;
  sp_has_yaw_ = has_yaw;
  sp_yaw_ = yaw;
}

void Autopilot::velocitySetpoint(double now, const Vec3& velocity, double yaw_rate)
{
  noteSetpoint(now, true);
  sp_velocity_ = velocity;
  sp_yaw_rate_ = yaw_rate;
}

void Autopilot::enterMode(const std::string& mode)
{
  // Asking again for the current mode must not move the hold point or restart the touchdown
  // timing.
  if (mode == mode_)
    return;
  mode_ = mode;
  hold_point_ = vehicle_.position();
  hold_yaw_ = vehicle_.yaw();
  touched_down_ = false;
}

bool Autopilot::requestMode(double now, const std::string& mode)
{
  if (mode == "OFFBOARD")
  {
    if (!streaming(now))
      return false;
    enterMode(mode);
    return true;
  }
  if (mode == "AUTO.LAND" || mode == "AUTO.LOITER")
  {
    enterMode(mode);
    return true;
  }
  return false;
}

bool Autopilot::requestArming(double /*now*/, bool arm)
{
  if (arm)
  {
    armed_ = true;
    return true;
  }
  if (!armed_)
    return true;
  if (!vehicle_.onGround())
    return false;
  armed_ = false;
  return true;
}

Demand Autopilot::demand() const
{
  Demand d;
  if (!armed_)
    return d;  // Idle
  const Vec3& p = vehicle_.position();
  if (mode_ == "OFFBOARD" && has_setpoint_)
  {
    if (last_was_velocity_)
    {
      d.kind = Demand::Kind::Velocity;
      d.velocity = sp_velocity_;
      d.yaw_rate = sp_yaw_rate_;
    }
    else
    {
      d.kind = Demand::Kind::Position;
      d.position = sp_position_;
      d.has_yaw = sp_has_yaw_;
      d.yaw = sp_yaw_;
    }
    return d;
  }
  if (mode_ == "AUTO.LAND")
  {
    // Straight down over the point where the landing began.
    const double k = vehicle_.limits().position_gain;
    // With a gain of 1.5, a drift of 0.2 m asks for 0.3 m/s back towards the hold point.
    d.kind = Demand::Kind::Velocity;
    d.velocity.x = k * (hold_point_.x - p.x);
    d.velocity.y = k * (hold_point_.y - p.y);
    d.velocity.z = -config_.land_speed;
    return d;
  }
  if (vehicle_.onGround())
    return d;  // armed on the ground in a hold mode: motors idle
  d.kind = Demand::Kind::Position;
  d.position = hold_point_;
  d.has_yaw = true;
  d.yaw = hold_yaw_;
  return d;
}

std::vector<std::string> Autopilot::step(double now, double dt)
{
  std::vector<std::string> notes;
  char line[200];
  // Checked before demand() is taken, so this same step already flies the failsafe mode.
  if (mode_ == "OFFBOARD" && has_setpoint_ && now - last_setpoint_time_ > config_.setpoint_timeout)
  {
    const double silence = now - last_setpoint_time_;
    largest_gap_ = std::max(largest_gap_, silence);
    std::snprintf(line, sizeof(line), "No setpoint for %.2f s: leaving OFFBOARD for %s.", silence,
                  config_.failsafe_mode.c_str());
    notes.push_back(line);
    enterMode(config_.failsafe_mode);
  }

  // Read before the move: a landing begun on the ground starts the disarm delay without reporting
  // a touchdown.
  const bool was_on_ground = vehicle_.onGround();
  vehicle_.step(demand(), dt);
  const double t_end = now + dt;

  if (mode_ == "AUTO.LAND" && armed_)
  {
    if (vehicle_.onGround())
    {
      if (!touched_down_)
      {
        touched_down_ = true;
        touchdown_time_ = t_end;
        if (!was_on_ground)
        {
          std::snprintf(line, sizeof(line), "Touchdown at (%.2f, %.2f).", vehicle_.position().x,
                        vehicle_.position().y);
          notes.push_back(line);
        }
      }
      else if (t_end - touchdown_time_ >= config_.disarm_delay)
      {
        armed_ = false;
        notes.push_back("Landed: disarmed.");
      }
    }
    else
    {
      // Leaving the ground again restarts the disarm delay at the next contact.
      touched_down_ = false;
    }
  }
  return notes;
}

}  // namespace vexa_sim
