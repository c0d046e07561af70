// sim_vehicle: the vehicle, its autopilot and MAVROS in one node, and the simulated clock.
//
// Plays "/mavros/state", "/mavros/local_position/pose", "/mavros/set_mode" and
// "/mavros/cmd/arming", and follows "/mavros/setpoint_position/local" and
// "/mavros/setpoint_velocity/cmd_vel". It owns /clock: time advances in fixed steps, paced against
// wall time by `speed` (0: as fast as the nodes keep up), and holds at every step where a paced
// loop (the two setpoint streams, the LiDAR) is due until that loop's message for the cycle has
// come (see lockstep_gate.h).
#include "vexa_sim/autopilot.h"
#include "vexa_sim/lockstep_gate.h"

#include <geometry_msgs/PoseStamped.h>
#include <geometry_msgs/TwistStamped.h>
#include <mavros_msgs/CommandBool.h>
#include <mavros_msgs/SetMode.h>
#include <mavros_msgs/State.h>
#include <ros/ros.h>
#include <rosgraph_msgs/Clock.h>
#include <sensor_msgs/PointCloud2.h>
#include <xmlrpcpp/XmlRpcValue.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace vexa_sim
{

class SimVehicle
{
public:
  SimVehicle();
  void run();

private:
  using Clock = std::chrono::steady_clock;

  void positionCallback(const geometry_msgs::PoseStamped::ConstPtr& msg);
  void velocityCallback(const geometry_msgs::TwistStamped::ConstPtr& msg);
  void cloudCallback(const sensor_msgs::PointCloud2::ConstPtr& msg);
  bool setModeService(mavros_msgs::SetMode::Request& req, mavros_msgs::SetMode::Response& res);
  bool armingService(mavros_msgs::CommandBool::Request& req, mavros_msgs::CommandBool::Response& res);
  void paced(int stream, const ros::Time& stamp);

  void waitForNodes();
  void holdForDueLoops();
  void publishClock();
  void publishPose();
  void publishState();

  ros::NodeHandle nh_, pnh_;
  ros::Publisher clock_pub_, pose_pub_, state_pub_;
  ros::Subscriber position_sub_, velocity_sub_, cloud_sub_;
  ros::ServiceServer set_mode_srv_, arming_srv_;

  std::mutex mutex_;
  std::condition_variable message_cv_;
  Autopilot autopilot_;
  LockstepGate gate_{1.0};
  int position_stream_ = -1, velocity_stream_ = -1, cloud_stream_ = -1;

  int64_t now_ns_ = 0;  // the simulated time last published on /clock
  int64_t step_ns_ = 0;
  double speed_ = 5.0;
  double stream_timeout_ = 0.25;  // wall s to wait for a due loop's message before it counts as quiet
  double quiet_hold_ = 0.003;     // wall s to hold at each cycle of a quiet loop
  double connect_delay_ = 1.0;
  double pose_period_ = 1.0 / 60.0, state_period_ = 1.0;
  std::string frame_id_;
  std::vector<std::string> wait_for_nodes_;
  double wait_for_nodes_timeout_ = 30.0;

  bool connected_ = false;
  int64_t start_ns_ = 0, next_pose_ns_ = 0, next_state_ns_ = 0;
  mavros_msgs::State last_state_;
  bool state_published_ = false;
};

namespace
{
double param(ros::NodeHandle& nh, const std::string& name, double def)
{
  double v = def;
  nh.param(name, v, def);
  return v;
}

VehicleLimits loadLimits(ros::NodeHandle& pnh)
{
  VehicleLimits l;
  l.max_horizontal_speed = param(pnh, "max_horizontal_speed", l.max_horizontal_speed);
  l.max_climb_speed = param(pnh, "max_climb_speed", l.max_climb_speed);
  l.max_descent_speed = param(pnh, "max_descent_speed", l.max_descent_speed);
  l.max_acceleration = param(pnh, "max_acceleration", l.max_acceleration);
  l.position_gain = param(pnh, "position_gain", l.position_gain);
  l.velocity_time_constant = param(pnh, "velocity_time_constant", l.velocity_time_constant);
  l.max_yaw_rate = param(pnh, "max_yaw_rate", l.max_yaw_rate);
  l.yaw_gain = param(pnh, "yaw_gain", l.yaw_gain);
  return l;
}

AutopilotConfig loadAutopilot(ros::NodeHandle& pnh)
{
  AutopilotConfig c;
  c.setpoint_timeout = param(pnh, "setpoint_timeout", c.setpoint_timeout);
  pnh.param<std::string>("failsafe_mode", c.failsafe_mode, c.failsafe_mode);
  pnh.param<std::string>("initial_mode", c.initial_mode, c.initial_mode);
  c.land_speed = param(pnh, "land_speed", c.land_speed);
  c.disarm_delay = param(pnh, "disarm_delay", c.disarm_delay);
  return c;
}

Vec3 loadStart(ros::NodeHandle& pnh)
{
  Vec3 p;
  p.x = param(pnh, "start_x", 0.0);
  p.y = param(pnh, "start_y", 0.0);
  p.z = param(pnh, "start_z", 0.0);
  return p;
}

int64_t toNs(double s) { return static_cast<int64_t>(std::llround(s * 1e9)); }
ros::Time fromNs(int64_t ns) { ros::Time t; t.fromNSec(static_cast<uint64_t>(ns)); return t; }
}  // namespace

SimVehicle::SimVehicle()
  : pnh_("~"),
    autopilot_(loadAutopilot(pnh_), loadLimits(pnh_), loadStart(pnh_), param(pnh_, "start_yaw", 0.0))
{
  step_ns_ = std::max<int64_t>(toNs(param(pnh_, "step", 1.0 / 240.0)), 100000);
  speed_ = std::max(0.0, param(pnh_, "speed", 5.0));
  stream_timeout_ = std::max(0.01, param(pnh_, "stream_timeout", 0.25));
  quiet_hold_ = std::max(0.0, param(pnh_, "quiet_hold", 0.003));
  gate_ = LockstepGate(param(pnh_, "quiet_window", 1.0));
  connect_delay_ = param(pnh_, "connect_delay", 1.0);
  pose_period_ = 1.0 / std::max(1.0, param(pnh_, "pose_rate", 60.0));
  state_period_ = 1.0 / std::max(0.1, param(pnh_, "state_rate", 1.0));
  pnh_.param<std::string>("frame_id", frame_id_, "map");
  start_ns_ = toNs(std::max(0.001, param(pnh_, "start_time", 1.0)));
  pnh_.param("wait_for_nodes", wait_for_nodes_, std::vector<std::string>());
  wait_for_nodes_timeout_ = param(pnh_, "wait_for_nodes_timeout", 30.0);

  // Loops the clock keeps pace with, by the period of each (0 leaves a stream unpaced).
  const double position_period = param(pnh_, "position_setpoint_period", 1.0 / 20.0);
  const double velocity_period = param(pnh_, "velocity_setpoint_period", 1.0 / 30.0);
  const double cloud_period = param(pnh_, "cloud_period", 1.0 / 10.0);
  if (position_period > 0)
    position_stream_ = gate_.addStream("/mavros/setpoint_position/local", position_period);
  if (velocity_period > 0)
    velocity_stream_ = gate_.addStream("/mavros/setpoint_velocity/cmd_vel", velocity_period);
  if (cloud_period > 0)
  {
    cloud_stream_ = gate_.addStream("/cloud_registered", cloud_period);
    cloud_sub_ = nh_.subscribe("/cloud_registered", 2, &SimVehicle::cloudCallback, this);
  }

  clock_pub_ = nh_.advertise<rosgraph_msgs::Clock>("/clock", 10);
  pose_pub_ = nh_.advertise<geometry_msgs::PoseStamped>("/mavros/local_position/pose", 10);
  state_pub_ = nh_.advertise<mavros_msgs::State>("/mavros/state", 10);
  position_sub_ = nh_.subscribe("/mavros/setpoint_position/local", 10, &SimVehicle::positionCallback, this,
                                ros::TransportHints().tcpNoDelay());
  velocity_sub_ = nh_.subscribe("/mavros/setpoint_velocity/cmd_vel", 10, &SimVehicle::velocityCallback, this,
                                ros::TransportHints().tcpNoDelay());
  set_mode_srv_ = nh_.advertiseService("/mavros/set_mode", &SimVehicle::setModeService, this);
  arming_srv_ = nh_.advertiseService("/mavros/cmd/arming", &SimVehicle::armingService, this);

  char speed[40] = "as fast as possible";
  if (speed_ > 0)
    std::snprintf(speed, sizeof(speed), "%gx", speed_);
  ROS_INFO("[VEHICLE] Simulated vehicle at (%.2f, %.2f, %.2f), mode %s; clock step %.2f ms, speed %s.",
           autopilot_.vehicle().position().x, autopilot_.vehicle().position().y,
           autopilot_.vehicle().position().z, autopilot_.mode().c_str(), step_ns_ / 1e6, speed);
}

void SimVehicle::paced(int stream, const ros::Time& stamp)
{
  if (stream < 0)
    return;
  // A message without a stamp counts for the cycle at the current time.
  gate_.onMessage(stream, stamp.isZero() ? now_ns_ : static_cast<int64_t>(stamp.toNSec()));
  message_cv_.notify_all();
}

void SimVehicle::positionCallback(const geometry_msgs::PoseStamped::ConstPtr& msg)
{
  std::lock_guard<std::mutex> lock(mutex_);
  const auto& q = msg->pose.orientation;
  double yaw = 0.0;
  const bool has_yaw = yawFromQuaternion(q.x, q.y, q.z, q.w, yaw);
  Vec3 p;
  p.x = msg->pose.position.x;
  p.y = msg->pose.position.y;
  p.z = msg->pose.position.z;
  autopilot_.positionSetpoint(now_ns_ * 1e-9, p, has_yaw, yaw);
  paced(position_stream_, msg->header.stamp);
}

void SimVehicle::velocityCallback(const geometry_msgs::TwistStamped::ConstPtr& msg)
{
  std::lock_guard<std::mutex> lock(mutex_);
  Vec3 v;
  v.x = msg->twist.linear.x;
  v.y = msg->twist.linear.y;
  v.z = msg->twist.linear.z;
  autopilot_.velocitySetpoint(now_ns_ * 1e-9, v, msg->twist.angular.z);
  paced(velocity_stream_, msg->header.stamp);
}

void SimVehicle::cloudCallback(const sensor_msgs::PointCloud2::ConstPtr& msg)
{
  std::lock_guard<std::mutex> lock(mutex_);
  paced(cloud_stream_, msg->header.stamp);
}

bool SimVehicle::setModeService(mavros_msgs::SetMode::Request& req, mavros_msgs::SetMode::Response& res)
{
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string before = autopilot_.mode();
  res.mode_sent = autopilot_.requestMode(now_ns_ * 1e-9, req.custom_mode);
  if (!res.mode_sent)
    ROS_WARN("[VEHICLE] Mode %s refused%s.", req.custom_mode.c_str(),
             req.custom_mode == "OFFBOARD" ? ": no setpoint stream" : ": not supported");
  else if (autopilot_.mode() != before)
    ROS_INFO("[VEHICLE] Mode %s.", autopilot_.mode().c_str());
  return true;
}

bool SimVehicle::armingService(mavros_msgs::CommandBool::Request& req, mavros_msgs::CommandBool::Response& res)
{
  std::lock_guard<std::mutex> lock(mutex_);
  const bool before = autopilot_.armed();
  res.success = autopilot_.requestArming(now_ns_ * 1e-9, req.value);
  res.result = res.success ? 0 : 4;  // MAV_RESULT_ACCEPTED / MAV_RESULT_FAILED
  if (!res.success)
    ROS_WARN("[VEHICLE] Disarm refused: the vehicle is in the air.");
  else if (autopilot_.armed() != before)
    ROS_INFO("[VEHICLE] %s.", autopilot_.armed() ? "Armed" : "Disarmed");
  return true;
}

void SimVehicle::waitForNodes()
{
  if (wait_for_nodes_.empty())
    return;
  // Holds the clock at its start until every listed node has set up its topics, so that no
  // simulated time passes while processes are still starting.
  const auto deadline = Clock::now() + std::chrono::duration<double>(wait_for_nodes_timeout_);
  std::set<std::string> missing(wait_for_nodes_.begin(), wait_for_nodes_.end());
  while (ros::ok() && !missing.empty())
  {
    XmlRpc::XmlRpcValue args, result, payload;
    args[0] = ros::this_node::getName();
    if (ros::master::execute("getSystemState", args, result, payload, false))
    {
      for (int kind = 0; kind < 2 && kind < payload.size(); ++kind)  // publishers, subscribers
        for (int i = 0; i < payload[kind].size(); ++i)
        {
          const std::string topic = payload[kind][i][0];
          if (topic == "/rosout" || topic == "/clock")
            continue;
          for (int j = 0; j < payload[kind][i][1].size(); ++j)
            missing.erase(static_cast<std::string>(payload[kind][i][1][j]));
        }
    }
    if (missing.empty())
      break;
    if (Clock::now() > deadline)
    {
      std::string names;
      for (const auto& n : missing)
        names += " " + n;
      ROS_WARN("[VEHICLE] Starting the clock without:%s.", names.c_str());
      break;
    }
    publishClock();  // nodes that started already get a valid time meanwhile
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Their subscriptions still connect for a moment after registering.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

void SimVehicle::holdForDueLoops()
{
  std::unique_lock<std::mutex> lock(mutex_);
  const auto start = Clock::now();
  // A loop that publishes waits for its message up to stream_timeout; a quiet one briefly, just
  // long enough for its cycle to run at its time.
  auto limit = [&](int s) {
    return start + std::chrono::duration_cast<Clock::duration>(
                       std::chrono::duration<double>(gate_.quiet(s) ? quiet_hold_ : stream_timeout_));
  };
  while (ros::ok())
  {
    const std::vector<int> due = gate_.awaited(now_ns_);
    if (due.empty())
      return;
    auto deadline = limit(due.front());
    for (int s : due)
      deadline = std::min(deadline, limit(s));
    if (message_cv_.wait_until(lock, deadline) == std::cv_status::timeout)
      for (int s : gate_.awaited(now_ns_))
        if (Clock::now() >= limit(s))
        {
          if (!gate_.quiet(s))
            ROS_DEBUG("[VEHICLE] %s went quiet.", gate_.name(s).c_str());
          gate_.expire(s, now_ns_);
        }
  }
}

void SimVehicle::publishClock()
{
  rosgraph_msgs::Clock c;
  c.clock = fromNs(now_ns_);
  clock_pub_.publish(c);
}

void SimVehicle::publishPose()
{
  geometry_msgs::PoseStamped msg;
  msg.header.stamp = fromNs(now_ns_);
  msg.header.frame_id = frame_id_;
  const VehicleModel& v = autopilot_.vehicle();
  msg.pose.position.x = v.position().x;
  msg.pose.position.y = v.position().y;
  msg.pose.position.z = v.position().z;
  msg.pose.orientation.z = std::sin(v.yaw() / 2.0);
  msg.pose.orientation.w = std::cos(v.yaw() / 2.0);
  pose_pub_.publish(msg);
}

void SimVehicle::publishState()
{
  mavros_msgs::State s;
  s.header.stamp = fromNs(now_ns_);
  s.connected = connected_;
  s.armed = autopilot_.armed();
  s.guided = autopilot_.mode() == "OFFBOARD" || autopilot_.mode().compare(0, 5, "AUTO.") == 0;
  s.manual_input = false;
  s.mode = autopilot_.mode();
  s.system_status = s.armed ? 4 : 3;  // MAV_STATE_ACTIVE / MAV_STATE_STANDBY
  const bool changed = !state_published_ || s.connected != last_state_.connected || s.armed != last_state_.armed ||
                       s.mode != last_state_.mode;
  if (!changed && now_ns_ < next_state_ns_)
    return;
  state_pub_.publish(s);
  last_state_ = s;
  state_published_ = true;
  next_state_ns_ = now_ns_ + toNs(state_period_);
}

void SimVehicle::run()
{
  ros::AsyncSpinner spinner(2);
  spinner.start();
  now_ns_ = start_ns_;
  publishClock();
  waitForNodes();

  next_pose_ns_ = now_ns_;
  next_state_ns_ = now_ns_;
  const auto wall_origin = Clock::now();
  const int64_t sim_origin = now_ns_;
  while (ros::ok())
  {
    holdForDueLoops();
    const int64_t next = now_ns_ + step_ns_;
    if (speed_ > 0)
      std::this_thread::sleep_until(wall_origin + std::chrono::duration_cast<Clock::duration>(
                                                      std::chrono::duration<double>((next - sim_origin) * 1e-9 / speed_)));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const std::string& note : autopilot_.step(now_ns_ * 1e-9, step_ns_ * 1e-9))
      {
        if (note.find("OFFBOARD") != std::string::npos)
          ROS_WARN("[VEHICLE] %s", note.c_str());
        else
          ROS_INFO("[VEHICLE] %s", note.c_str());
        if (note.find("disarmed") != std::string::npos)
          ROS_INFO("[VEHICLE] Largest gap between setpoints in OFFBOARD: %.3f s.", autopilot_.largestOffboardGap());
      }
      now_ns_ = next;
      connected_ = now_ns_ - start_ns_ >= toNs(connect_delay_);
      publishClock();
      if (now_ns_ >= next_pose_ns_)
      {
        publishPose();
        next_pose_ns_ += toNs(pose_period_);
      }
      publishState();
    }
  }
  spinner.stop();
}

}  // namespace vexa_sim

int main(int argc, char** argv)
{
  ros::init(argc, argv, "sim_vehicle");
  vexa_sim::SimVehicle vehicle;
  vehicle.run();
  return 0;
}
