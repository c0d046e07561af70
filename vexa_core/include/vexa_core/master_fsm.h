// sortie_director: the mission program. Flies the waypoint list through MAVROS with a
// speed-limited position setpoint and drives the pillar scan, the avoidance flights, the drop,
// the A/B layout strike and the landing.
#pragma once

#include "vexa_core/common/throttle.h"

#include <geometry_msgs/Pose.h>
#include <geometry_msgs/PoseStamped.h>
#include <mavros_msgs/State.h>
#include <ros/ros.h>
#include <std_msgs/Empty.h>
#include <std_msgs/String.h>
#include <xmlrpcpp/XmlRpcValue.h>

#include <string>
#include <vector>

enum MissionState
{
  FLY_TO_WAYPOINT = 0,
  FIRST_TURN = 1,
  FORWARD_AVOIDANCE = 2,
  SECOND_TURN = 3,
  DOWNWARD_DETECTION = 4,
  STABILIZE_BEFORE_DROP = 5,
  DROP_DESCEND = 6,
  DROP_LINGER = 7,
  DROP_RESTORE_ALTITUDE = 8,
  HOLD_AT_RECOGNITION_POINT = 9,
  HOLD_FOR_LAYOUT = 10,
  LAYOUT_RETRY_WAIT = 11,
  LASER_STRIKE_HOLD = 12,
  RETURN_AVOIDANCE = 13,
  LANDING = 14
};

// Code 6 and every code outside 0..7 have no action: such a waypoint is never left.
enum WaypointTask
{
  TASK_NONE = 0,
  TASK_PILLAR_SCAN = 1,
  TASK_LAYOUT_RECOGNITION = 2,
  TASK_GROUND_TARGET = 3,
  TASK_LASER_STRIKE = 4,
  TASK_HOME_LAND = 5,
  TASK_RETURN_AVOIDANCE = 7
};

struct Waypoint
{
  std::string name;
  double x;
  double y;
  double z;
  double yaw;  // rad; not-a-number: keep the vehicle's present attitude
  int task;    // WaypointTask
};

class MasterFSMTestAccess;

class MasterFSM
{
public:
  // Throws vexa::ConfigError on a malformed waypoint entry.
  MasterFSM();
  ~MasterFSM();

  void run();

private:
  friend class MasterFSMTestAccess;

  // Set-up and waypoint list
  void loadWaypoints();
  static double xmlNumber(const XmlRpc::XmlRpcValue& value);

  // MAVROS callbacks
  void stateCallback(const mavros_msgs::State::ConstPtr& msg);
  void poseCallback(const geometry_msgs::PoseStamped::ConstPtr& msg);

  // A pilot's takeover and hand-back, from the reported mode and arming state; once per cycle.
  void checkPilotControl(const ros::Time& now);
  void resumeAfterHandBack(const ros::Time& now);
  // Whether the state's work belongs to the place its setpoint holds (all but a flight on to a
  // waypoint, an avoidance flight and the landing).
  bool holdsPlace() const;
  // After a hand-back in such a state: the way back to that place, once per cycle.
  void returnToPlace(const ros::Time& now);
  // The pose that goes out this cycle.
  const geometry_msgs::Pose& commandedPose() const;

  // Setpoint motion and dwell timers
  void commandWaypoint(const Waypoint& wp, const ros::Time& now);
  void stepCarrot(geometry_msgs::Point& p, double x, double y, double z, const ros::Time& now);
  bool arrived(double x, double y, double z, double tolerance) const;
  bool arrivalStableAt(double x, double y, double z, double tolerance, const ros::Time& now);
  void resetArrivalStability();
  bool heightStableAt(double z, const ros::Time& now);
  bool yawStableAt(double yaw, const ros::Time& now);
  double currentYaw() const;
  static double normalizeAngle(double angle);
  void setTargetYaw(double yaw);
  void resumePositionControlFromCurrentPose();

