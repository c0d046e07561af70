// The mission step, the waypoint tasks and the completion callbacks of the helper programs.
#include "vexa_core/common/dwell.h"
#include "vexa_core/master_fsm.h"
#include "vexa_core/setpoint_math.h"

#include <mavros_msgs/SetMode.h>

#include <cmath>

namespace
{
// Drops the sign, because the log lines that use it state the turning direction in words.
double degrees(double radians)
{
  return std::fabs(radians * 180.0 / M_PI);
}

// Signed, in (-180, 180], without a "-0.0".
double headingDegrees(const geometry_msgs::Quaternion& q)
{
  vexa::Quaternion v;
  v.x = q.x;
  v.y = q.y;
  v.z = q.z;
  v.w = q.w;
  const double deg = vexa::yawFromQuaternion(v) * 180.0 / M_PI;
  // With one decimal, -0.03 would print as "-0.0", so values that round to zero are replaced by a
  // plain 0.
  return std::fabs(deg) < 0.05 ? 0.0 : deg;
}

std_msgs::String text(const std::string& data)
{
  std_msgs::String msg;
  msg.data = data;
  return msg;
}
}  // namespace

// Runs once per control cycle, after the callbacks and the pilot check. Each state either returns
// to wait or sets up the next one, so waits are spread over many cycles and setpoints keep
// streaming between them. Timers such as phase_start_time_ and the dwell flags are shared by
// several states, so a transition must restart those the next state uses.
void MasterFSM::updateMission(const ros::Time& now)
{
  // While the pilot flies nothing is judged and nothing is sent; the state's setpoint stays the place
  // its work belongs to.
  if (pilotHasControl())
    return;

  if (returning_to_place_)
  {
    // False here means that a callback changed the state during the flight back, so the old place
    // no longer matters.
    if (holdsPlace())
    {
      returnToPlace(now);
      return;
    }
    // An A/B result sent the mission on meanwhile: the carrot goes on from the way back.
    setpoint_.pose.position = hand_back_carrot_.position;
    returning_to_place_ = false;
  }

  // Past the last waypoint the setpoint stays as it is and run() keeps sending it. This also
  // guards the list access below.
  if (current_index_ >= static_cast<int>(waypoints_.size()))
    return;

  // A negative strike_index_ means there is no A/B result yet. Once a result exists, a pending
  // retry is no longer carried out.
  if (recognition_retry_pending_ && strike_index_ < 0 &&
      vexa::elapsedAtLeast(recognition_retry_time_, now, target_retry_delay_))
  {
    startTargetLayoutRecognition(state_ == HOLD_FOR_LAYOUT || state_ == LAYOUT_RETRY_WAIT);
  }

  // A copy, so wp still means the waypoint this cycle began with after current_index_ has moved.
  const Waypoint wp = waypoints_[current_index_];

  switch (state_)
  {
    case FLY_TO_WAYPOINT:
    {
      // Called in each cycle of the flight, before arrival is judged, and also while a landing
      // request is being repeated, so the home setpoint stays current.
      commandWaypoint(wp, now);
      // Home was already reached when the first request failed, so arrival is not judged again;
      // only the one-second spacing counts.
      if (landing_retry_pending_)
      {
        if (vexa::elapsedAtLeast(landing_request_time_, now, 1.0))
          requestLanding(now);
        return;
      }
      if (!arrivalStableAt(wp.x, wp.y, wp.z, arrival_threshold_, now))
        return;
      // Clears the dwell so that time spent at this waypoint does not count towards the next
      // arrival.
      resetArrivalStability();

      switch (wp.task)
      {
        case TASK_NONE:
          ROS_INFO("[FSM] Waypoint '%s' reached.", wp.name.c_str());
          ++current_index_;
          break;
        case TASK_PILLAR_SCAN:
          // Pins the position to the waypoint itself, because the turn that follows changes only
          // the heading.
          setpoint_.pose.position.x = wp.x;
          setpoint_.pose.position.y = wp.y;
          setpoint_.pose.position.z = wp.z;
          // The target is fixed once, from the heading on arrival. Computed anew in each cycle, it
          // would move ahead of the turning vehicle and never be reached.
          turn_target_yaw_ = normalizeAngle(currentYaw() + first_turn_angle_);
          setTargetYaw(turn_target_yaw_);
          yaw_timing_ = false;
          state_ = FIRST_TURN;
          ROS_INFO("[FSM] Pillar scan point reached. Rotating counterclockwise %.1f degrees.",
                   degrees(first_turn_angle_));
          break;
        case TASK_LAYOUT_RECOGNITION:
          // Recognition is started after the second turn, so the result may arrive before this
          // point does.
          if (strike_index_ >= 0)
          {
            ++current_index_;
            ROS_INFO("[FSM] A/B result was obtained in flight. Passing recognition hover point.");
          }
          else
          {
            // The index is not advanced here. The new state has no case in this switch, so the
            // mission waits until a callback moves it on.
            holding_for_layout_ = true;
            startTargetLayoutRecognition(false);
            state_ = HOLD_AT_RECOGNITION_POINT;
            ROS_INFO("[FSM] A/B result not ready. Holding at recognition point (%.2f, %.2f, %.2f).", wp.x,
                     wp.y, wp.z);
          }
          break;
        case TASK_GROUND_TARGET:
          // downwardDoneCallback() accepts its message only in this state. The index stays too,
          // because that callback reads the drop height from this waypoint.
          state_ = DOWNWARD_DETECTION;
          trigger_downward_pub_.publish(std_msgs::Empty());
          ROS_INFO("[FSM] Starting downward ground-target detection.");
          break;
        case TASK_LASER_STRIKE:
          payload_pub_.publish(text(laser_command_));
          phase_start_time_ = now;
          state_ = LASER_STRIKE_HOLD;
          ROS_INFO("[FSM] Laser strike point '%s' reached. Published command: %s", wp.name.c_str(),
                   laser_command_.c_str());
          break;
        case TASK_HOME_LAND:
          // If the request is not accepted, state_ stays FLY_TO_WAYPOINT and
          // landing_retry_pending_ routes the next cycles to the repeat above.
          requestLanding(now);
          break;
        case TASK_RETURN_AVOIDANCE:
          // In this state run() stops sending position setpoints, leaving the vehicle to the
          // velocity commands of route_pilot until avoidanceDoneCallback() ends it.
          state_ = RETURN_AVOIDANCE;
          trigger_return_pub_.publish(std_msgs::Empty());
          ROS_INFO("[FSM] Starting return pillar avoidance.");
          break;
        default:
          // No action: the mission stays at this waypoint.
          break;
      }
      return;
    }

    case FIRST_TURN:
      setTargetYaw(turn_target_yaw_);
      if (yawStableAt(turn_target_yaw_, now))
      {
        // Both turns share this flag, so it is cleared before the next one can use it.
        yaw_timing_ = false;
        state_ = FORWARD_AVOIDANCE;
        trigger_detection_pub_.publish(std_msgs::Empty());
        ROS_INFO("[FSM] First counterclockwise 90-degree turn stable. Starting pillar scan.");
      }
      return;

    case SECOND_TURN:
      setTargetYaw(turn_target_yaw_);
      if (yawStableAt(turn_target_yaw_, now))
      {
        yaw_timing_ = false;
        state_ = FLY_TO_WAYPOINT;
        resetArrivalStability();
        last_command_time_ = now;
        startTargetLayoutRecognition(false);
        ROS_INFO("[FSM] Second counterclockwise 110-degree turn stable. Flying toward drop point with A/B "
                 "recognition active.");
      }
      return;

    case LASER_STRIKE_HOLD:
      if (vexa::elapsedAtLeast(phase_start_time_, now, laser_hold_time_))
      {
        ++current_index_;
        // Only one strike point is flown, so strike waypoints that follow directly are skipped.
        // With strikes at 5 and 6 and the next waypoint at 7, leaving 5 or 6 leads to 7. The bound
        // is tested first to keep the access inside the list.
        while (current_index_ < static_cast<int>(waypoints_.size()) &&
               waypoints_[current_index_].task == TASK_LASER_STRIKE)
          ++current_index_;
        state_ = FLY_TO_WAYPOINT;
        resetArrivalStability();
        last_command_time_ = now;
        ROS_INFO("[FSM] Laser strike hold complete. Starting return route.");
      }
      return;

    case STABILIZE_BEFORE_DROP:
      if (vexa::elapsedAtLeast(phase_start_time_, now, stabilize_before_drop_time_))
      {
        // Only the height changes: from 1.0 with a descent of 0.1 the setpoint goes to 0.9. The
        // check in DROP_DESCEND uses the same expression, so both must be changed together.
        setpoint_.pose.position.z = drop_altitude_ - drop_descent_;
        height_timing_ = false;
        state_ = DROP_DESCEND;
        ROS_INFO("[FSM] Descending %.2fm for payload release.", drop_descent_);
      }
      return;

    case DROP_DESCEND:
      if (heightStableAt(drop_altitude_ - drop_descent_, now))
      {
        // The flag stays set until the altitude has been restored, which limits a drop to one
        // release command.
        if (!payload_sent_)
        {
          payload_pub_.publish(text("servo_1"));
          payload_sent_ = true;
          ROS_INFO("[FSM] Published payload command once: servo_1");
        }
        // The linger time counts from the release, not from the start of the descent.
        phase_start_time_ = now;
        state_ = DROP_LINGER;
      }
      return;

    case DROP_LINGER:
      if (vexa::elapsedAtLeast(phase_start_time_, now, drop_linger_time_))
      {
        setpoint_.pose.position.z = drop_altitude_;
        height_timing_ = false;
        state_ = DROP_RESTORE_ALTITUDE;
        ROS_INFO("[FSM] Payload hold complete. Restoring altitude.");
      }
      return;

    case DROP_RESTORE_ALTITUDE:
      if (heightStableAt(drop_altitude_, now))
      {
        payload_sent_ = false;
        drop_complete_pub_.publish(std_msgs::Empty());
        if (strike_index_ >= 0)
        {
          // Jumps straight to the recognized strike point; waypoints between the drop point and it
          // are not flown.
          current_index_ = strike_index_;
          state_ = FLY_TO_WAYPOINT;
          resetArrivalStability();
          last_command_time_ = now;
          ROS_INFO("[FSM] Drop complete. Flying to the recognized strike point without rotating.");
        }
        else
        {
          startTargetLayoutRecognition(true);
          ROS_WARN("[FSM] Drop complete but A/B layout is not ready. Holding position without rotating.");
        }
      }
      return;

    default:
      // The other states wait for a callback.
      return;
  }
}

