// Setpoint motion (carrot, turns, resume after an avoidance flight, the way back after a hand-back) and
// the three dwell timers.
#include "vexa_core/common/dwell.h"
#include "vexa_core/master_fsm.h"

#include "vexa_core/setpoint_math.h"

#include <cmath>

namespace
{
vexa::Quaternion toQuaternion(const geometry_msgs::Quaternion& q)
{
  vexa::Quaternion out;
  out.x = q.x;
  out.y = q.y;
  out.z = q.z;
  out.w = q.w;
  return out;
}

void setYaw(geometry_msgs::Quaternion& q, double yaw)
{
  const vexa::Quaternion p = vexa::yawQuaternion(yaw);
  q.x = p.x;
  q.y = p.y;
  q.z = p.z;
  q.w = p.w;
}
}  // namespace

// A waypoint whose yaw is not finite asks for no heading of its own: the setpoint then takes the
// vehicle's orientation of the moment, renewed on each call.
void MasterFSM::commandWaypoint(const Waypoint& wp, const ros::Time& now)
{
  stepCarrot(setpoint_.pose.position, wp.x, wp.y, wp.z, now);
  if (std::isfinite(wp.yaw))
    setYaw(setpoint_.pose.orientation, wp.yaw);
  else
    setpoint_.pose.orientation = current_pose_.orientation;
}

// Moves p in place by what the speeds allow since the previous call. The setpoint and the
// hand-back carrot both pass through here and share last_command_time_, so the step counts from
// when either was last moved. A zero time means no earlier command, and the step then lasts one
// control period.
void MasterFSM::stepCarrot(geometry_msgs::Point& p, double x, double y, double z, const ros::Time& now)
{
  const bool have_previous = !last_command_time_.isZero();
  const double since = have_previous ? (now - last_command_time_).toSec() : 0.0;
  last_command_time_ = now;
  const double dt = vexa::carrotStepDt(have_previous, since, control_rate_);

  vexa::Point3 from;
  from.x = p.x;
  from.y = p.y;
  from.z = p.z;
  vexa::Point3 to;
  to.x = x;
  to.y = y;
  to.z = z;
  const vexa::Point3 next = vexa::carrotStep(from, to, dt, flight_speed_, vertical_speed_);
  p.x = next.x;
  p.y = next.y;
  p.z = next.z;
}

// The state's setpoint stays the place; the carrot flies there from where the pilot left the vehicle
// and the state goes on from the next cycle once it is there and the vehicle has held the arrival.
void MasterFSM::returnToPlace(const ros::Time& now)
{
  const geometry_msgs::Point& place = setpoint_.pose.position;
  geometry_msgs::Point& carrot = hand_back_carrot_.position;
  stepCarrot(carrot, place.x, place.y, place.z, now);
  hand_back_carrot_.orientation = setpoint_.pose.orientation;
  // The vertical step can end an ulp short of the place.
  const bool there = std::fabs(carrot.x - place.x) < 1e-9 && std::fabs(carrot.y - place.y) < 1e-9 &&
                     std::fabs(carrot.z - place.z) < 1e-9;
  if (there)
    carrot = place;
  // The arrival check stands first so that it runs on each call: behind !there, short-circuiting
  // would keep its dwell from starting or resetting until the carrot had arrived.
  if (!arrivalStableAt(place.x, place.y, place.z, arrival_threshold_, now) || !there)
    return;

  // Dwells begun before the hand-back must not count, so the timers are cleared and the phase and
  // retry clocks restart from now.
  returning_to_place_ = false;
  resetArrivalStability();
  yaw_timing_ = false;
  height_timing_ = false;
  phase_start_time_ = now;
  if (recognition_retry_pending_)
    recognition_retry_time_ = now;
  ROS_INFO("[FSM] Back at the held place (%.2f, %.2f, %.2f): the mission goes on there, its dwells and waits "
           "started again.",
           place.x, place.y, place.z);
}

bool MasterFSM::arrived(double x, double y, double z, double tolerance) const
{
  const geometry_msgs::Point& p = current_pose_.position;
  return vexa::insideArrivalBand(p.x - x, p.y - y, p.z - z, tolerance, arrival_z_tolerance_);
}

// One timer serves every target, so a caller that changes target has to reset it, or time held at
// the old one could count towards the new. A single sample outside the band starts the dwell over.
bool MasterFSM::arrivalStableAt(double x, double y, double z, double tolerance, const ros::Time& now)
{
  if (!arrived(x, y, z, tolerance))
  {
    resetArrivalStability();
    return false;
  }
  if (arrival_stable_time_ <= 1e-6)
    return true;
  return vexa::dwellHeld(arrival_timing_, arrival_stable_since_, now, arrival_stable_time_);
}

void MasterFSM::resetArrivalStability()
{
  arrival_timing_ = false;
}

bool MasterFSM::heightStableAt(double z, const ros::Time& now)
{
  if (!vexa::insideBand(current_pose_.position.z - z, drop_height_tolerance_))
  {
    height_timing_ = false;
    return false;
  }
  return vexa::dwellHeld(height_timing_, height_stable_since_, now, drop_height_stable_time_);
}

bool MasterFSM::yawStableAt(double yaw, const ros::Time& now)
{
  // Wrapping the difference matters near +/-pi: a target of 3.1 with a current yaw of -3.1 gives
  // 6.2 raw but about -0.08 wrapped.
  if (!vexa::insideBand(normalizeAngle(yaw - currentYaw()), turn_yaw_tolerance_))
  {
    yaw_timing_ = false;
    return false;
  }
  return vexa::dwellHeld(yaw_timing_, yaw_stable_since_, now, turn_yaw_stable_time_);
}

double MasterFSM::currentYaw() const
{
  return vexa::yawFromQuaternion(toQuaternion(current_pose_.orientation));
}

double MasterFSM::normalizeAngle(double angle)
{
  return vexa::normalizeAngle(angle);
}

void MasterFSM::setTargetYaw(double yaw)
{
  setYaw(setpoint_.pose.orientation, yaw);
}

void MasterFSM::resumePositionControlFromCurrentPose()
{
  // The next carrot step starts from where the vehicle is, not from the setpoint left over from
  // before, and the fresh time keeps the pause from lengthening that step.
  setpoint_.pose = current_pose_;
  last_command_time_ = ros::Time::now();
}
