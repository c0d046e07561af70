// Set-up: topics, service clients, parameters and the waypoint list.
#include "vexa_core/master_fsm.h"

#include "vexa_core/common/finite_params.h"
#include "vexa_core/common/xml_params.h"
#include "vexa_core/setpoint_math.h"

#include <mavros_msgs/CommandBool.h>
#include <mavros_msgs/SetMode.h>

#include <limits>

// Runs in three stages: parameters with their lower bounds and the finite check, then topics and
// service clients, then the waypoint list. Parameters are read from the node's private namespace,
// and one that is unset takes the default written beside it.
MasterFSM::MasterFSM() : nh_(), pnh_("~")
{
  pnh_.param("arrival_threshold", arrival_threshold_, 0.15);
  pnh_.param("arrival_z_tolerance", arrival_z_tolerance_, 0.25);
  pnh_.param("arrival_stable_time", arrival_stable_time_, 0.35);
  pnh_.param("control_rate", control_rate_, 20.0);
  pnh_.param("flight_speed", flight_speed_, 0.45);
  pnh_.param("vertical_speed", vertical_speed_, 0.25);
  pnh_.param("target_retry_delay", target_retry_delay_, 1.0);
  pnh_.param("laser_hold_time", laser_hold_time_, 1.0);
  pnh_.param("target_left_waypoint", target_left_waypoint_, std::string("Target_Left"));
  pnh_.param("target_right_waypoint", target_right_waypoint_, std::string("Target_Right"));
  pnh_.param("laser_command", laser_command_, std::string("servo_2"));
  pnh_.param("stabilize_before_drop_time", stabilize_before_drop_time_, 1.0);
  pnh_.param("drop_descent", drop_descent_, 0.1);
  pnh_.param("drop_linger_time", drop_linger_time_, 1.0);
  pnh_.param("drop_height_tolerance", drop_height_tolerance_, 0.04);
  pnh_.param("drop_height_stable_time", drop_height_stable_time_, 0.3);
  // Both turns are in radians, relative to the heading at the moment the turn begins, and positive
  // is counterclockwise: the defaults are 90 and 110 degrees.
  pnh_.param("first_turn_angle", first_turn_angle_, 1.5707963267948966);
  pnh_.param("second_turn_angle", second_turn_angle_, 1.9198621771937625);
  pnh_.param("turn_yaw_tolerance", turn_yaw_tolerance_, 0.08);
  pnh_.param("turn_yaw_stable_time", turn_yaw_stable_time_, 0.6);
  pnh_.param("pose_z_jump_warn_threshold", pose_z_jump_warn_threshold_, 0.2);

  // Lower bounds only. Waits may be zero but not negative, and speeds stay above zero so that a
  // flight can make progress. The rate floor of 5 matters for more than timing: run() streams
  // setpoints at this rate, and PX4 gives up OFFBOARD when they come slower than about 2 Hz.
  arrival_stable_time_ = vexa::atLeast(arrival_stable_time_, 0.0);
  control_rate_ = vexa::atLeast(control_rate_, 5.0);
  flight_speed_ = vexa::atLeast(flight_speed_, 0.05);
  vertical_speed_ = vexa::atLeast(vertical_speed_, 0.05);
  target_retry_delay_ = vexa::atLeast(target_retry_delay_, 0.0);
  laser_hold_time_ = vexa::atLeast(laser_hold_time_, 0.0);
  // Checked before anything is advertised: a program that will not start must not have been seen
  // by the other nodes.
  vexa::requireFiniteParameters(
      "[FSM]", { { "arrival_threshold", arrival_threshold_ },
                 { "arrival_z_tolerance", arrival_z_tolerance_ },
                 { "arrival_stable_time", arrival_stable_time_ },
                 { "control_rate", control_rate_ },
                 { "flight_speed", flight_speed_ },
                 { "vertical_speed", vertical_speed_ },
                 { "target_retry_delay", target_retry_delay_ },
                 { "laser_hold_time", laser_hold_time_ },
                 { "stabilize_before_drop_time", stabilize_before_drop_time_ },
                 { "drop_descent", drop_descent_ },
                 { "drop_linger_time", drop_linger_time_ },
                 { "drop_height_tolerance", drop_height_tolerance_ },
                 { "drop_height_stable_time", drop_height_stable_time_ },
                 { "first_turn_angle", first_turn_angle_ },
                 { "second_turn_angle", second_turn_angle_ },
                 { "turn_yaw_tolerance", turn_yaw_tolerance_ },
                 { "turn_yaw_stable_time", turn_yaw_stable_time_ },
                 { "pose_z_jump_warn_threshold", pose_z_jump_warn_threshold_ } });

  state_sub_ = nh_.subscribe("/mavros/state", 10, &MasterFSM::stateCallback, this);
  pose_sub_ = nh_.subscribe("/mavros/local_position/pose", 10, &MasterFSM::poseCallback, this);
  // The answers of the helper programs. The avoidance and downward callbacks look at state_ first
  // and ignore a message that arrives outside the state waiting for it.
  avoidance_done_sub_ = nh_.subscribe("/vexa/arrived_at_drop_zone", 1, &MasterFSM::avoidanceDoneCallback, this);
  downward_done_sub_ = nh_.subscribe("/vexa/downward_detection_done", 1, &MasterFSM::downwardDoneCallback, this);
  target_result_sub_ = nh_.subscribe("/vexa/target_recognition_result", 1, &MasterFSM::targetResultCallback, this);

  setpoint_pub_ = nh_.advertise<geometry_msgs::PoseStamped>("/mavros/setpoint_position/local", 10);
  // The triggers are not latched, unlike the route topics of route_pilot: a helper that subscribes
  // late must not act on an old trigger.
  trigger_detection_pub_ = nh_.advertise<std_msgs::Empty>("/vexa/trigger_detection", 1);
  trigger_return_pub_ = nh_.advertise<std_msgs::Empty>("/vexa/trigger_return_avoidance", 1);
  trigger_downward_pub_ = nh_.advertise<std_msgs::Empty>("/vexa/trigger_downward_detection", 1);
  payload_pub_ = nh_.advertise<std_msgs::String>("/payload_drop_cmd", 1);
  drop_complete_pub_ = nh_.advertise<std_msgs::Empty>("/vexa/drop_complete", 1);
  target_cmd_pub_ = nh_.advertise<std_msgs::String>("/vexa/target_recognition_cmd", 1);

  // Creating a client does not wait for its service. run() first waits for the MAVROS connection
  // and repeats requests that were not accepted.
  arming_client_ = nh_.serviceClient<mavros_msgs::CommandBool>("/mavros/cmd/arming");
  set_mode_client_ = nh_.serviceClient<mavros_msgs::SetMode>("/mavros/set_mode");

  // Comes after the subscriptions, yet no callback can see a half-filled list, because callbacks
  // are delivered by spinOnce() in run().
  loadWaypoints();
}

