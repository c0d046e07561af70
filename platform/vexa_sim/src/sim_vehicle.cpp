// sim_vehicle: the vehicle, its autopilot and MAVROS in one node, and the simulated clock.
//
// Plays "/mavros/state", "/mavros/local_position/pose", "/mavros/set_mode" and
// "/mavros/cmd/arming", and follows "/mavros/setpoint_position/local" and
// "/mavros/setpoint_velocity/cmd_vel". It owns /clock: the vehicle moves in fixed steps, and the
// clock stops at those steps and at every cycle of the paced loops (the two setpoint streams, the
// LiDAR, the downward camera), holding there until the cycle's message has come (see
// lockstep_gate.h); it is paced against wall time by `speed` (0: as fast as the nodes keep up).
//
// It also watches the messages the programs exchange at hand-overs, so that it knows when a loop
// stops publishing on purpose and when it is to start again, and holds the clock a moment at each
// of them, so that every receiver takes it in at the simulated time it was sent.
#include "vexa_sim/autopilot.h"
#include "vexa_sim/camera_grid.h"
#include "vexa_sim/image_stamp.h"
#include "vexa_sim/lockstep_gate.h"
#include "vexa_sim/process_watch.h"

#include <geometry_msgs/PoseStamped.h>
#include <geometry_msgs/TwistStamped.h>
#include <mavros_msgs/CommandBool.h>
#include <mavros_msgs/SetMode.h>
#include <mavros_msgs/State.h>
#include <ros/network.h>
#include <ros/ros.h>
#include <rosgraph_msgs/Clock.h>
#include <sensor_msgs/CameraInfo.h>
#include <sensor_msgs/PointCloud2.h>
#include <std_msgs/Empty.h>
#include <std_msgs/Int32.h>
#include <std_msgs/String.h>
#include <xmlrpcpp/XmlRpcClient.h>
#include <xmlrpcpp/XmlRpcValue.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <sys/syscall.h>
#include <unistd.h>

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
  void cameraCallback(const sensor_msgs::CameraInfo::ConstPtr& msg);
  void debugImageCallback(const ImageStamp::ConstPtr& msg);
  bool setModeService(mavros_msgs::SetMode::Request& req, mavros_msgs::SetMode::Response& res);
  bool armingService(mavros_msgs::CommandBool::Request& req, mavros_msgs::CommandBool::Response& res);

  // A message of a paced stream (the caller holds the mutex).
  void paced(int stream, const ros::Time& stamp, bool grace);
  // A message between the programs: `action` runs under the mutex, then the clock settles.
  template <class M>
  void watch(const std::string& topic, const std::function<void(const M&)>& action);
  void handOver(int from, int to);

  void waitForNodes();
  // The processes of the nodes that live in simulated time (the subscribers of /clock but this one);
  // a node that comes later is added at the next call.
  void watchClockNodes();
  // Returns once no process of `watch` has work left (in two sweeps in a row), or after
  // `quiet_timeout`: a process still busy then is no longer waited for. Called without the mutex.
  void waitQuiet(ProcessWatch& watch);
  // The same for the processes of the given streams (their loop and who takes in its messages).
  void waitQuiet(const std::vector<int>& streams);
  // The processes that what the given streams' loops send can reach, directly or through other
  // nodes, and those that the messages between the programs since the last wait can reach
  // (`exchanged`); every node in simulated time where one is not known yet.
  ProcessWatch reachOf(const std::vector<int>& streams, bool exchanged);
  // The processes of the given streams: their loop, and who takes in its messages.
  ProcessWatch streamsWatch(const std::vector<int>& streams) const;
  // The processes that publish a stream the clock does not stop for (the camera outside a task)
  // and that feeds a node the given streams reach.
  ProcessWatch unpacedFeeders(const std::vector<int>& streams);
  // Holds the clock where it stands until what this instant gave the nodes is done; `woken`: the
  // streams whose cycle the clock stepped to.
  void holdForLoops(const std::vector<int>& woken);
  // Steps the vehicle; true when it logged what happened.
  bool stepVehicle();
  // This node's own ROS time comes from its /clock subscription, a moment after it published the
  // clock: a line logged before then would be stamped with the time before. Publishes the current
  // time if it has not gone out yet (a plain step), and waits until it has come.
  void ownTimeCaughtUp();
  void publishClock();
  void publishPose();
  // Publishes the state when it changed or is due; 1 when due, 2 when changed, else 0.
  int publishState();

  ros::NodeHandle nh_, pnh_;
  ros::Publisher clock_pub_, pose_pub_, state_pub_;
  std::vector<ros::Subscriber> subs_;
  ros::Subscriber camera_sub_;
  ros::ServiceServer set_mode_srv_, arming_srv_;

  std::mutex mutex_;
  std::condition_variable message_cv_;
  Autopilot autopilot_;
  LockstepGate gate_;
  int position_stream_ = -1, velocity_stream_ = -1, cloud_stream_ = -1, camera_stream_ = -1;
  int debug_stream_ = -1, answer_stream_ = -1;
  double position_period_ = 0.05, velocity_period_ = 1.0 / 30.0;
  double cloud_period_ = 0.1, cloud_phase_ = 5.0 / 240.0;
  double camera_period_ = 1.0 / 30.0, camera_phase_ = 1.0 / 240.0;
  int64_t camera_first_ns_ = -1;  // the camera's first frame, while it is held for
  bool camera_task_ = false;      // a detection task runs: every frame is held for

  int64_t now_ns_ = 0;      // the simulated time the clock stands at
  int64_t published_ns_ = -1;  // ... as last published on /clock (plain steps are not)
  int64_t vehicle_ns_ = 0;  // the time the vehicle has been stepped to (the next step's end)
  int64_t step_ns_ = 0;
  int64_t pre_step_ns_ = 10000;  // how far short of a due cycle the clock stops first
  double speed_ = 5.0;
  double stream_timeout_ = 10.0;  // wall s to wait for a due message before giving up on it
  double expect_linger_ = 0.01;   // wall s at each step while a loop of unknown cycles is expected
  // Wall s at each cycle of a loop that is silent on purpose, once its process has the time: a
  // ros::Rate under simulated time looks at the clock every 1 ms of wall time.
  double quiet_hold_ = 0.0012;
  double delivery_ = 0.001;       // wall s between publishing the pose or state and the clock
  double settle_ = 0.005;         // wall s after a message between the programs
  double message_grace_ = 0.0003; // wall s after a setpoint, for what its cycle sent next
  double recognizer_delay_ = -1.0;
  double connect_delay_ = 1.0;
  double start_jump_ = 0.5;  // s the clock stands before its start while the nodes come up
  double start_hold_ = 0.2;  // wall s the clock holds at its start
  double pose_period_ = 1.0 / 60.0, state_period_ = 1.0;
  bool wait_quiet_ = true;
  double quiet_timeout_ = 2.0;  // wall s a process may stay busy before it is no longer waited for
  ProcessWatch watch_;                     // every node in simulated time
  ProcessWatch self_watch_;                // this node but its clock thread: what it published is on its way
  std::vector<ProcessWatch> stream_watch_;  // by stream: its topic's publishers and subscribers
  // Who can hear what a stream's loop sends, directly or through other nodes: by stream, and by
  // topic for the messages between the programs (who sends or takes in one, and whom they reach).
  std::vector<ProcessWatch> stream_reach_;
  std::vector<ProcessWatch> stream_sources_;  // by stream: the processes that publish it
  std::vector<std::vector<int>> stream_feeders_;  // by stream: the streams that feed a node it reaches
  std::map<std::string, ProcessWatch> topic_reach_;
  std::set<std::string> exchanged_topics_;  // since the last wait for the programs
  std::map<std::string, pid_t> node_pids_;
  std::map<pid_t, std::string> watched_names_;
  bool exchanged_ = false;  // a message between the programs came since the last wait for them
  std::string frame_id_;
  std::vector<std::string> wait_for_nodes_;
  double wait_for_nodes_timeout_ = 30.0;

  Clock::time_point settle_until_, progress_;
  // Wall time the clock spent holding: for due messages, lingering at silent loops, settling.
  double held_wall_ = 0.0, lingered_wall_ = 0.0, settled_wall_ = 0.0, quiet_wall_ = 0.0;
  bool scan_active_ = false;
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
std::chrono::steady_clock::duration wall(double s)
{
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}
}  // namespace

