// Point-mass multirotor for the simulation: a first-order velocity response with speed and
// acceleration limits, a heading with a rate limit, and the ground as a floor.
#pragma once

namespace vexa_sim
{

struct Vec3
{
  double x = 0.0, y = 0.0, z = 0.0;
};

struct VehicleLimits
{
  double max_horizontal_speed = 2.0;    // m/s
  double max_climb_speed = 1.0;         // m/s
  double max_descent_speed = 1.0;       // m/s
  double max_acceleration = 3.0;        // m/s^2, per axis group (horizontal, vertical)
  double position_gain = 1.5;           // 1/s: position error to velocity demand
  double velocity_time_constant = 0.2;  // s: how fast the velocity follows its demand
  double max_yaw_rate = 1.5;            // rad/s
  double yaw_gain = 2.5;                // 1/s: heading error to yaw rate
  double ground_z = 0.0;                // m
};

// What the flight controller holds the vehicle to during one step.
struct Demand
{
  enum class Kind
  {
    Idle,      // motors stopped: the vehicle rests on the ground (or sinks to it)
    Position,  // fly to `position`; turn to `yaw` when `has_yaw`
    Velocity,  // fly at `velocity`, turn at `yaw_rate`
  };
  Kind kind = Kind::Idle;
  Vec3 position;
  bool has_yaw = false;
  double yaw = 0.0;
  Vec3 velocity;
  double yaw_rate = 0.0;
};

class VehicleModel
{
public:
  explicit VehicleModel(const VehicleLimits& limits = VehicleLimits(), const Vec3& start = Vec3(),
                        double yaw = 0.0);

  void step(const Demand& demand, double dt);

  const Vec3& position() const { return position_; }
  const Vec3& velocity() const { return velocity_; }
  double yaw() const { return yaw_; }
  bool onGround() const;
  const VehicleLimits& limits() const { return limits_; }

private:
  VehicleLimits limits_;
  Vec3 position_;
  Vec3 velocity_;
  double yaw_;
};

// Angle brought into [-pi, pi].
double wrapAngle(double a);

}  // namespace vexa_sim
