// mission_monitor: prints the simulated mission as it happens, one line per event (the vehicle's
// link, take-off and landing, and the tagged log lines of the programs and stand-ins), and ends
// with a summary once the vehicle has landed and disarmed (exit status 0), or after `timeout`
// simulated seconds or `wall_timeout` wall seconds without that (exit status 2).
#include "vexa_sim/world_params.h"

#include <geometry_msgs/PoseStamped.h>
#include <geometry_msgs/TwistStamped.h>
#include <mavros_msgs/State.h>
#include <ros/ros.h>
#include <rosgraph_msgs/Log.h>
#include <std_msgs/Empty.h>
#include <std_msgs/Int32.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <xmlrpcpp/XmlRpcValue.h>

namespace vexa_sim
{

class MissionMonitor
{
public:
  MissionMonitor() : pnh_("~")
  {
    timeout_ = pnh_.param("timeout", 600.0);
    wall_timeout_ = pnh_.param("wall_timeout", 600.0);
    // The simulated field as the LiDAR has it, else this node's own `layout`/`occupied`/`pillars`.
    const std::string world = ros::param::has("/sim_lidar") ? "/sim_lidar" : pnh_.getNamespace();
    const std::vector<int> occupied = loadOccupied(world);
    for (const auto& p : loadPlaces(world))
      for (int id : occupied)
        if (p.id == id)
          occupied_.push_back(p);

    state_sub_ = nh_.subscribe("/mavros/state", 10, &MissionMonitor::stateCallback, this);
    pose_sub_ = nh_.subscribe("/mavros/local_position/pose", 50, &MissionMonitor::poseCallback, this);
    position_sub_ = nh_.subscribe<geometry_msgs::PoseStamped>(
        "/mavros/setpoint_position/local", 50,
        [this](const geometry_msgs::PoseStamped::ConstPtr& m) { setpoints_.push_back(m->header.stamp.toSec()); });
    velocity_sub_ = nh_.subscribe<geometry_msgs::TwistStamped>(
        "/mavros/setpoint_velocity/cmd_vel", 50,
        [this](const geometry_msgs::TwistStamped::ConstPtr& m) { setpoints_.push_back(m->header.stamp.toSec()); });
    code_sub_ = nh_.subscribe<std_msgs::Int32>("/vexa/detection_result", 10,
                                               [this](const std_msgs::Int32::ConstPtr& m) { code_ = m->data; });
    arrival_sub_ = nh_.subscribe<std_msgs::Empty>("/vexa/arrived_at_drop_zone", 10,
                                                  [this](const std_msgs::Empty::ConstPtr&) { ++arrivals_; });
    rosout_sub_ = nh_.subscribe("/rosout", 100, &MissionMonitor::logCallback, this);
    watchdog_ = nh_.createWallTimer(ros::WallDuration(0.2), &MissionMonitor::watchdog, this);
    process_start_ = std::chrono::steady_clock::now();
    wall_start_ = process_start_;
    // Times are printed from the clock's start: the vehicle's, else the first time seen here.
    ros::param::param("/sim_vehicle/start_time", sim_start_, -1.0);
    ros::Time::waitForValid();
    simNow();
  }

  int exitStatus() const { return exit_status_; }

private:
  double simNow()
  {
    const double t = ros::Time::now().toSec();
    if (sim_start_ < 0 && t > 0)
      sim_start_ = t;
    if (!clock_moving_ && sim_start_ >= 0 && t > sim_start_)
    {
      // Wall time counts from the moment the simulated clock starts running.
      clock_moving_ = true;
      wall_start_ = std::chrono::steady_clock::now();
    }
    return sim_start_ < 0 ? 0.0 : t - sim_start_;
  }

  // Printed at the simulated time the event happened (its message's stamp): under a fast clock
  // this process may see a message a little later.
  void event(const std::string& text, const ros::Time& stamp)
  {
    ++events_;
    simNow();
    std::printf("%8.2f s  %s\n", sim_start_ < 0 ? 0.0 : stamp.toSec() - sim_start_, text.c_str());
    std::fflush(stdout);
  }

  void stateCallback(const mavros_msgs::State::ConstPtr& s)
  {
    if (s->connected && !connected_)
      event("[VEHICLE] MAVROS link up.", s->header.stamp);
    connected_ = s->connected;
    if (modes_.empty() || modes_.back().second != s->mode)
      modes_.emplace_back(s->header.stamp.toSec(), s->mode);
    if (s->armed)
      was_armed_ = true;
    if (was_armed_ && !s->armed && s->mode == "AUTO.LAND" && !done_)
    {
      // The summary waits a moment for the log lines still on their way.
      end_stamp_ = s->header.stamp.toSec();
      done_ = true;
      end_wall_ = std::chrono::steady_clock::now();
      summary_timer_ = nh_.createWallTimer(ros::WallDuration(0.3), [this](const ros::WallTimerEvent&) {
        finish(true, "Mission complete: landed and disarmed.");
      }, true);
    }
  }

