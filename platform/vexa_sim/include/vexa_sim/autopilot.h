// The autopilot's rules as the mission sees them through MAVROS: modes, arming, the OFFBOARD
// setpoint stream with its loss failsafe, and the landing that ends in a disarm. Times are
// simulated seconds.
#pragma once

#include "vexa_sim/vehicle_model.h"

#include <string>
#include <vector>

namespace vexa_sim
{

struct AutopilotConfig
{
  double setpoint_timeout = 0.5;             // s without a setpoint after which OFFBOARD is left
  std::string failsafe_mode = "AUTO.LOITER"; // mode taken when the stream is lost
  std::string initial_mode = "MANUAL";
  double land_speed = 0.5;                   // m/s in AUTO.LAND
  double disarm_delay = 1.0;                 // s on the ground in AUTO.LAND before disarming
};

class Autopilot
{
public:
  Autopilot(const AutopilotConfig& config, const VehicleLimits& limits, const Vec3& start = Vec3(),
            double yaw = 0.0);

  // A position setpoint; `has_yaw` false when its orientation gives no heading.
  void positionSetpoint(double now, const Vec3& position, bool has_yaw, double yaw);
  void velocitySetpoint(double now, const Vec3& velocity, double yaw_rate);

  // Mode and arming requests; true when accepted. OFFBOARD is accepted only while setpoints
  // stream; disarming only on the ground.
  bool requestMode(double now, const std::string& mode);
  bool requestArming(double now, bool arm);

  // Advances the vehicle from `now` by `dt`. Returns what the autopilot did on its own in this
  // step (stream loss, touchdown, disarm), one line each, for the log.
  std::vector<std::string> step(double now, double dt);

  const std::string& mode() const { return mode_; }
  bool armed() const { return armed_; }
  bool streaming(double now) const;
  const VehicleModel& vehicle() const { return vehicle_; }
  // Largest time between two consecutive setpoints received while in OFFBOARD, including the
  // silence that ended OFFBOARD; 0 before the second setpoint.
  double largestOffboardGap() const { return largest_gap_; }

private:
  // Every setpoint, position or velocity: the stream timing and which kind came last.
  void noteSetpoint(double now, bool velocity);

  void enterMode(const std::string& mode);
  Demand demand() const;

  AutopilotConfig config_;
  VehicleModel vehicle_;
  std::string mode_;
  bool armed_ = false;

  bool has_setpoint_ = false;
  bool last_was_velocity_ = false;
  double last_setpoint_time_ = 0.0;
  Vec3 sp_position_;
  bool sp_has_yaw_ = false;
  double sp_yaw_ = 0.0;
  Vec3 sp_velocity_;
  double sp_yaw_rate_ = 0.0;

  Vec3 hold_point_;   // where a hold or a landing keeps the vehicle horizontally
  double hold_yaw_ = 0.0;
  bool touched_down_ = false;
  double touchdown_time_ = 0.0;
  double largest_gap_ = 0.0;
};

// Heading of a quaternion (x, y, z, w); false when it is not a usable rotation (e.g. all zero).
bool yawFromQuaternion(double x, double y, double z, double w, double& yaw);

}  // namespace vexa_sim
