// route_pilot: holds position on the pillar-scan trigger, flies the route through the two free
// pillar positions named by the combination code with velocity setpoints, reports its arrival,
// and flies the recorded positions back on the return trigger.
#pragma once

#include "vexa_core/common/throttle.h"
#include "vexa_core/route_math.h"

#include <geometry_msgs/PoseStamped.h>
#include <geometry_msgs/TwistStamped.h>
#include <ros/ros.h>
#include <std_msgs/Empty.h>
#include <std_msgs/Int32.h>
#include <xmlrpcpp/XmlRpcValue.h>

#include <string>
#include <vector>

namespace vexa
{

class TrajectoryExecutor
{
public:
  // Throws vexa::ConfigError on a malformed 'pillars' entry.
  TrajectoryExecutor();
  ~TrajectoryExecutor();

  // The control loop, until ROS shuts down.
  void run();

  static double xmlNumber(const XmlRpc::XmlRpcValue& value);

private:
  friend class TrajectoryExecutorProbe;  // tests drive callbacks and read state

  // set-up (node.cpp)
  void loadParameters();
  void loadPillars();
  void poseCallback(const geometry_msgs::PoseStamped::ConstPtr& msg);
  void controlStep();

  // modes (modes.cpp)
  void triggerCallback(const std_msgs::Empty::ConstPtr& msg);
  void returnTriggerCallback(const std_msgs::Empty::ConstPtr& msg);
  void finishRoute();

  // combination code (combination.cpp)
  void comboCallback(const std_msgs::Int32::ConstPtr& msg);
  void setActivePillars(int code);
  void buildRoute(const std::vector<Point2D>& empty_points);
  bool routeHasClearance() const;
  static double pointToSegmentDistance(double px, double py, double ax, double ay, double bx, double by);

  // follower (follower.cpp)
  void followSelectedRoute();
  void publishVelocity(double vx, double vy, double vz);
  bool routeTargetStableFor(double hold, const ros::Time& now);
  void resetRouteTargetStability();
  static double distance3D(double ax, double ay, double az, double bx, double by, double bz);
  static double clamp(double value, double low, double high);
  static double approach(double current, double target, double step);

  // display (display.cpp)
  void publishRouteVisualization(bool return_route);
  void publishOctomapRouteVisualization(bool return_route, const ros::Time& stamp);

  ros::NodeHandle nh_;
  ros::NodeHandle pnh_;
  ros::Subscriber trigger_sub_;
  ros::Subscriber combo_sub_;
  ros::Subscriber pose_sub_;
  ros::Subscriber return_trigger_sub_;
  ros::Publisher velocity_pub_;
  ros::Publisher arrived_pub_;
  ros::Publisher route_pub_;
  ros::Publisher route_marker_pub_;
  ros::Publisher octomap_route_pub_;
  ros::Publisher octomap_route_marker_pub_;

  bool configuration_ready_ = false;
  bool active_ = false;
  bool has_pose_ = false;
  bool following_route_ = false;
  bool return_route_ = false;
  int combination_ = -1;
  geometry_msgs::PoseStamped current_pose_;
  geometry_msgs::TwistStamped last_command_;
  RoutePoint start_;
  double avoidance_altitude_ = 0.0;
  std::vector<Pillar> pillars_;
  std::vector<RoutePoint> route_;
  std::vector<Point2D> empty_points_;
  std::size_t route_index_ = 0;
  double control_rate_ = 0.0;
  double cruise_speed_ = 0.0;
  double corner_speed_ = 0.0;
  double corner_slowdown_distance_ = 0.0;
  double maximum_acceleration_ = 0.0;
  double maximum_vertical_speed_ = 0.0;
  double altitude_kp_ = 0.0;
  double altitude_arrival_tolerance_ = 0.0;
  double waypoint_switch_radius_ = 0.0;
  double goal_tolerance_ = 0.0;
  double final_approach_kp_ = 0.0;
  double final_minimum_speed_ = 0.0;
  double route_arrival_stable_time_ = 0.0;
  double route_goal_hold_time_ = 0.0;
  double start_tolerance_ = 0.0;
  double minimum_clearance_ = 0.0;
  bool validate_route_clearance_ = true;
  bool publish_octomap_route_ = true;
  std::string octomap_route_frame_;
  double octomap_route_x_ = 0.0;
  double octomap_route_y_ = 0.0;
  double octomap_route_z_ = 0.0;
  double octomap_route_yaw_ = 0.0;
  bool route_target_timer_active_ = false;
  ros::Time route_target_since_;

  // Beyond the route's own members: the pose checks.
  double pose_timeout_ = 0.5;       // s; a route is not flown on an older pose
  ros::Time last_pose_time_;        // ROS time at which the last good pose arrived
  LineThrottle bad_pose_line_;      // WARN for dropped non-finite poses
  LineThrottle stale_pose_line_;    // WARN while a route waits for poses
};

}  // namespace vexa