  void poseCallback(const geometry_msgs::PoseStamped::ConstPtr& p)
  {
    simNow();
    const double x = p->pose.position.x, y = p->pose.position.y, z = p->pose.position.z;
    if (has_pose_)
      path_ += std::sqrt((x - px_) * (x - px_) + (y - py_) * (y - py_) + (z - pz_) * (z - pz_));
    has_pose_ = true;
    px_ = x;
    py_ = y;
    pz_ = z;
    if (!airborne_ && z > 0.1)
    {
      airborne_ = true;
      char line[100];
      std::snprintf(line, sizeof(line), "[VEHICLE] Take-off from (%.2f, %.2f).", x, y);
      event(line, p->header.stamp);
    }
    if (airborne_)
      for (const auto& pillar : occupied_)
        closest_ = std::min(closest_, std::hypot(x - pillar.x, y - pillar.y));
  }

  // Largest time between consecutive setpoints (either kind, by their stamps) while the vehicle
  // reported OFFBOARD.
  double largestOffboardGap() const
  {
    std::vector<double> stamps = setpoints_;
    std::sort(stamps.begin(), stamps.end());
    auto offboardAt = [this](double t) {
      std::string mode;
      for (const auto& m : modes_)
        if (m.first <= t)
          mode = m.second;
      return mode == "OFFBOARD";
    };
    double gap = 0.0;
    for (size_t i = 1; i < stamps.size(); ++i)
      if (offboardAt(stamps[i - 1]) && offboardAt(stamps[i]))
        gap = std::max(gap, stamps[i] - stamps[i - 1]);
    return gap;
  }

  void logCallback(const rosgraph_msgs::Log::ConstPtr& log)
  {
    std::string text = log->msg;
    // Drop the colour codes some lines carry.
    for (size_t e = text.find('\033'); e != std::string::npos; e = text.find('\033'))
    {
      const size_t m = text.find('m', e);
      text.erase(e, m == std::string::npos ? std::string::npos : m - e + 1);
    }
    if (text.empty() || text[0] != '[' || text.find("Waiting for") != std::string::npos ||
        log->level < rosgraph_msgs::Log::INFO)
      return;
    const char* level = log->level >= rosgraph_msgs::Log::ERROR ? "ERROR " : log->level >= rosgraph_msgs::Log::WARN ? "WARN  " : "";
    event(level + text, log->header.stamp);
  }

  void watchdog(const ros::WallTimerEvent&)
  {
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - process_start_).count();
    if (done_)
      return;
    if (simNow() > timeout_)
      finish(false, "Mission timed out in simulated time.");
    else if (wall > wall_timeout_)
      finish(false, "Mission timed out in wall time.");
  }

  void finish(bool landed, const std::string& verdict)
  {
    if (!done_)
      end_wall_ = std::chrono::steady_clock::now();
    done_ = true;
    exit_status_ = landed ? 0 : 2;
    const double sim = (end_stamp_ > 0 ? end_stamp_ : ros::Time::now().toSec()) - std::max(sim_start_, 0.0);
    const double wall = std::chrono::duration<double>(end_wall_ - wall_start_).count();
    std::printf("\n%s\n", verdict.c_str());
    std::printf("  simulated time          %.1f s\n", sim);
    std::printf("  wall time               %.1f s\n", wall);
    std::printf("  speed-up                %.1fx\n", wall > 0 ? sim / wall : 0.0);
    std::printf("  path length             %.2f m\n", path_);
    if (code_ >= 0)
      std::printf("  combination code        %02d\n", code_);
    else
      std::printf("  combination code        none\n");
    std::printf("  arrivals                %d\n", arrivals_);
    std::printf("  largest setpoint gap    %.3f s (in OFFBOARD)\n", largestOffboardGap());
    if (closest_ < std::numeric_limits<double>::infinity())
      std::printf("  closest to a pillar     %.2f m (horizontal, to an occupied position)\n", closest_);
    std::printf("  events                  %d\n", events_);
    std::fflush(stdout);
    ros::shutdown();
  }

  ros::NodeHandle nh_, pnh_;
  ros::Subscriber state_sub_, pose_sub_, position_sub_, velocity_sub_, code_sub_, arrival_sub_, rosout_sub_;
  ros::WallTimer watchdog_, summary_timer_;
  std::chrono::steady_clock::time_point process_start_, wall_start_, end_wall_;
  double timeout_ = 600, wall_timeout_ = 600;
  std::vector<PillarPlace> occupied_;

  double sim_start_ = -1;
  bool connected_ = false, was_armed_ = false, airborne_ = false, done_ = false;
  bool has_pose_ = false, clock_moving_ = false;
  double px_ = 0, py_ = 0, pz_ = 0, path_ = 0;
  double closest_ = std::numeric_limits<double>::infinity();
  std::vector<double> setpoints_;
  std::vector<std::pair<double, std::string>> modes_;
  double end_stamp_ = -1;
  int code_ = -1, arrivals_ = 0, events_ = 0, exit_status_ = 2;
};

}  // namespace vexa_sim

int main(int argc, char** argv)
{
  ros::init(argc, argv, "mission_monitor");
  vexa_sim::MissionMonitor monitor;
  ros::spin();
  return monitor.exitStatus();
}