MasterFSM::~MasterFSM() = default;

// A missing list and a malformed one end differently. Without a list this returns normally, and
// run() leaves after its start-up waits because waypoints_ is empty. A malformed entry throws, and
// main returns 1.
void MasterFSM::loadWaypoints()
{
  XmlRpc::XmlRpcValue list;
  if (!pnh_.getParam("waypoints", list) || list.getType() != XmlRpc::XmlRpcValue::TypeArray)
  {
    ROS_ERROR("[FSM] Missing or invalid waypoint list.");
    return;
  }

  static const std::string kList = "waypoints";
  try
  {
    for (int i = 0; i < list.size(); ++i)
    {
      XmlRpc::XmlRpcValue& entry = list[i];
      // Comes first, because the reads below look up keys and need a struct entry.
      vexa::requireStruct(entry, kList, i);
      Waypoint wp;
      wp.name.clear();
      vexa::optionalString(entry, kList, i, "name", wp.name);
      wp.x = vexa::requireNumber(entry, kList, i, "x");
      wp.y = vexa::requireNumber(entry, kList, i, "y");
      wp.z = vexa::requireNumber(entry, kList, i, "z");
      // Optional keys get their default before they are read, so an entry without the key keeps
      // it. TASK_NONE makes the waypoint one that is simply passed.
      wp.task = TASK_NONE;
      vexa::optionalInt(entry, kList, i, "task", wp.task);
      // NaN means that no heading was configured; zero could not serve, being a valid heading.
      // Test it with std::isnan, since NaN compares unequal even to itself.
      wp.yaw = std::numeric_limits<double>::quiet_NaN();
      vexa::optionalNumber(entry, kList, i, "yaw", wp.yaw);
      // List order is flight order: current_index_ counts through it, and the laser and drop steps
      // also jump forward in it.
      waypoints_.push_back(wp);
    }
  }
  catch (const vexa::ConfigError& e)
  {
    // Logged here: once the node object is gone, ROS (and its logging) has shut down.
    ROS_ERROR("[FSM] Invalid waypoint list: %s", e.what());
    throw;
  }

  ROS_INFO("[FSM] Loaded %lu waypoints.", static_cast<unsigned long>(waypoints_.size()));
}

double MasterFSM::xmlNumber(const XmlRpc::XmlRpcValue& value)
{
  // Calls the namespace function. Without the qualifier the name would resolve to this member and
  // recurse endlessly.
  return vexa::xmlNumber(value);
}
