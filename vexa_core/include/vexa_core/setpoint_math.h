// The mission program's setpoint and dwell arithmetic, free of ROS so that it can be tested
// without a master.
#pragma once

namespace vexa
{

struct Point3
{
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
};

struct Quaternion
{
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
  double w = 1.0;
};

// Largest time one carrot step may cover: a long gap between steps (a stalled loop) must not
// throw the setpoint far ahead of the vehicle.
constexpr double kMaxStepDt = 0.25;

// The step time of one carrot step: the time since the previous step when there was one, else
// one loop period; then clamped to [0, kMaxStepDt] (time going backwards counts as no time).
double carrotStepDt(bool have_previous_step, double since_previous_step, double control_rate);

// One carrot step from `from` toward `to`: at most dt * horizontal_speed horizontally (taking the
// target's x and y exactly once within reach, or when it is less than 1e-6 m away) and at most
// dt * vertical_speed vertically, the two limits independent.
Point3 carrotStep(const Point3& from, const Point3& to, double dt, double horizontal_speed,
                  double vertical_speed);

// Heading about the vertical axis of an orientation quaternion.
double yawFromQuaternion(const Quaternion& q);

// The pure-yaw orientation for a heading.
Quaternion yawQuaternion(double yaw);

// The same angle in [-pi, pi].
double normalizeAngle(double angle);

// Arrival band: horizontal distance strictly below `tolerance`, vertical distance strictly
// below `z_tolerance`.
bool insideArrivalBand(double dx, double dy, double dz, double tolerance, double z_tolerance);

// Height and heading bands: an error equal to the tolerance is inside.
bool insideBand(double error, double tolerance);

// A parameter raised to its lower bound unless it is greater; not-a-number also gives the bound.
double atLeast(double value, double bound);

}  // namespace vexa