SimVehicle::SimVehicle()
  : pnh_("~"),
    autopilot_(loadAutopilot(pnh_), loadLimits(pnh_), loadStart(pnh_), param(pnh_, "start_yaw", 0.0))
{
  step_ns_ = std::max<int64_t>(toNs(param(pnh_, "step", 1.0 / 240.0)), 100000);
  // Longer than the sensors' tolerance for a clock short of their grid (1 us), so that no frame
  // falls due there; 0 turns it off.
  pre_step_ns_ = std::min(std::max<int64_t>(toNs(param(pnh_, "pre_step", pre_step_ns_ * 1e-9)), 0), step_ns_ / 4);
  speed_ = std::max(0.0, param(pnh_, "speed", 5.0));
  stream_timeout_ = std::max(0.01, param(pnh_, "stream_timeout", stream_timeout_));
  expect_linger_ = std::max(0.0, param(pnh_, "expect_linger", expect_linger_));
  delivery_ = std::max(0.0, param(pnh_, "delivery", delivery_));
  quiet_hold_ = std::max(0.0, param(pnh_, "quiet_hold", quiet_hold_));
  settle_ = std::max(0.0, param(pnh_, "settle", settle_));
  message_grace_ = std::max(0.0, param(pnh_, "message_grace", message_grace_));
  recognizer_delay_ = param(pnh_, "recognizer_delay", -1.0);
  connect_delay_ = param(pnh_, "connect_delay", 1.0);
  pose_period_ = 1.0 / std::max(1.0, param(pnh_, "pose_rate", 60.0));
  state_period_ = 1.0 / std::max(0.1, param(pnh_, "state_rate", 1.0));
  pnh_.param<std::string>("frame_id", frame_id_, "map");
  start_ns_ = toNs(std::max(0.001, param(pnh_, "start_time", 1.0)));
  start_jump_ = std::min(std::max(0.0, param(pnh_, "start_jump", start_jump_)), start_ns_ * 1e-9 - 0.001);
  start_hold_ = std::max(0.0, param(pnh_, "start_hold", start_hold_));
  pnh_.param("wait_for_nodes", wait_for_nodes_, std::vector<std::string>());
  wait_for_nodes_timeout_ = param(pnh_, "wait_for_nodes_timeout", 30.0);
  pnh_.param("wait_quiet", wait_quiet_, wait_quiet_);
  quiet_timeout_ = std::max(0.01, param(pnh_, "quiet_timeout", quiet_timeout_));

  // Loops the clock keeps pace with, by the period of each (0 leaves a stream unpaced).
  position_period_ = param(pnh_, "position_setpoint_period", 1.0 / 20.0);
  velocity_period_ = param(pnh_, "velocity_setpoint_period", 1.0 / 30.0);
  // The LiDAR's cycles lie `cloud_phase` into its period, between the cycles of the setpoint loops.
  cloud_period_ = param(pnh_, "cloud_period", cloud_period_);
  cloud_phase_ = param(pnh_, "cloud_phase", cloud_phase_);
  camera_period_ = param(pnh_, "camera_period", camera_period_);
  // The camera's frames lie `camera_phase` into its period (sim_camera's `phase`).
  camera_phase_ = param(pnh_, "camera_phase", camera_phase_);
  std::string camera_info_topic, debug_image_topic;
  pnh_.param<std::string>("camera_info_topic", camera_info_topic, "/usb_camera/camera_info");
  pnh_.param<std::string>("debug_image_topic", debug_image_topic, "/vexa/downward/debug_image");
  const auto fast = ros::TransportHints().tcpNoDelay();
  if (position_period_ > 0)
    position_stream_ = gate_.addStream("/mavros/setpoint_position/local", position_period_);
  if (velocity_period_ > 0)
    velocity_stream_ = gate_.addStream("/mavros/setpoint_velocity/cmd_vel", velocity_period_);
  if (cloud_period_ > 0)
  {
    cloud_stream_ = gate_.addStream("/cloud_registered", cloud_period_);
    subs_.push_back(nh_.subscribe("/cloud_registered", 2, &SimVehicle::cloudCallback, this, fast));
  }
  if (camera_period_ > 0 && !camera_info_topic.empty())
  {
    // The camera info comes with every frame, under the frame's stamp.
    camera_stream_ = gate_.addStream(camera_info_topic, camera_period_);
    gate_.setPaced(camera_stream_, false, 0);
    camera_sub_ = nh_.subscribe(camera_info_topic, 2, &SimVehicle::cameraCallback, this, fast);
    if (!debug_image_topic.empty())
    {
      debug_stream_ = gate_.addEcho(debug_image_topic, camera_stream_);
      subs_.push_back(nh_.subscribe(debug_image_topic, 2, &SimVehicle::debugImageCallback, this, fast));
    }
  }
  if (recognizer_delay_ >= 0)
    answer_stream_ = gate_.addOneShot("/vexa/target_recognition_result");

  clock_pub_ = nh_.advertise<rosgraph_msgs::Clock>("/clock", 10);
  pose_pub_ = nh_.advertise<geometry_msgs::PoseStamped>("/mavros/local_position/pose", 10);
  state_pub_ = nh_.advertise<mavros_msgs::State>("/mavros/state", 10);
  subs_.push_back(
      nh_.subscribe("/mavros/setpoint_position/local", 10, &SimVehicle::positionCallback, this, fast));
  subs_.push_back(
      nh_.subscribe("/mavros/setpoint_velocity/cmd_vel", 10, &SimVehicle::velocityCallback, this, fast));
  set_mode_srv_ = nh_.advertiseService("/mavros/set_mode", &SimVehicle::setModeService, this);
  arming_srv_ = nh_.advertiseService("/mavros/cmd/arming", &SimVehicle::armingService, this);

  // The hand-overs between the mission program and the route executor: the one that sends the
  // trigger stops streaming setpoints in that cycle, the other starts in its next cycle.
  watch<std_msgs::Empty>("/vexa/trigger_detection", [this](const std_msgs::Empty&) {
    scan_active_ = true;
    handOver(position_stream_, velocity_stream_);
  });
  watch<std_msgs::Empty>("/vexa/trigger_return_avoidance",
                         [this](const std_msgs::Empty&) { handOver(position_stream_, velocity_stream_); });
  watch<std_msgs::Empty>("/vexa/arrived_at_drop_zone",
                         [this](const std_msgs::Empty&) { handOver(velocity_stream_, position_stream_); });
  // The pillar scan reads the time of each cloud: the clock settles after every cloud until the
  // code has come.
  watch<std_msgs::Int32>("/vexa/detection_result", [this](const std_msgs::Int32&) { scan_active_ = false; });
  // The camera's frames matter while a detection task runs: then the clock stops at every frame
  // and holds until the detector has republished it. In between, the camera is not waited for.
  auto task = [this](bool on) {
    camera_task_ = on;
    if (camera_stream_ >= 0 && camera_first_ns_ < 0)
      gate_.setPaced(camera_stream_, on, now_ns_);
    if (debug_stream_ >= 0)
      gate_.enableEcho(debug_stream_, on);
  };
  watch<std_msgs::Empty>("/vexa/trigger_downward_detection", [task](const std_msgs::Empty&) { task(true); });
  watch<std_msgs::Empty>("/vexa/downward_detection_done", [task](const std_msgs::Empty&) { task(false); });
  watch<std_msgs::Empty>("/vexa/drop_complete", [task](const std_msgs::Empty&) { task(false); });
  // The recognizer answers `recognizer_delay` after START_AB_LAYOUT: the clock stops then.
  watch<std_msgs::String>("/vexa/target_recognition_cmd", [this](const std_msgs::String& m) {
    if (answer_stream_ < 0)
      return;
    if (m.data == "START_AB_LAYOUT")
      gate_.arm(answer_stream_, now_ns_ + toNs(recognizer_delay_));
    else if (m.data == "STOP")
      gate_.disarm(answer_stream_);
  });
  watch<std_msgs::String>("/vexa/target_recognition_result", [this](const std_msgs::String&) {
    if (answer_stream_ >= 0)
      gate_.onMessage(answer_stream_, now_ns_);
  });
  watch<std_msgs::String>("/payload_drop_cmd", [](const std_msgs::String&) {});

  char speed[40] = "as fast as possible";
  if (speed_ > 0)
    std::snprintf(speed, sizeof(speed), "%gx", speed_);
  ROS_INFO("[VEHICLE] Simulated vehicle at (%.2f, %.2f, %.2f), mode %s; clock step %.2f ms, speed %s.",
           autopilot_.vehicle().position().x, autopilot_.vehicle().position().y,
           autopilot_.vehicle().position().z, autopilot_.mode().c_str(), step_ns_ / 1e6, speed);
}