// The landing is done only once the autopilot has taken it; until then the home setpoint keeps
// streaming and the request is repeated once a second.
void MasterFSM::requestLanding(const ros::Time& now)
{
  mavros_msgs::SetMode land;
  land.request.base_mode = 0;
  land.request.custom_mode = "AUTO.LAND";
  // The call blocks the control loop until it is answered or fails. Its result and mode_sent are
  // kept apart, because no answer and a refusal are logged differently although both lead to a
  // retry.
  const bool answered = set_mode_client_.call(land);
  if (answered && land.response.mode_sent)
  {
    landing_retry_pending_ = false;
    state_ = LANDING;
    ROS_INFO("[FSM] Home reached. AUTO.LAND requested.");
    return;
  }
  landing_retry_pending_ = true;
  landing_request_time_ = now;
  ROS_ERROR("[FSM] AUTO.LAND %s. Holding at home and asking again in 1 s.",
            answered ? "refused by the autopilot" : "request failed (no answer)");
}

// The pilot may have left the vehicle anywhere. A state whose work belongs to one place first flies
// back to the setpoint it held, so that no trigger, release or strike goes out elsewhere; a flight to
// a waypoint goes on from the vehicle's pose. Every dwell and timed wait starts again, so nothing is
// judged on what the vehicle did before. What came from the other programs meanwhile has been kept.
void MasterFSM::resumeAfterHandBack(const ros::Time& now)
{
  // These resets cover the timers of all states, since the takeover may have happened in any of
  // them that is not landing.
  resetArrivalStability();
  yaw_timing_ = false;
  height_timing_ = false;
  phase_start_time_ = now;
  // AUTO.LAND lands where the vehicle is: it is asked again only after a new stable arrival at home.
  landing_retry_pending_ = false;

  const geometry_msgs::Point p = current_pose_.position;
  const char* head = "[FSM] Pilot hand-back: OFFBOARD and armed.";
  returning_to_place_ = holdsPlace();
  if (returning_to_place_)
  {
    // The carrot starts at the vehicle, so the first commanded position causes no jump, but it
    // already has the held heading. commandedPose() sends it in place of setpoint_, which remains
    // the destination.
    hand_back_carrot_.position = p;
    hand_back_carrot_.orientation = setpoint_.pose.orientation;
    last_command_time_ = now;
    const geometry_msgs::Point& place = setpoint_.pose.position;
    // The index may equal the list size once the mission is past its end; the name is read only
    // when it is inside.
    const bool in_list = current_index_ < static_cast<int>(waypoints_.size());
    ROS_INFO("%s Flying back from the vehicle's pose (%.2f, %.2f, %.2f) to the held place (%.2f, %.2f, %.2f), "
             "heading %.1f degrees; the mission %s%s%s.",
             head, p.x, p.y, p.z, place.x, place.y, place.z, headingDegrees(setpoint_.pose.orientation),
             in_list ? "goes on there at waypoint '" : "holds there past the last waypoint",
             in_list ? waypoints_[current_index_].name.c_str() : "", in_list ? "'" : "");
    return;
  }

  resumePositionControlFromCurrentPose();
  if (state_ == FLY_TO_WAYPOINT)
  {
    // The index is valid here: holdsPlace() returns false in this state only while a waypoint is
    // left.
    const Waypoint& wp = waypoints_[current_index_];
    ROS_INFO("%s Flying on from the vehicle's pose (%.2f, %.2f, %.2f) to waypoint '%s' (%.2f, %.2f, %.2f).", head,
             p.x, p.y, p.z, wp.name.c_str(), wp.x, wp.y, wp.z);
  }
  else
  {
    // route_pilot knows nothing of modes: it flies straight on to its next turn point.
    ROS_INFO("%s route_pilot flies its %s route on from the vehicle's position (%.2f, %.2f, %.2f); it was not told "
             "of the takeover.",
             head, state_ == FORWARD_AVOIDANCE ? "forward" : "return", p.x, p.y, p.z);
  }
}