  // Mission states
  void updateMission(const ros::Time& now);
  void requestLanding(const ros::Time& now);
  void avoidanceDoneCallback(const std_msgs::Empty::ConstPtr& msg);
  void downwardDoneCallback(const std_msgs::Empty::ConstPtr& msg);

  // A/B layout recognition
  void targetResultCallback(const std_msgs::String::ConstPtr& msg);
  int findWaypointByName(const std::string& name) const;
  void startTargetLayoutRecognition(bool holding);

  ros::NodeHandle nh_;
  ros::NodeHandle pnh_;

  ros::Subscriber state_sub_;
  ros::Subscriber pose_sub_;
  ros::Subscriber avoidance_done_sub_;
  ros::Subscriber downward_done_sub_;
  ros::Subscriber target_result_sub_;

  ros::Publisher setpoint_pub_;
  ros::Publisher trigger_detection_pub_;
  ros::Publisher trigger_return_pub_;
  ros::Publisher trigger_downward_pub_;
  ros::Publisher payload_pub_;
  ros::Publisher drop_complete_pub_;
  ros::Publisher target_cmd_pub_;

  ros::ServiceClient arming_client_;
  ros::ServiceClient set_mode_client_;

  mavros_msgs::State current_state_;
  geometry_msgs::Pose current_pose_;
  geometry_msgs::PoseStamped setpoint_;

  std::vector<Waypoint> waypoints_;
  int current_index_ = 0;
  int state_ = FLY_TO_WAYPOINT;
  bool pose_received_ = false;

  double arrival_threshold_ = 0.15;
  double arrival_z_tolerance_ = 0.25;
  double arrival_stable_time_ = 0.35;
  double control_rate_ = 20.0;
  double flight_speed_ = 0.45;
  double vertical_speed_ = 0.25;
  double target_retry_delay_ = 1.0;
  double laser_hold_time_ = 1.0;
  std::string target_left_waypoint_ = "Target_Left";
  std::string target_right_waypoint_ = "Target_Right";
  std::string laser_command_ = "servo_2";
  double stabilize_before_drop_time_ = 1.0;
  double drop_descent_ = 0.1;
  double drop_linger_time_ = 1.0;
  double drop_height_tolerance_ = 0.04;
  double drop_height_stable_time_ = 0.3;
  double first_turn_angle_ = 1.5707963267948966;
  double second_turn_angle_ = 1.9198621771937625;
  double turn_yaw_tolerance_ = 0.08;
  double turn_yaw_stable_time_ = 0.6;

  ros::Time phase_start_time_;
  ros::Time arrival_stable_since_;
  ros::Time last_command_time_;
  ros::Time height_stable_since_;
  ros::Time yaw_stable_since_;

  double drop_altitude_ = 0.0;
  double turn_target_yaw_ = 0.0;
  int strike_index_ = -1;
  bool recognition_active_ = false;
  bool recognition_retry_pending_ = false;
  bool holding_for_layout_ = false;
  ros::Time recognition_retry_time_;
  bool payload_sent_ = false;

  bool arrival_timing_ = false;
  bool height_timing_ = false;
  bool yaw_timing_ = false;

  bool last_z_valid_ = false;
  double last_z_ = 0.0;
  double pose_z_jump_warn_threshold_ = 0.2;

  // Guards on what comes in and on a pilot's takeover, and the landing retry.
  vexa::LineThrottle bad_pose_line_;   // WARN for dropped non-finite poses
  bool vehicle_engaged_ = false;       // seen in OFFBOARD and armed, and not taken over since
  bool pilot_took_over_ = false;       // no more OFFBOARD or arming requests in this run
  bool landing_retry_pending_ = false; // the AUTO.LAND request at home was refused or failed
  ros::Time landing_request_time_;     // when it was last asked
  bool returning_to_place_ = false;    // handed back away from the state's place: flying back there
  geometry_msgs::Pose hand_back_carrot_;  // the way back's setpoint, with the held heading
  // Taken over and not yet handed back (OFFBOARD and armed again).
  bool pilotHasControl() const { return pilot_took_over_ && !vehicle_engaged_; }
};