template <class M>
void SimVehicle::watch(const std::string& topic, const std::function<void(const M&)>& action)
{
  subs_.push_back(nh_.subscribe<M>(
      topic, 10,
      [this, action, topic](const boost::shared_ptr<const M>& msg) {
        std::lock_guard<std::mutex> lock(mutex_);
        action(*msg);
        exchanged_ = true;
        exchanged_topics_.insert(topic);
        progress_ = Clock::now();
        settle_until_ = std::max(settle_until_, progress_ + wall(settle_));
        message_cv_.notify_all();
      },
      ros::VoidConstPtr(), ros::TransportHints().tcpNoDelay()));
}

void SimVehicle::handOver(int from, int to)
{
  if (from >= 0)
    gate_.stop(from, now_ns_);
  if (to >= 0)
    gate_.expect(to, now_ns_, toNs(3.0 * (to == velocity_stream_ ? velocity_period_ : position_period_)));
}

void SimVehicle::paced(int stream, const ros::Time& stamp, bool grace)
{
  if (stream < 0)
    return;
  // A message without a stamp counts for the cycle at the current time.
  const int64_t stamp_ns = stamp.isZero() ? now_ns_ : static_cast<int64_t>(stamp.toNSec());
  const int64_t late = gate_.lateness(stream, stamp_ns);
  if (late > 0 && late <= LockstepGate::kGridToleranceNs && stamp_ns > gate_.lastStamp(stream))
    ROS_WARN("[VEHICLE] %s ran its cycle %.1f ms late, at %.3f s (it overslept its wake-up); this run is not "
             "repeatable.",
             gate_.name(stream).c_str(), late * 1e-6, stamp_ns * 1e-9);
  if (!gate_.onMessage(stream, stamp_ns))
    ROS_WARN("[VEHICLE] %s runs off the cycles it started with (a loop that fell a period behind starts "
             "anew; this run is not repeatable): following its messages.",
             gate_.name(stream).c_str());
  progress_ = Clock::now();
  if (grace)
    settle_until_ = std::max(settle_until_, progress_ + wall(message_grace_));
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
  paced(position_stream_, msg->header.stamp, true);
}

