// Start-up waits, the control loop with the OFFBOARD and arming requests, and the MAVROS callbacks.
#include "vexa_core/master_fsm.h"

#include "vexa_core/common/pose_check.h"
#include "vexa_core/common/throttle.h"
#include "vexa_core/setpoint_math.h"

#include <mavros_msgs/CommandBool.h>
#include <mavros_msgs/SetMode.h>

#include <cmath>

namespace
{
// Minimum spacing between accepted mode or arming requests; autopilots refuse OFFBOARD until
// setpoints have streamed for a while, so nothing is asked in the first seconds either.
const ros::Duration kRequestInterval(5.0);
}  // namespace

void MasterFSM::run()
{
  ros::Rate rate(control_rate_);

  vexa::LineThrottle link_line;
  while (ros::ok() && !current_state_.connected)
  {
    if (link_line.due(2.0))
      ROS_INFO("[FSM] Waiting for MAVROS connection...");
    ros::spinOnce();
    rate.sleep();
  }
  vexa::LineThrottle pose_line;
  while (ros::ok() && !pose_received_)
  {
    if (pose_line.due(2.0))
      ROS_INFO("[FSM] Waiting for first /mavros/local_position/pose...");
    ros::spinOnce();
    rate.sleep();
  }
  if (!ros::ok() || waypoints_.empty())
    return;

  // Hold where the vehicle is until the mission moves the setpoint.
  setpoint_.pose = current_pose_;
  last_command_time_ = ros::Time::now();

  mavros_msgs::SetMode offboard;
  offboard.request.base_mode = 0;
  offboard.request.custom_mode = "OFFBOARD";
  mavros_msgs::CommandBool arm;
  arm.request.value = true;
  ros::Time last_request = ros::Time::now();

  while (ros::ok())
  {
    ros::spinOnce();
    const ros::Time now = ros::Time::now();

    checkPilotControl(now);

    const bool landing = state_ == LANDING || landing_retry_pending_;
    const bool may_request = !landing && !pilot_took_over_ && now - last_request > kRequestInterval;
    if (current_state_.mode != "OFFBOARD" && may_request)
    {
      if (set_mode_client_.call(offboard) && offboard.response.mode_sent)
        last_request = now;
    }
    else if (!current_state_.armed && may_request)
    {
      if (arming_client_.call(arm) && arm.response.success)
        last_request = now;
    }

    updateMission(now);

    if (state_ != FORWARD_AVOIDANCE && state_ != RETURN_AVOIDANCE && state_ != LANDING)
    {
      setpoint_.header.stamp = now;
      setpoint_.header.frame_id = "map";
      geometry_msgs::PoseStamped out = setpoint_;
      out.pose = commandedPose();
      setpoint_pub_.publish(out);
    }

    rate.sleep();
  }
}

// Once the vehicle has flown in OFFBOARD and armed, leaving either is a person's decision (a mode
// switch, a disarm): it is reported once and never fought with new requests, and the mission holds
// until OFFBOARD and armed hand it back. The mission's own landing is not a takeover.
void MasterFSM::checkPilotControl(const ros::Time& now)
{
  if (current_state_.mode == "OFFBOARD" && current_state_.armed)
  {
    const bool handing_back = pilotHasControl();
    vehicle_engaged_ = true;
    if (handing_back)
      resumeAfterHandBack(now);
  }
  else if (vehicle_engaged_ && state_ != LANDING && !(landing_retry_pending_ && current_state_.mode == "AUTO.LAND"))
  {
    vehicle_engaged_ = false;
    pilot_took_over_ = true;
    ROS_WARN("[FSM] Pilot takeover: mode '%s', %s. The mission holds and its setpoint follows the vehicle; "
             "OFFBOARD and arming are no longer requested, and switching back to OFFBOARD (armed) hands the "
             "mission back.",
             current_state_.mode.c_str(), current_state_.armed ? "armed" : "disarmed");
  }
}

// The state's setpoint, but the vehicle's pose while the pilot flies (PX4 accepts OFFBOARD again
// only while setpoints stream) and the way back after a hand-back.
const geometry_msgs::Pose& MasterFSM::commandedPose() const
{
  if (pilotHasControl())
    return current_pose_;
  if (returning_to_place_)
    return hand_back_carrot_;
  return setpoint_.pose;
}

void MasterFSM::stateCallback(const mavros_msgs::State::ConstPtr& msg)
{
  current_state_ = *msg;
}

void MasterFSM::poseCallback(const geometry_msgs::PoseStamped::ConstPtr& msg)
{
  // A non-finite pose, or one without an orientation, is never taken: the last good one stays (before the
  // first good one, there is still no pose).
  const std::string bad = vexa::poseProblem(msg->pose);
  if (!bad.empty())
  {
    if (bad_pose_line_.due(1.0))
      ROS_WARN("[FSM] Local pose dropped: %s.", bad.c_str());
    return;
  }

  const double z = msg->pose.position.z;
  if (last_z_valid_ && std::fabs(z - last_z_) > pose_z_jump_warn_threshold_)
  {
    static vexa::LineThrottle jump_line;
    if (jump_line.due(1.0))
      ROS_WARN("[FSM] local_position z jump: %.3f -> %.3f (dz=%.3f).", last_z_, z, z - last_z_);
  }
  last_z_ = z;
  last_z_valid_ = true;
  current_pose_ = msg->pose;
  pose_received_ = true;
}
