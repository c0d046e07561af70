// Set-up, parameters, the pillar list, the local pose and the control loop.
#include "vexa_core/common/finite_params.h"
#include "vexa_core/common/pose_check.h"
#include "vexa_core/common/xml_params.h"
#include "vexa_core/trajectory_executor.h"

#include <nav_msgs/Path.h>
#include <visualization_msgs/Marker.h>

namespace vexa
{

// Set-up order matters: parameters and pillars are read before a topic is opened, so a ConfigError
// thrown by either ends construction before other nodes see this one. Callbacks are delivered from
// spinOnce() in run(), so none of them meets half-loaded members.
TrajectoryExecutor::TrajectoryExecutor() : nh_(), pnh_("~")
{
  loadParameters();
  loadPillars();

  // Queue length 1 keeps only the newest undelivered message, so a burst of triggers does not pile
  // up behind a slow cycle.
  trigger_sub_ = nh_.subscribe("/vexa/trigger_detection", 1, &TrajectoryExecutor::triggerCallback, this);
  combo_sub_ = nh_.subscribe("/vexa/detection_result", 1, &TrajectoryExecutor::comboCallback, this);
  pose_sub_ = nh_.subscribe("/mavros/local_position/pose", 10, &TrajectoryExecutor::poseCallback, this);
  return_trigger_sub_ =
      nh_.subscribe("/vexa/trigger_return_avoidance", 1, &TrajectoryExecutor::returnTriggerCallback, this);

  velocity_pub_ = nh_.advertise<geometry_msgs::TwistStamped>("/mavros/setpoint_velocity/cmd_vel", 10);
  arrived_pub_ = nh_.advertise<std_msgs::Empty>("/vexa/arrived_at_drop_zone", 1);
  // The route topics are latched (last argument true): a viewer that subscribes after the route
  // went out still receives the latest one.
  route_pub_ = nh_.advertise<nav_msgs::Path>("/vexa/avoidance_route", 1, true);
  route_marker_pub_ = nh_.advertise<visualization_msgs::Marker>("/vexa/avoidance_route_marker", 1, true);
  octomap_route_pub_ = nh_.advertise<nav_msgs::Path>("/vexa/avoidance_route_octomap", 1, true);
  octomap_route_marker_pub_ =
      nh_.advertise<visualization_msgs::Marker>("/vexa/avoidance_route_octomap_marker", 1, true);

  // This only warns. The node still starts, and the flag stays in configuration_ready_.
  if (!configuration_ready_)
    ROS_WARN("[EXECUTOR] configuration_ready=false. Fill routes.launch and set it to true before flight.");
  ROS_INFO("[EXECUTOR] Fixed-route velocity executor ready. Cruise speed: %.2f m/s.", cruise_speed_);
}

TrajectoryExecutor::~TrajectoryExecutor() = default;

void TrajectoryExecutor::loadParameters()
{
  // Values are gathered in a plain struct first, so that the corrections can compare them with
  // each other before a member is set. Each field is passed as its own default, which means an
  // unset parameter keeps the value RouteParams already holds.
  route::RouteParams p;
  pnh_.param("configuration_ready", p.configuration_ready, p.configuration_ready);
  pnh_.param("start_x", p.start_x, p.start_x);
  pnh_.param("start_y", p.start_y, p.start_y);
  // Must be read before avoidance_altitude, which takes it as default: with start_z at 1.2 and
  // avoidance_altitude unset, the route height becomes 1.2.
  pnh_.param("start_z", p.start_z, p.start_z);
  // Unset, the route flies at the start height.
  pnh_.param("avoidance_altitude", p.avoidance_altitude, p.start_z);
  pnh_.param("control_rate", p.control_rate, p.control_rate);
  pnh_.param("cruise_speed", p.cruise_speed, p.cruise_speed);
  pnh_.param("corner_speed", p.corner_speed, p.corner_speed);
  pnh_.param("corner_slowdown_distance", p.corner_slowdown_distance, p.corner_slowdown_distance);
  pnh_.param("maximum_acceleration", p.maximum_acceleration, p.maximum_acceleration);
  pnh_.param("maximum_vertical_speed", p.maximum_vertical_speed, p.maximum_vertical_speed);
  pnh_.param("altitude_kp", p.altitude_kp, p.altitude_kp);
  pnh_.param("altitude_arrival_tolerance", p.altitude_arrival_tolerance, p.altitude_arrival_tolerance);
  pnh_.param("waypoint_switch_radius", p.waypoint_switch_radius, p.waypoint_switch_radius);
  pnh_.param("goal_tolerance", p.goal_tolerance, p.goal_tolerance);
  pnh_.param("final_approach_kp", p.final_approach_kp, p.final_approach_kp);
  pnh_.param("final_minimum_speed", p.final_minimum_speed, p.final_minimum_speed);
  pnh_.param("route_arrival_stable_time", p.route_arrival_stable_time, p.route_arrival_stable_time);
  pnh_.param("route_goal_hold_time", p.route_goal_hold_time, p.route_goal_hold_time);
  pnh_.param("start_tolerance", p.start_tolerance, p.start_tolerance);
  pnh_.param("minimum_clearance", p.minimum_clearance, p.minimum_clearance);
  pnh_.param("validate_route_clearance", p.validate_route_clearance, p.validate_route_clearance);
  pnh_.param("publish_octomap_route", p.publish_octomap_route, p.publish_octomap_route);
  // This string is stored directly in its member, because RouteParams and the numeric check below
  // deal with it nowhere.
  pnh_.param("octomap_route_frame", octomap_route_frame_, std::string("camera_init"));
  pnh_.param("octomap_route_x", p.octomap_route_x, p.octomap_route_x);
  pnh_.param("octomap_route_y", p.octomap_route_y, p.octomap_route_y);
  pnh_.param("octomap_route_z", p.octomap_route_z, p.octomap_route_z);
  pnh_.param("octomap_route_yaw", p.octomap_route_yaw, p.octomap_route_yaw);
  pnh_.param("pose_timeout", p.pose_timeout, p.pose_timeout);

  // Must come before the copy into the members, so that the control code works with the bounded
  // values, for example a control rate of at least 10.
  route::applyCorrections(p);
  // Before the pillar list and the topics: the program does not start at all.
  requireFiniteParameters("[EXECUTOR]", { { "start_x", p.start_x },
                                          { "start_y", p.start_y },
                                          { "start_z", p.start_z },
                                          { "avoidance_altitude", p.avoidance_altitude },
                                          { "control_rate", p.control_rate },
                                          { "cruise_speed", p.cruise_speed },
                                          { "corner_speed", p.corner_speed },
                                          { "corner_slowdown_distance", p.corner_slowdown_distance },
                                          { "maximum_acceleration", p.maximum_acceleration },
                                          { "maximum_vertical_speed", p.maximum_vertical_speed },
                                          { "altitude_kp", p.altitude_kp },
                                          { "altitude_arrival_tolerance", p.altitude_arrival_tolerance },
                                          { "waypoint_switch_radius", p.waypoint_switch_radius },
                                          { "goal_tolerance", p.goal_tolerance },
                                          { "final_approach_kp", p.final_approach_kp },
                                          { "final_minimum_speed", p.final_minimum_speed },
                                          { "route_arrival_stable_time", p.route_arrival_stable_time },
                                          { "route_goal_hold_time", p.route_goal_hold_time },
                                          { "start_tolerance", p.start_tolerance },
                                          { "minimum_clearance", p.minimum_clearance },
                                          { "octomap_route_x", p.octomap_route_x },
                                          { "octomap_route_y", p.octomap_route_y },
                                          { "octomap_route_z", p.octomap_route_z },
                                          { "octomap_route_yaw", p.octomap_route_yaw },
                                          { "pose_timeout", p.pose_timeout } });

  // Reached only if the check above did not throw. From here on the members hold the corrected
  // values, not necessarily the ones on the parameter server; a cruise_speed of 0.01, for
  // instance, is stored as 0.05.
  configuration_ready_ = p.configuration_ready;
  start_ = RoutePoint{p.start_x, p.start_y, p.start_z};
  avoidance_altitude_ = p.avoidance_altitude;
  control_rate_ = p.control_rate;
  cruise_speed_ = p.cruise_speed;
  corner_speed_ = p.corner_speed;
  corner_slowdown_distance_ = p.corner_slowdown_distance;
  maximum_acceleration_ = p.maximum_acceleration;
  maximum_vertical_speed_ = p.maximum_vertical_speed;
  altitude_kp_ = p.altitude_kp;
  altitude_arrival_tolerance_ = p.altitude_arrival_tolerance;
  waypoint_switch_radius_ = p.waypoint_switch_radius;
  goal_tolerance_ = p.goal_tolerance;
  final_approach_kp_ = p.final_approach_kp;
  final_minimum_speed_ = p.final_minimum_speed;
  route_arrival_stable_time_ = p.route_arrival_stable_time;
  route_goal_hold_time_ = p.route_goal_hold_time;
  start_tolerance_ = p.start_tolerance;
  minimum_clearance_ = p.minimum_clearance;
  validate_route_clearance_ = p.validate_route_clearance;
  publish_octomap_route_ = p.publish_octomap_route;
  octomap_route_x_ = p.octomap_route_x;
  octomap_route_y_ = p.octomap_route_y;
  octomap_route_z_ = p.octomap_route_z;
  octomap_route_yaw_ = p.octomap_route_yaw;
  pose_timeout_ = p.pose_timeout;
}

// Two kinds of bad input are treated differently. A missing or non-array list is logged and leaves
// pillars_ empty while start-up goes on; a malformed entry throws and stops the program. Entries
// are appended without clearing, so a second call would duplicate the pillars.
void TrajectoryExecutor::loadPillars()
{
  XmlRpc::XmlRpcValue list;
  if (!pnh_.getParam("pillars", list) || list.getType() != XmlRpc::XmlRpcValue::TypeArray)
  {
    ROS_ERROR("[EXECUTOR] Parameter '~pillars' is missing or invalid.");
    return;
  }
  try
  {
    for (int i = 0; i < list.size(); ++i)
    {
      XmlRpc::XmlRpcValue& entry = list[i];
      // Checked first, because the reads below look up members by key and need a struct entry.
      requireStruct(entry, "pillars", i);
      Pillar pillar;
      optionalInt(entry, "pillars", i, "id", pillar.id);  // without an id: 0, never occupied
      pillar.x = requireNumber(entry, "pillars", i, "x");
      pillar.y = requireNumber(entry, "pillars", i, "y");
      // Pillars start as unoccupied; markOccupied() rewrites this flag once a combination code is
      // known. The order of the list is kept, and emptyPositions() later passes the same order on
      // to the route.
      pillar.active = false;
      pillars_.push_back(pillar);
    }
  }
  catch (const ConfigError& e)
  {
    // Logged here, while the node handles keep rosconsole up; main ends the program.
    ROS_ERROR("[EXECUTOR] Invalid pillar list: %s", e.what());
    // Entries before the bad one are already in pillars_. Throwing on makes the constructor fail,
    // so that partial list is discarded with the object and never flown.
    throw;
  }
}

double TrajectoryExecutor::xmlNumber(const XmlRpc::XmlRpcValue& value)
{
  // The qualification is needed: a plain xmlNumber(value) would find this member function first
  // and call itself without end.
  return vexa::xmlNumber(value);
}

void TrajectoryExecutor::poseCallback(const geometry_msgs::PoseStamped::ConstPtr& msg)
{
  // A non-finite pose, or one without an orientation, is never taken: the last good one stays (before the
  // first good one, there is still no pose, and triggers are refused).
  const std::string bad = poseProblem(msg->pose);
  if (!bad.empty())
  {
    if (bad_pose_line_.due(1.0))
      ROS_WARN("[EXECUTOR] Local pose dropped: %s.", bad.c_str());
    // Leaving here also keeps last_pose_time_ unchanged, so a stream of rejected poses lets the
    // last good one grow old just as silence would.
    return;
  }
  current_pose_ = *msg;
  has_pose_ = true;
  // Uses the time of receipt instead of the stamp in the message, so the pose age does not depend
  // on the sender's clock.
  last_pose_time_ = ros::Time::now();
}

// One control cycle with three outcomes. Inactive, it commands nothing and leaves the vehicle to
// others; active on a route, it hands over to followSelectedRoute(); active without a route, it
// commands zero velocity so that the vehicle waits in place. MasterFSM sends no position setpoints
// during its avoidance states, so the commands from here must not pause then.
void TrajectoryExecutor::controlStep()
{
  if (!active_)
    return;
  if (following_route_)
    followSelectedRoute();
  else
    publishVelocity(0.0, 0.0, 0.0);
}

void TrajectoryExecutor::run()
{
  // applyCorrections() has raised the rate to at least 10, so the period is at most 0.1 s and the
  // division by the rate is defined.
  ros::Rate rate(control_rate_);
  while (ros::ok())
  {
    // Callbacks run here, in the same thread and before the control step. The step therefore sees
    // the newest pose and trigger, and the shared members need no lock as long as no other thread
    // spins.
    ros::spinOnce();
    controlStep();
    rate.sleep();
  }
}

}  // namespace vexa