void SimVehicle::velocityCallback(const geometry_msgs::TwistStamped::ConstPtr& msg)
{
  std::lock_guard<std::mutex> lock(mutex_);
  Vec3 v;
  v.x = msg->twist.linear.x;
  v.y = msg->twist.linear.y;
  v.z = msg->twist.linear.z;
  autopilot_.velocitySetpoint(now_ns_ * 1e-9, v, msg->twist.angular.z);
  paced(velocity_stream_, msg->header.stamp, true);
}

void SimVehicle::cloudCallback(const sensor_msgs::PointCloud2::ConstPtr& msg)
{
  std::lock_guard<std::mutex> lock(mutex_);
  paced(cloud_stream_, msg->header.stamp, false);
  if (scan_active_)
    settle_until_ = std::max(settle_until_, progress_ + wall(settle_));
}

void SimVehicle::cameraCallback(const sensor_msgs::CameraInfo::ConstPtr& msg)
{
  std::lock_guard<std::mutex> lock(mutex_);
  paced(camera_stream_, msg->header.stamp, false);
  if (camera_first_ns_ >= 0 && static_cast<int64_t>(msg->header.stamp.toNSec()) >= camera_first_ns_)
  {
    camera_first_ns_ = -1;
    gate_.setPaced(camera_stream_, camera_task_, now_ns_);
  }
}

void SimVehicle::debugImageCallback(const ImageStamp::ConstPtr& msg)
{
  std::lock_guard<std::mutex> lock(mutex_);
  paced(debug_stream_, msg->header.stamp, false);
}

bool SimVehicle::setModeService(mavros_msgs::SetMode::Request& req, mavros_msgs::SetMode::Response& res)
{
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string before = autopilot_.mode();
  ownTimeCaughtUp();
  res.mode_sent = autopilot_.requestMode(now_ns_ * 1e-9, req.custom_mode);
  if (!res.mode_sent)
    ROS_WARN("[VEHICLE] Mode %s refused%s.", req.custom_mode.c_str(),
             req.custom_mode == "OFFBOARD" ? ": no setpoint stream" : ": not supported");
  else if (autopilot_.mode() != before)
    ROS_INFO("[VEHICLE] Mode %s.", autopilot_.mode().c_str());
  // The mission program streams no setpoint once it has asked for the landing.
  if (res.mode_sent && req.custom_mode == "AUTO.LAND" && position_stream_ >= 0)
    gate_.stop(position_stream_, now_ns_);
  message_cv_.notify_all();
  return true;
}