// Tells whether setpoint_ marks a place the vehicle must return to. Avoidance is flown by
// route_pilot and landing by the autopilot, so neither has one. A new state counts as holding its
// place unless it is listed here.
bool MasterFSM::holdsPlace() const
{
  switch (state_)
  {
    case FORWARD_AVOIDANCE:
    case RETURN_AVOIDANCE:
    case LANDING:
      return false;
    case FLY_TO_WAYPOINT:
      return current_index_ >= static_cast<int>(waypoints_.size());
    default:
      return true;
  }
}

// The first message changes state_, so a repeated or late one finds no matching branch and cannot
// skip a waypoint.
void MasterFSM::avoidanceDoneCallback(const std_msgs::Empty::ConstPtr&)
{
  if (state_ == FORWARD_AVOIDANCE)
  {
    ++current_index_;
    // setpoint_ was not sent during avoidance and still belongs to the place where that began. It
    // has to be renewed from the current pose before run() streams it again, or the vehicle would
    // be pulled back.
    resumePositionControlFromCurrentPose();
    turn_target_yaw_ = normalizeAngle(currentYaw() + second_turn_angle_);
    setTargetYaw(turn_target_yaw_);
    yaw_timing_ = false;
    state_ = SECOND_TURN;
    resetArrivalStability();
    ROS_INFO("[FSM] Forward avoidance complete. Rotating counterclockwise %.1f degrees.", degrees(second_turn_angle_));
  }
  else if (state_ == RETURN_AVOIDANCE)
  {
    // Moves past the waypoint whose task started the return avoidance; left in place, it would be
    // flown to and trigger the same task again.
    ++current_index_;
    resumePositionControlFromCurrentPose();
    state_ = FLY_TO_WAYPOINT;
    resetArrivalStability();
    ROS_INFO("[FSM] Return avoidance complete.");
  }
}

void MasterFSM::downwardDoneCallback(const std_msgs::Empty::ConstPtr&)
{
  if (state_ != DOWNWARD_DETECTION)
    return;
  state_ = STABILIZE_BEFORE_DROP;
  phase_start_time_ = ros::Time::now();
  height_timing_ = false;
  // The drop height comes from the waypoint, not from the measured height. The descent and the
  // climb back are both derived from it, so measurement noise at this moment does not carry into
  // them.
  drop_altitude_ = waypoints_[current_index_].z;
  setpoint_.pose.position.z = drop_altitude_;
  ROS_INFO("[FSM] Ground target confirmed. Stabilizing before drop.");
}
