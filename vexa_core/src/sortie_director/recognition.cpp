// A/B layout recognition with the outside recognizer, and the choice of the strike waypoint.
#include "vexa_core/master_fsm.h"

namespace
{
std_msgs::String command(const char* word)
{
  std_msgs::String msg;
  msg.data = word;
  return msg;
}
}  // namespace

// Can be called repeatedly: a request already running is not published again, and the call then
// only moves to HOLD_FOR_LAYOUT if holding is set.
void MasterFSM::startTargetLayoutRecognition(bool holding)
{
  if (strike_index_ >= 0)
    return;
  if (recognition_active_)
  {
    if (holding)
      state_ = HOLD_FOR_LAYOUT;
    return;
  }
  target_cmd_pub_.publish(command("START_AB_LAYOUT"));
  recognition_active_ = true;
  recognition_retry_pending_ = false;
  if (holding)
    state_ = HOLD_FOR_LAYOUT;
  ROS_INFO("[FSM] A/B recognition started%s.",
           holding ? " while holding at the drop point" : " while flying toward the drop point");
}

void MasterFSM::targetResultCallback(const std_msgs::String::ConstPtr& msg)
{
  // One answer is taken per request: clearing the flag below makes a repeated message fall out
  // here.
  if (!recognition_active_)
    return;
  const std::string result = msg->data;
  recognition_active_ = false;
  target_cmd_pub_.publish(command("STOP"));

  std::string name;
  if (result == "A_LEFT")
    name = target_left_waypoint_;
  else if (result == "A_RIGHT")
    name = target_right_waypoint_;
  // Any other result leaves name empty, which gives -1 and so the retry path below; so does a
  // known result whose waypoint is not in the list.
  strike_index_ = findWaypointByName(name);

  if (strike_index_ >= 0)
  {
    recognition_retry_pending_ = false;
    ROS_INFO("[FSM] Recognition stored while flying: %s -> '%s'.", result.c_str(), name.c_str());
    if (holding_for_layout_)
    {
      holding_for_layout_ = false;
      // Here the mission goes on with the next list entry, whereas the branch below jumps straight
      // to the strike waypoint. In other states the index is only stored.
      ++current_index_;
      state_ = FLY_TO_WAYPOINT;
      resetArrivalStability();
      last_command_time_ = ros::Time::now();
      ROS_INFO("[FSM] A/B recognition completed at hover point. Continuing to the ground target.");
    }
    else if (state_ == HOLD_FOR_LAYOUT || state_ == LAYOUT_RETRY_WAIT)
    {
      current_index_ = strike_index_;
      state_ = FLY_TO_WAYPOINT;
      resetArrivalStability();
      last_command_time_ = ros::Time::now();
    }
    return;
  }

  // strike_index_ is -1 and recognition_active_ false here, so a later start request passes both
  // of its guards and publishes again.
  recognition_retry_time_ = ros::Time::now();
  recognition_retry_pending_ = true;
  if (state_ == HOLD_FOR_LAYOUT || state_ == HOLD_AT_RECOGNITION_POINT)
    state_ = LAYOUT_RETRY_WAIT;
  ROS_WARN("[FSM] A/B layout result '%s' is invalid or incomplete. Recognition will retry.", result.c_str());
}

int MasterFSM::findWaypointByName(const std::string& name) const
{
  if (name.empty())
    return -1;
  for (size_t i = 0; i < waypoints_.size(); ++i)
  {
    // Name and task both have to match; with duplicates the first wins.
    if (waypoints_[i].name == name && waypoints_[i].task == TASK_LASER_STRIKE)
      return static_cast<int>(i);
  }
  ROS_ERROR("[FSM] Laser strike waypoint '%s' was not found.", name.c_str());
  return -1;
}