bool SimVehicle::armingService(mavros_msgs::CommandBool::Request& req, mavros_msgs::CommandBool::Response& res)
{
  std::lock_guard<std::mutex> lock(mutex_);
  const bool before = autopilot_.armed();
  ownTimeCaughtUp();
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
  // Holds the clock until every listed node has set up its topics and every node that asked for
  // the clock is connected to it, so that no simulated time passes while processes are still
  // starting and each node's first time is this one.
  if (wait_for_nodes_.empty())
    return;
  const auto deadline = Clock::now() + wall(wait_for_nodes_timeout_);
  std::set<std::string> unregistered(wait_for_nodes_.begin(), wait_for_nodes_.end());
  int clock_subscribers = 0;
  auto settled_since = Clock::time_point::max();
  while (ros::ok())
  {
    XmlRpc::XmlRpcValue args, result, payload;
    args[0] = ros::this_node::getName();
    if (ros::master::execute("getSystemState", args, result, payload, false))
    {
      for (int kind = 0; kind < 2 && kind < payload.size(); ++kind)  // publishers, subscribers
        for (int i = 0; i < payload[kind].size(); ++i)
        {
          const std::string topic = payload[kind][i][0];
          if (kind == 1 && topic == "/clock")
            clock_subscribers = payload[kind][i][1].size();
          if (topic == "/rosout" || topic == "/clock")
            continue;
          for (int j = 0; j < payload[kind][i][1].size(); ++j)
            unregistered.erase(static_cast<std::string>(payload[kind][i][1][j]));
        }
    }
    const bool ready = unregistered.empty() && static_cast<int>(clock_pub_.getNumSubscribers()) >= clock_subscribers;
    // Their other subscriptions still connect for a moment after registering.
    if (!ready)
      settled_since = Clock::time_point::max();
    else if (settled_since == Clock::time_point::max())
      settled_since = Clock::now();
    if (ready && Clock::now() - settled_since >= std::chrono::milliseconds(300))
      break;
    if (Clock::now() > deadline)
    {
      std::string names;
      for (const auto& n : unregistered)
        names += " " + n;
      ROS_WARN("[VEHICLE] Starting the clock without:%s (%d of %d clock subscribers connected); this run is not "
               "repeatable.",
               names.c_str(), clock_pub_.getNumSubscribers(), clock_subscribers);
      break;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      publishClock();  // nodes that started already get a valid time meanwhile
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void SimVehicle::watchClockNodes()
{
  if (!wait_quiet_)
    return;
  XmlRpc::XmlRpcValue args, result, payload;
  args[0] = ros::this_node::getName();
  if (!ros::master::execute("getSystemState", args, result, payload, false) || payload.size() < 2)
    return;
  // A node's process, asked of the node itself (-1 when it cannot be had).
  auto pidOf = [this](const std::string& node) -> pid_t {
    const auto known = node_pids_.find(node);
    if (known != node_pids_.end())
      return known->second;
    pid_t pid = -1;
    XmlRpc::XmlRpcValue lookup, uri_result, uri;
    lookup[0] = ros::this_node::getName();
    lookup[1] = node;
    std::string host;
    uint32_t port = 0;
    if (ros::master::execute("lookupNode", lookup, uri_result, uri, false) &&
        ros::network::splitURI(static_cast<std::string>(uri), host, port))
    {
      XmlRpc::XmlRpcClient client(host.c_str(), static_cast<int>(port), "/");
      XmlRpc::XmlRpcValue pid_args, pid_result;
      pid_args[0] = ros::this_node::getName();
      if (client.execute("getPid", pid_args, pid_result) && pid_result.getType() == XmlRpc::XmlRpcValue::TypeArray &&
          pid_result.size() == 3 && pid_result[2].getType() == XmlRpc::XmlRpcValue::TypeInt)
        pid = static_cast<int>(pid_result[2]);
      client.close();
    }
    if (pid == ::getpid())
      pid = -1;
    node_pids_[node] = pid;
    if (pid > 0)
      watched_names_[pid] = node;
    return pid;
  };
  stream_watch_.resize(gate_.size());
  // Everything that lives in simulated time, and for each paced stream the processes that publish
  // or take in its topic (the loop, and who acts on its messages).
  for (int kind = 0; kind < 2; ++kind)  // publishers, subscribers
    for (int i = 0; i < payload[kind].size(); ++i)
    {
      const std::string topic = payload[kind][i][0];
      for (int j = 0; j < payload[kind][i][1].size(); ++j)
      {
        const std::string node = payload[kind][i][1][j];
        if (node == ros::this_node::getName())
          continue;
        if (kind == 1 && topic == "/clock")
        {
          const pid_t pid = pidOf(node);
          if (pid > 0)
            watch_.add(pid);
        }
        for (size_t s = 0; s < gate_.size(); ++s)
          if (gate_.name(static_cast<int>(s)) == topic)
          {
            const pid_t pid = pidOf(node);
            if (pid > 0)
              stream_watch_[s].add(pid);
          }
      }
    }

  // The graph of topics between the nodes, this one left out: what it sends (the clock, the pose,
  // the state) is timed by the clock itself, and nothing passes through it.
  const std::string self = ros::this_node::getName();
  std::map<std::string, std::set<std::string>> published, publishers, subscribers;
  for (int kind = 0; kind < 2; ++kind)
    for (int i = 0; i < payload[kind].size(); ++i)
    {
      const std::string topic = payload[kind][i][0];
      for (int j = 0; j < payload[kind][i][1].size(); ++j)
      {
        const std::string node = payload[kind][i][1][j];
        if (node == self)
          continue;
        if (kind == 0)
        {
          published[node].insert(topic);
          publishers[topic].insert(node);
        }
        else
          subscribers[topic].insert(node);
      }
    }
  // The mission program and the route executor take in what comes to them only at their own
  // cycles (ros::spinOnce in their loops), where the clock stops anew: a chain of messages pauses
  // there. Every other node takes a message in as it comes, and may pass something on at once.
  std::set<std::string> loop_nodes;
  for (int s : { position_stream_, velocity_stream_ })
    if (s >= 0)
      loop_nodes.insert(publishers[gate_.name(s)].begin(), publishers[gate_.name(s)].end());
  // The nodes that what `from` send reaches at once, through chains of topics.
  auto reach = [&](std::set<std::string> nodes) {
    std::vector<std::string> todo(nodes.begin(), nodes.end());
    while (!todo.empty())
    {
      const std::string node = todo.back();
      todo.pop_back();
      for (const std::string& topic : published[node])
        for (const std::string& other : subscribers[topic])
          if (nodes.insert(other).second && !loop_nodes.count(other))
            todo.push_back(other);
    }
    return nodes;
  };
  auto watchOf = [&](const std::set<std::string>& nodes) {
    std::vector<pid_t> pids;
    for (const std::string& node : nodes)
    {
      const auto known = node_pids_.find(node);
      if (known != node_pids_.end() && known->second > 0)
        pids.push_back(known->second);
    }
    return watch_.only(pids);
  };
  stream_reach_.assign(gate_.size(), ProcessWatch());
  stream_sources_.assign(gate_.size(), ProcessWatch());
  stream_feeders_.assign(gate_.size(), std::vector<int>());
  for (size_t s = 0; s < gate_.size(); ++s)
  {
    const std::set<std::string>& sources = publishers[gate_.name(static_cast<int>(s))];
    const std::set<std::string> reached = reach(sources);
    stream_reach_[s] = watchOf(reached);
    stream_sources_[s] = watchOf(sources);
    // The other streams whose nodes send anything to a node it reaches.
    for (size_t u = 0; u < gate_.size(); ++u)
    {
      bool feeds = false;
      for (const std::string& source : publishers[gate_.name(static_cast<int>(u))])
        for (const std::string& topic : published[source])
          for (const std::string& node : subscribers[topic])
            feeds = feeds || reached.count(node) > 0;
      if (u != s && feeds)
        stream_feeders_[s].push_back(static_cast<int>(u));
    }
  }
  topic_reach_.clear();
  for (const auto& t : subscribers)
  {
    std::set<std::string> ends = t.second;
    ends.insert(publishers[t.first].begin(), publishers[t.first].end());
    topic_reach_[t.first] = watchOf(reach(ends));
  }
}

void SimVehicle::waitQuiet(ProcessWatch& watch)
{
  if (watch.empty())
    return;
  const auto start = Clock::now();
  const auto deadline = start + wall(quiet_timeout_);
  int idle_sweeps = 0;
  while (idle_sweeps < 2 && ros::ok())
  {
    const bool others = watch.busy();
    const bool own = !others && self_watch_.busy();
    if (!others && !own)
    {
      ++idle_sweeps;
      continue;
    }
    idle_sweeps = 0;
    if (Clock::now() > deadline)
    {
      // Who is busy, in full: a sweep stops at the first one.
      if (self_watch_.busy(true))
      {
        ROS_WARN("[VEHICLE] sim_vehicle's own threads stayed busy for %.2f s of wall time at %.3f s: no longer "
                 "waited for; this run is not repeatable.",
                 quiet_timeout_, now_ns_ * 1e-9);
        self_watch_ = ProcessWatch();
      }
      watch.busy(true);
      for (pid_t pid : std::vector<pid_t>(watch.lastBusy()))
      {
        ROS_WARN("[VEHICLE] %s (process %d) stayed busy for %.2f s of wall time at %.3f s: no longer waited for; "
                 "this run is not repeatable.",
                 watched_names_[pid].c_str(), static_cast<int>(pid), quiet_timeout_, now_ns_ * 1e-9);
        watch_.remove(pid);
        for (ProcessWatch& w : stream_watch_)
          w.remove(pid);
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  quiet_wall_ += std::chrono::duration<double>(Clock::now() - start).count();
}

ProcessWatch SimVehicle::reachOf(const std::vector<int>& streams, bool exchanged)
{
  ProcessWatch some;
  for (int s : streams)
  {
    if (s < 0 || static_cast<size_t>(s) >= stream_reach_.size())
      return watch_;
    some.merge(stream_reach_[s]);
  }
  std::set<std::string> topics;
  if (exchanged)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    topics.swap(exchanged_topics_);
  }
  for (const std::string& topic : topics)
  {
    const auto t = topic_reach_.find(topic);
    if (t == topic_reach_.end())
      return watch_;
    some.merge(t->second);
  }
  return some;
}

ProcessWatch SimVehicle::streamsWatch(const std::vector<int>& streams) const
{
  ProcessWatch some;
  for (int s : streams)
    if (s >= 0 && static_cast<size_t>(s) < stream_watch_.size())
      some.merge(stream_watch_[s]);
  return some;
}

ProcessWatch SimVehicle::unpacedFeeders(const std::vector<int>& streams)
{
  std::lock_guard<std::mutex> lock(mutex_);
  ProcessWatch some;
  for (int s : streams)
    if (s >= 0 && static_cast<size_t>(s) < stream_feeders_.size())
      for (int u : stream_feeders_[s])
        if (!gate_.paced(u))
          some.merge(stream_sources_[u]);
  return some;
}

void SimVehicle::waitQuiet(const std::vector<int>& streams)
{
  ProcessWatch some = streamsWatch(streams);
  waitQuiet(some);
}

void SimVehicle::holdForLoops(const std::vector<int>& woken)
{
  std::unique_lock<std::mutex> lock(mutex_);
  const auto reached = Clock::now();
  auto since = reached;
  auto account = [&](double& total) {
    const auto t = Clock::now();
    total += std::chrono::duration<double>(t - since).count();
    since = t;
  };
  // Where a loop or the sensors have a cycle, or a message came, the programs finish what this
  // instant gave them (a cycle, a message to take in, going back to sleep) before the clock moves
  // on; what they send meanwhile is held for as above. A plain step of the vehicle is not waited on.
  // A cycle whose message came before this (a sensor that answered the clock at once) is one too.
  std::vector<int> here = woken;
  for (int s : gate_.awaited(now_ns_))
    here.push_back(s);
  for (int s : gate_.lingering(now_ns_))
    here.push_back(s);
  const bool cycle = !here.empty();
  const auto entry_progress = progress_;
  auto quiet_after = Clock::time_point::min();
  auto linger_from = Clock::time_point::max();  // not yet: the loops' processes still take in the time
  while (ros::ok())
  {
    const auto now = Clock::now();
    const std::vector<int> due = gate_.awaited(now_ns_);
    if (due.empty())
    {
      // A loop that is silent on purpose gets a moment to run its cycle at its time, with the clock
      // standing still: its ros::Rate reads the time twice to go to sleep, and a clock step
      // between the two would make it sleep past its next cycle. One that is to take over at
      // cycles not known yet gets a moment at every step; the receivers of a message between the
      // programs a moment to take it in.
      double linger_for = 0.0;
      for (int s : gate_.lingering(now_ns_))
        linger_for = std::max(linger_for, gate_.expected(s) ? expect_linger_ : quiet_hold_);
      // The moment counts from when the loops' processes have taken in the time: from then on a
      // loop that looks at the clock runs its cycle, and is seen busy until it sleeps again.
      if (linger_for > 0 && linger_from == Clock::time_point::max())
      {
        lock.unlock();
        waitQuiet(here);
        lock.lock();
        linger_from = since = Clock::now();
      }
      auto until = settle_until_;
      const bool linger = linger_for > 0 && linger_from + wall(linger_for) > until;
      if (linger)
        until = linger_from + wall(linger_for);
      if (now >= until)
      {
        if (quiet_after == progress_ || (!cycle && progress_ == entry_progress))
          return;
        quiet_after = progress_;
        // At a cycle, the loop and who takes in its message; after a message between the programs,
        // also every node it can reach (who acts on it, and whom they tell in turn).
        const bool all = exchanged_;
        exchanged_ = false;
        lock.unlock();
        ProcessWatch some = streamsWatch(here);
        if (all)
          some.merge(reachOf({}, true));
        waitQuiet(some);
        lock.lock();
        since = Clock::now();
        continue;
      }
      message_cv_.wait_until(lock, until);
      account(linger ? lingered_wall_ : settled_wall_);
      continue;
    }
    const auto deadline = std::max(reached, progress_) + wall(stream_timeout_);
    if (now < deadline)
    {
      message_cv_.wait_until(lock, deadline);
      account(held_wall_);
      continue;
    }
    const double waited = std::chrono::duration<double>(now - std::max(reached, progress_)).count();
    for (int s : due)
    {
      if (gate_.expected(s))
      {
        // A loop to take over that did not answer at its cycle has run on another grid: it is
        // lingered for at every step until it answers.
        ROS_WARN("[VEHICLE] Nothing on %s at %.3f s, the cycle it was to take over at, for %.2f s of wall time: "
                 "lingering at every step until it comes; this run is not repeatable.",
                 gate_.name(s).c_str(), now_ns_ * 1e-9, waited);
        gate_.forget(s, now_ns_);
        continue;
      }
      ROS_WARN("[VEHICLE] Nothing on %s at %.3f s for %.2f s of wall time: the clock goes on without it; this run "
               "is not repeatable.",
               gate_.name(s).c_str(), now_ns_ * 1e-9, waited);
      gate_.expire(s, now_ns_);
    }
  }
}

void SimVehicle::ownTimeCaughtUp()
{
  if (published_ns_ < now_ns_)
    publishClock();
  const ros::Time now = fromNs(now_ns_);
  const auto deadline = Clock::now() + std::chrono::seconds(1);
  while (ros::Time::now() < now && Clock::now() < deadline && ros::ok())
    std::this_thread::sleep_for(std::chrono::microseconds(50));
}

bool SimVehicle::stepVehicle()
{
  bool noted = false;
  for (const std::string& note : autopilot_.step(vehicle_ns_ * 1e-9, step_ns_ * 1e-9))
  {
    noted = true;
    ownTimeCaughtUp();
    if (note.find("OFFBOARD") != std::string::npos)
      ROS_WARN("[VEHICLE] %s", note.c_str());
    else
      ROS_INFO("[VEHICLE] %s", note.c_str());
    if (note.find("disarmed") != std::string::npos)
    {
      ROS_INFO("[VEHICLE] Largest gap between setpoints in OFFBOARD: %.3f s.", autopilot_.largestOffboardGap());
      ROS_INFO("[VEHICLE] Clock held %.2f s of wall time for due messages, %.2f s at silent loops, %.2f s "
               "after messages between the programs, %.2f s for the programs to finish their work.",
               held_wall_, lingered_wall_, settled_wall_, quiet_wall_);
    }
  }
  vehicle_ns_ += step_ns_;
  return noted;
}

void SimVehicle::publishClock()
{
  rosgraph_msgs::Clock c;
  c.clock = fromNs(now_ns_);
  clock_pub_.publish(c);
  published_ns_ = now_ns_;
}

void SimVehicle::publishPose()
{
  geometry_msgs::PoseStamped msg;
  msg.header.stamp = fromNs(vehicle_ns_);
  msg.header.frame_id = frame_id_;
  const VehicleModel& v = autopilot_.vehicle();
  msg.pose.position.x = v.position().x;
  msg.pose.position.y = v.position().y;
  msg.pose.position.z = v.position().z;
  msg.pose.orientation.z = std::sin(v.yaw() / 2.0);
  msg.pose.orientation.w = std::cos(v.yaw() / 2.0);
  pose_pub_.publish(msg);
}

int SimVehicle::publishState()
{
  mavros_msgs::State s;
  s.header.stamp = fromNs(vehicle_ns_);
  s.connected = connected_;
  s.armed = autopilot_.armed();
  s.guided = autopilot_.mode() == "OFFBOARD" || autopilot_.mode().compare(0, 5, "AUTO.") == 0;
  s.manual_input = false;
  s.mode = autopilot_.mode();
  s.system_status = s.armed ? 4 : 3;  // MAV_STATE_ACTIVE / MAV_STATE_STANDBY
  const bool changed = !state_published_ || s.connected != last_state_.connected || s.armed != last_state_.armed ||
                       s.mode != last_state_.mode;
  if (!changed && vehicle_ns_ < next_state_ns_)
    return 0;
  state_pub_.publish(s);
  last_state_ = s;
  state_published_ = true;
  next_state_ns_ = vehicle_ns_ + toNs(state_period_);
  return changed ? 2 : 1;
}

void SimVehicle::run()
{
  ros::AsyncSpinner spinner(2);
  spinner.start();
  if (wait_quiet_)
    self_watch_.add(::getpid(), static_cast<pid_t>(::syscall(SYS_gettid)));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ns_ = vehicle_ns_ = start_ns_ - toNs(start_jump_);
    // No pose yet: a camera with one would send a frame of the standby time at the jump.
    publishState();
    publishClock();
  }
  waitForNodes();
  watchClockNodes();

  // The clock jumps to its start and holds there. Every ros::Rate and ros::Timer that wakes more
  // than a period late starts its cycles anew from the time it wakes: so every loop of the nodes
  // runs its cycles at start + k * period, in every run, whenever its node came up.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ns_ = vehicle_ns_ = next_pose_ns_ = next_state_ns_ = start_ns_;
    publishPose();
    next_pose_ns_ += toNs(pose_period_);
    publishState();
  }
  std::this_thread::sleep_for(wall(delivery_));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    publishClock();
  }
  std::this_thread::sleep_for(wall(start_hold_));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The mission program and the route executor are silent until they take over.
    if (position_stream_ >= 0)
      gate_.setGrid(position_stream_, start_ns_, false);
    if (velocity_stream_ >= 0)
      gate_.setGrid(velocity_stream_, start_ns_, false);
    if (cloud_stream_ >= 0)
      gate_.setGrid(cloud_stream_, start_ns_ + toNs(cloud_phase_) - toNs(cloud_period_), true);
    // The camera's first frame is held for, and its receivers take it in at its time (the colour
    // view logs it); later frames are held for only during a detection task.
    if (camera_stream_ >= 0 && camera_sub_.getNumPublishers() > 0)
    {
      camera_first_ns_ =
          CameraGrid(1.0 / camera_period_, 1000, toNs(camera_phase_)).firstFrame(start_ns_);
      gate_.awaitFirst(camera_stream_, camera_first_ns_);
    }
  }

  const auto wall_origin = Clock::now();
  const int64_t sim_origin = now_ns_;
  auto next_lookup = wall_origin + std::chrono::seconds(1);
  std::vector<int> waking;  // the streams whose cycle the clock steps to next
  while (ros::ok())
  {
    if (wait_quiet_ && Clock::now() >= next_lookup)
    {
      watchClockNodes();
      next_lookup = Clock::now() + std::chrono::seconds(1);
    }
    holdForLoops(waking);
    int64_t next = 0;
    bool published = false, changed = false, noted = false, announce = false, silent = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      gate_.pass(now_ns_);
      // Leaving a step's start, the vehicle moves to the step's end, and what holds then (pose,
      // state) goes out before the clock passes any time of that step: a loop whose cycle falls
      // in the step takes it in however soon it wakes.
      if (now_ns_ == vehicle_ns_)
      {
        noted = stepVehicle();
        const bool was_connected = connected_;
        connected_ = vehicle_ns_ - start_ns_ >= toNs(connect_delay_);
        // With the link, the mission program starts streaming, from its first cycle after the
        // state that reports it.
        if (connected_ && !was_connected && position_stream_ >= 0)
          gate_.expect(position_stream_, vehicle_ns_, toNs(2.0));
        if (vehicle_ns_ >= next_pose_ns_)
        {
          publishPose();
          next_pose_ns_ += toNs(pose_period_);
          published = true;
        }
        const int state = publishState();
        published = published || state > 0;
        changed = state == 2;
      }
      const int64_t stop = gate_.nextStop(now_ns_);
      next = std::min(vehicle_ns_, stop);
      // The clock goes out where the programs may act: at the stops of the loops and sensors, and
      // after a step that changed the state or logged. Each /clock message wakes every node; the
      // plain steps between the stops are most of them, and nothing the programs do falls there.
      // Before a clock that wakes a loop or a sensor, the processes concerned have taken in
      // everything sent so far (the pose, the time before): what they do then is of this time.
      waking = gate_.awaited(next);
      silent = waking.empty();
      for (int s : gate_.lingering(next))
        waking.push_back(s);
      announce = next == stop || !waking.empty() || changed || noted;
    }
    // A loop that wakes in this step reads the pose and state just sent. Each connection is
    // written and read by the nodes' own threads, in no order between connections: they get a
    // moment to arrive before the clock that wakes the loop.
    // A changed state (the link, a mode, arming) is what the next cycles of the mission program
    // act on: it gets the longer moment of a message between the programs.
    if (changed)
      std::this_thread::sleep_for(wall(settle_));
    if (!announce)
    {
      std::lock_guard<std::mutex> lock(mutex_);
      now_ns_ = next;
      continue;
    }
    // (Where the clock waits for the processes below, that wait covers it.)
    if (published && next < vehicle_ns_ && delivery_ > 0 && !(wait_quiet_ && !waking.empty()))
      std::this_thread::sleep_for(wall(delivery_));
    // The pre-step is for the receivers of what a waking loop sends. A loop that is silent on
    // purpose sends nothing to the other programs (it starts sending only once it takes over,
    // through a cycle it is awaited at): only its own processes are waited for.
    const bool pre_step = !waking.empty() && pre_step_ns_ > 0 && !silent;
    if (!waking.empty() && !pre_step)
      waitQuiet(waking);
    if (speed_ > 0)
      std::this_thread::sleep_until(wall_origin + wall((next - sim_origin) * 1e-9 / speed_));
    // A node applies /clock in another thread than its message callbacks: a receiver of what a
    // waking loop sends may run the callback before it has the new time. The clock first stops
    // just short of the cycle, where nothing falls due, until every node has that time: a receiver
    // that lags then reads a time that prints as the cycle's and ends no dwell of another step.
    // Where the clock stands that close already (two loops' cycles a few ns apart), it only waits.
    if (pre_step)
    {
      if (next - pre_step_ns_ > now_ns_)
      {
        std::lock_guard<std::mutex> lock(mutex_);
        now_ns_ = next - pre_step_ns_;
        publishClock();
      }
      // The waking loops and who takes in their messages are done with what was sent before; so is
      // a sensor that is not paced and feeds a node the cycle's messages reach (the camera outside
      // a detection task sends a frame when the clock has passed its time, whenever that is): the
      // frame is in before anything of the cycle.
      // Of the nodes the cycle's messages can reach, the threads that take in messages and apply
      // the clock (what a node's callbacks are busy with meanwhile, a frame, does not matter here).
      ProcessWatch some = streamsWatch(waking);
      some.merge(unpacedFeeders(waking));
      some.merge(reachOf(waking, false).withoutMainThreads());
      waitQuiet(some);
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      now_ns_ = next;
      publishClock();
    }
  }
  spinner.stop();
}

}  // namespace vexa_sim

int main(int argc, char** argv)
{
  // Lines reach a log file or pipe as they are written, and are not lost when the program dies.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  ros::init(argc, argv, "sim_vehicle");
  vexa_sim::SimVehicle vehicle;
  vehicle.run();
  return 0;
}
