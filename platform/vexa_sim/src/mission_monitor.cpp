// mission_monitor: prints the simulated mission as it happens, one line per event (the vehicle's
// link, take-off and landing, and the tagged log lines of the programs and stand-ins) at the ROS
// time it happened, in that order, and ends with a summary once the vehicle has landed and disarmed
// (exit status 0), or after `timeout` simulated seconds or `wall_timeout` wall seconds without that
// (exit status 2); stopped by SIGINT, it exits 130 without one.
//
// Lines logged while the nodes come up mostly miss /rosout (a subscriber connects only after the
// node has advertised, and a node logs its start-up lines right away): with `log`, the programs'
// log file, the lines logged before the clock's start come from there.
//
//   mission_monitor --tail N LOG    prints the last N lines of the programs' log LOG in the order
//                                   of their simulated times, without colour codes (no ROS master)
#include "vexa_sim/time_ordered_lines.h"
#include "vexa_sim/world_params.h"

#include <geometry_msgs/PoseStamped.h>
#include <geometry_msgs/TwistStamped.h>
#include <mavros_msgs/State.h>
#include <ros/ros.h>
#include <rosgraph_msgs/Log.h>
#include <std_msgs/Empty.h>
#include <std_msgs/Int32.h>
#include <std_msgs/String.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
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
    order_delay_ = pnh_.param("order_delay", 0.3);
    const std::string log = pnh_.param<std::string>("log", "");
    if (!log.empty())
      log_file_.reset(new GrowingFile(log));
    // The simulated field as the LiDAR has it, else this node's own `layout`/`occupied`/`pillars`.
    const std::string world = ros::param::has("/sim_lidar") ? "/sim_lidar" : pnh_.getNamespace();
    const std::vector<int> occupied = loadOccupied(world);
    for (const auto& p : loadPlaces(world))
      for (int id : occupied)
        if (p.id == id)
          occupied_.push_back(p);
    // The ground target's centre as the downward camera has it, else this node's own.
    const std::string camera = pnh_.param<std::string>("camera", "/sim_camera");
    has_target_ = (ros::param::get(camera + "/target_x", target_x_) && ros::param::get(camera + "/target_y", target_y_)) ||
                  (pnh_.getParam("target_x", target_x_) && pnh_.getParam("target_y", target_y_));
    loadStrikePoints(pnh_.param<std::string>("mission", "/sortie_director"));

    state_sub_ = nh_.subscribe("/mavros/state", 10, &MissionMonitor::stateCallback, this);
    // Every pose counts (path, closest approach, where the payload went): a long queue for a loaded machine.
    pose_sub_ = nh_.subscribe("/mavros/local_position/pose", 1000, &MissionMonitor::poseCallback, this);
    position_sub_ = nh_.subscribe<geometry_msgs::PoseStamped>(
        "/mavros/setpoint_position/local", 50,
        [this](const geometry_msgs::PoseStamped::ConstPtr& m) { setpoint(m->header.stamp); });
    velocity_sub_ = nh_.subscribe<geometry_msgs::TwistStamped>(
        "/mavros/setpoint_velocity/cmd_vel", 50,
        [this](const geometry_msgs::TwistStamped::ConstPtr& m) { setpoint(m->header.stamp); });
    // What happened comes from the messages; when, from the lines their senders logged (missionMark).
    code_sub_ = nh_.subscribe<std_msgs::Int32>("/vexa/detection_result", 10,
                                               [this](const std_msgs::Int32::ConstPtr& m) { code_ = m->data; });
    arrival_sub_ = nh_.subscribe<std_msgs::Empty>("/vexa/arrived_at_drop_zone", 10,
                                                  [this](const std_msgs::Empty::ConstPtr&) { ++arrivals_; });
    answer_sub_ = nh_.subscribe<std_msgs::String>("/vexa/target_recognition_result", 10,
                                                  [this](const std_msgs::String::ConstPtr& m) { answers_.push_back(m->data); });
    payload_sub_ = nh_.subscribe("/payload_drop_cmd", 10, &MissionMonitor::payloadCallback, this);
    rosout_sub_ = nh_.subscribe("/rosout", 100, &MissionMonitor::logCallback, this);
    watchdog_ = nh_.createWallTimer(ros::WallDuration(0.1), &MissionMonitor::watchdog, this);
    process_start_ = std::chrono::steady_clock::now();
    wall_start_ = process_start_;
    // Time-outs and the speed-up count from the clock's start: the vehicle's, else the first time
    // seen here.
    ros::param::param("/sim_vehicle/start_time", sim_start_, -1.0);
    clock_start_ = std::max(sim_start_, 0.0);
    ros::Time::waitForValid();
    simNow();
  }

  int exitStatus() const { return exit_status_; }
  bool finished() const { return done_; }

private:
  using WallClock = std::chrono::steady_clock;

  struct StrikePoint
  {
    std::string name;
    double x, y;
  };

  void loadStrikePoints(const std::string& mission)
  {
    XmlRpc::XmlRpcValue list;
    if (!ros::param::get(mission + "/waypoints", list) || list.getType() != XmlRpc::XmlRpcValue::TypeArray)
      return;
    for (int i = 0; i < list.size(); ++i)
    {
      XmlRpc::XmlRpcValue& w = list[i];
      if (w.getType() != XmlRpc::XmlRpcValue::TypeStruct || !w.hasMember("task") || !w.hasMember("x") ||
          !w.hasMember("y") || w["task"].getType() != XmlRpc::XmlRpcValue::TypeInt || static_cast<int>(w["task"]) != 4)
        continue;
      const std::string name = w.hasMember("name") ? static_cast<std::string>(w["name"]) : std::string();
      strike_points_.push_back({name, xmlNumber(w["x"]), xmlNumber(w["y"])});
    }
  }

  // Simulated seconds since the clock's start.
  double simNow()
  {
    const double t = ros::Time::now().toSec();
    if (sim_start_ < 0 && t > 0)
      sim_start_ = t;
    if (!clock_moving_ && sim_start_ >= 0 && t > sim_start_)
    {
      // Wall time counts from the moment the simulated clock starts running.
      clock_moving_ = true;
      wall_start_ = WallClock::now();
    }
    return sim_start_ < 0 ? 0.0 : t - sim_start_;
  }

  // An event at the ROS time it happened (its message's stamp, as the programs log it). Lines
  // from different processes arrive in any order: they wait `order_delay` wall seconds and go out
  // by time.
  void event(const std::string& text, double time)
  {
    ++events_;
    pending_.add(lineInstant(time), text, WallClock::now(), instantOrder(text));
  }
  void event(const std::string& text, const ros::Time& stamp) { event(text, stamp.toSec()); }

  // Up to the clock's start; time 0: logged before the node had the clock. The start instant
  // counts too: the clock holds there while the nodes take it in, and a line of it (the first
  // camera info, sent at the jump) is stamped at the start or at the standby time before it as
  // the receiver happens to have the clock.
  bool beforeClockStart(double time) const { return time <= 0 || time <= clock_start_; }

  // The log file's lines from before the clock's start: without a simulated time (logged before
  // the node had the clock, ROS time 0) or stamped before the start. Whether a node had the clock
  // by then depends on how fast it came up: they all go out as start-up lines, at time 0.
  void readStartupLines()
  {
    if (!log_file_)
      return;
    for (const auto& raw : log_file_->newLines())
    {
      const std::string line = withoutTerminalCodes(raw);
      std::string severity, message;
      if (!consoleLine(line, severity, message))
        continue;
      double t;
      if (simulatedStamp(line, t) && !beforeClockStart(t))
        continue;
      const std::string text = eventLine(severity, message);
      if (!text.empty())
        event(text, 0.0);
    }
  }

  void flush(bool all)
  {
    // The start-up lines come in while the nodes come up, in any order and for as long as that
    // takes: none goes out before the clock has run for `order_delay` of wall time.
    if (!all && (!clock_moving_ || WallClock::now() - wall_start_ < std::chrono::duration<double>(order_delay_)))
      return;
    const auto lines = all ? pending_.takeAll()
                           : pending_.takeWaited(WallClock::now(), std::chrono::duration_cast<WallClock::duration>(
                                                                       std::chrono::duration<double>(order_delay_)));
    for (const auto& line : lines)
      if (beforeClockStart(line.first))
        std::printf("  start-up  %s\n", line.second.c_str());
      else
        std::printf("%8.2f s  %s\n", line.first, line.second.c_str());
    std::fflush(stdout);
  }

  void stateCallback(const mavros_msgs::State::ConstPtr& s)
  {
    const double t = s->header.stamp.toSec();
    if (s->connected && !connected_)
      event("[VEHICLE] MAVROS link up.", s->header.stamp);
    connected_ = s->connected;
    if (modes_.empty() || modes_.back().second != s->mode)
      modes_.emplace_back(s->header.stamp.toSec(), s->mode);
    if (s->mode == "OFFBOARD" && offboard_time_ < 0)
      offboard_time_ = t;
    if (s->armed && !was_armed_)
      armed_time_ = t;
    if (s->armed)
      was_armed_ = true;
    mode_ = s->mode;
    if (was_armed_ && !s->armed && s->mode == "AUTO.LAND" && !done_)
    {
      // The summary waits a moment for the log lines still on their way.
      end_stamp_ = s->header.stamp.toSec();
      done_ = true;
      end_wall_ = WallClock::now();
      summary_timer_ = nh_.createWallTimer(ros::WallDuration(order_delay_ + 0.2), [this](const ros::WallTimerEvent&) {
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
    track_.push_back({p->header.stamp.toSec(), x, y});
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

  void setpoint(const ros::Time& stamp)
  {
    setpoints_.push_back(stamp.toSec());
    // In wall time, as the vehicle got them while it reported OFFBOARD.
    const auto now = WallClock::now();
    if (mode_ == "OFFBOARD" && has_wall_setpoint_)
      largest_wall_gap_ = std::max(largest_wall_gap_, std::chrono::duration<double>(now - last_wall_setpoint_).count());
    last_wall_setpoint_ = now;
    has_wall_setpoint_ = mode_ == "OFFBOARD";
  }

  void payloadCallback(const std_msgs::String::ConstPtr& m)
  {
    if (m->data == "servo_1")
      ++drops_;
    else
    {
      strike_command_ = m->data;
      ++strikes_;
    }
  }

  void mark(MissionMark what, double time)
  {
    if (what != MissionMark::kNone)
      marks_[what].push_back(time);
  }
  // Every time of a moment, in the order they were logged.
  std::vector<double> all(MissionMark what) const
  {
    const auto found = marks_.find(what);
    return found == marks_.end() ? std::vector<double>() : found->second;
  }
  // Its last time, or none.
  std::vector<double> last(MissionMark what) const
  {
    const std::vector<double> times = all(what);
    return times.empty() ? times : std::vector<double>{times.back()};
  }

  // Where the vehicle was at `time`: its last pose stamped at or before it.
  bool positionAt(double time, double& x, double& y) const
  {
    const auto after = std::upper_bound(track_.begin(), track_.end(), time,
                                        [](double t, const TrackPoint& p) { return t < p.time; });
    if (after == track_.begin())
      return false;
    x = std::prev(after)->x;
    y = std::prev(after)->y;
    return true;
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
    // Those from before the clock's start come from the log file, when there is one.
    if (log_file_ && beforeClockStart(log->header.stamp.toSec()))
      return;
    using L = rosgraph_msgs::Log;
    const char* severity =
        log->level >= L::ERROR ? "ERROR" : log->level >= L::WARN ? "WARN" : log->level >= L::INFO ? "INFO" : "DEBUG";
    // The clock says so when it lost step with a loop: this run's times may differ from another's.
    if (log->level >= L::WARN && log->msg.find("not repeatable") != std::string::npos)
      ++unrepeatable_;
    // The clock's wall-time figures differ in every run: with the summary's, not among the events.
    static const std::string held = "[VEHICLE] Clock held ";
    if (log->msg.compare(0, held.size(), held) == 0)
    {
      clock_held_ = log->msg.substr(held.size());
      return;
    }
    const std::string text = eventLine(severity, log->msg);
    if (!text.empty())
      event(text, log->header.stamp);
    mark(missionMark(text), log->header.stamp.toSec());
  }

  void watchdog(const ros::WallTimerEvent&)
  {
    const double wall = std::chrono::duration<double>(WallClock::now() - process_start_).count();
    if (done_)
      return;
    readStartupLines();
    flush(false);
    if (simNow() > timeout_)
      finish(false, "Mission timed out in simulated time.");
    else if (wall > wall_timeout_)
      finish(false, "Mission timed out in wall time.");
  }

  static std::string times(const std::vector<double>& ts)
  {
    std::string out;
    char t[32];
    for (double v : ts)
    {
      std::snprintf(t, sizeof(t), "%s%.2f", out.empty() ? "" : " ", v);
      out += t;
    }
    return out.empty() ? "none" : out;
  }

  void finish(bool landed, const std::string& verdict)
  {
    if (!done_)
      end_wall_ = WallClock::now();
    done_ = true;
    flush(true);
    exit_status_ = landed ? 0 : 2;
    const double sim = (end_stamp_ > 0 ? end_stamp_ : ros::Time::now().toSec()) - std::max(sim_start_, 0.0);
    const double wall = std::chrono::duration<double>(end_wall_ - wall_start_).count();
    std::printf("\n%s\n", verdict.c_str());
    std::printf("  simulated time          %.1f s\n", sim);
    std::printf("  wall time               %.1f s\n", wall);
    std::printf("  speed-up                %.1fx\n", wall > 0 ? sim / wall : 0.0);
    if (!clock_held_.empty())
      std::printf("  clock held              %s\n", clock_held_.c_str());
    std::printf("  path length             %.2f m\n", path_);
    if (code_ >= 0)
      std::printf("  combination code        %02d\n", code_);
    else
      std::printf("  combination code        none\n");
    std::printf("  arrivals                %d\n", arrivals_);
    std::string answers;
    for (const auto& a : answers_)
      answers += (answers.empty() ? "" : ", ") + a;
    std::printf("  answer                  %s\n", answers.empty() ? "none" : answers.c_str());
    double strike_x = 0, strike_y = 0, drop_x = 0, drop_y = 0;
    const std::vector<double> strike_time = last(MissionMark::kStrike), drop_time = last(MissionMark::kDrop);
    const bool strike_at = strikes_ > 0 && !strike_time.empty() && positionAt(strike_time[0], strike_x, strike_y);
    const bool drop_at = drops_ > 0 && !drop_time.empty() && positionAt(drop_time[0], drop_x, drop_y);
    if (strike_at)
    {
      // The strike point nearest to where the vehicle was at the strike command.
      const StrikePoint* nearest = nullptr;
      double d = std::numeric_limits<double>::infinity();
      for (const auto& p : strike_points_)
        if (std::hypot(strike_x - p.x, strike_y - p.y) < d)
        {
          d = std::hypot(strike_x - p.x, strike_y - p.y);
          nearest = &p;
        }
      if (nearest)
        std::printf("  strike fired at         %s (%.2f m away), '%s' x%d\n", nearest->name.c_str(), d,
                    strike_command_.c_str(), strikes_);
      else
        std::printf("  strike fired at         (%.2f, %.2f), '%s' x%d\n", strike_x, strike_y, strike_command_.c_str(),
                    strikes_);
    }
    else if (strikes_ > 0)
      std::printf("  strike fired at         '%s' x%d (where: no line or pose of it)\n", strike_command_.c_str(), strikes_);
    else
      std::printf("  strike fired at         none\n");
    if (drop_at && has_target_)
      std::printf("  drop point              %.3f m from the target centre (horizontal), x%d\n",
                  std::hypot(drop_x - target_x_, drop_y - target_y_), drops_);
    else if (drop_at)
      std::printf("  drop point              (%.2f, %.2f), x%d\n", drop_x, drop_y, drops_);
    else if (drops_ > 0)
      std::printf("  drop point              x%d (where: no line or pose of it)\n", drops_);
    else
      std::printf("  drop point              none\n");
    const std::vector<double> trigger = last(MissionMark::kDownward), locks = all(MissionMark::kLock);
    if (!trigger.empty() && !locks.empty())
      std::printf("  trigger to lock         %.2f s\n", locks.front() - trigger[0]);
    else
      std::printf("  trigger to lock         none\n");
    std::printf("  largest setpoint gap    %.3f s (in OFFBOARD; %.3f s of wall time)\n", largestOffboardGap(),
                largest_wall_gap_);
    if (closest_ < std::numeric_limits<double>::infinity())
      std::printf("  closest to a pillar     %.2f m (horizontal, to an occupied position)\n", closest_);
    std::printf("  events                  %d\n", events_);
    if (unrepeatable_ > 0)
      std::printf("  not repeatable          the clock lost step with the programs (%d WARN line%s above)\n",
                  unrepeatable_, unrepeatable_ == 1 ? "" : "s");
    std::printf("  times (s)               OFFBOARD %.2f, armed %.2f, code %s, arrivals %s, lock %s, drop %s, "
                "strike %s, landed %s\n",
                offboard_time_, armed_time_, times(last(MissionMark::kCode)).c_str(),
                times(all(MissionMark::kArrival)).c_str(), times(locks).c_str(), times(drop_time).c_str(),
                times(strike_time).c_str(),
                times(end_stamp_ > 0 ? std::vector<double>{end_stamp_} : std::vector<double>()).c_str());
    std::fflush(stdout);
    ros::shutdown();
  }

  ros::NodeHandle nh_, pnh_;
  ros::Subscriber state_sub_, pose_sub_, position_sub_, velocity_sub_, code_sub_, arrival_sub_, answer_sub_,
      payload_sub_, rosout_sub_;
  ros::WallTimer watchdog_, summary_timer_;
  WallClock::time_point process_start_, wall_start_, end_wall_;
  double timeout_ = 600, wall_timeout_ = 600, order_delay_ = 0.3;
  std::vector<PillarPlace> occupied_;
  std::vector<StrikePoint> strike_points_;
  bool has_target_ = false;
  double target_x_ = 0, target_y_ = 0;

  std::unique_ptr<GrowingFile> log_file_;
  TimeOrderedLines pending_;
  double sim_start_ = -1, clock_start_ = 0;
  bool connected_ = false, was_armed_ = false, airborne_ = false, done_ = false;
  bool has_pose_ = false, clock_moving_ = false;
  std::string mode_;
  double px_ = 0, py_ = 0, pz_ = 0, path_ = 0;
  double closest_ = std::numeric_limits<double>::infinity();
  std::vector<double> setpoints_;
  WallClock::time_point last_wall_setpoint_;
  bool has_wall_setpoint_ = false;
  double largest_wall_gap_ = 0.0;
  std::vector<std::pair<double, std::string>> modes_;
  struct TrackPoint
  {
    double time, x, y;
  };
  std::vector<TrackPoint> track_;  // every pose, by stamp
  double end_stamp_ = -1, offboard_time_ = -1, armed_time_ = -1;
  std::map<MissionMark, std::vector<double>> marks_;  // the summary's moments, by the senders' lines
  std::vector<std::string> answers_;
  int arrivals_ = 0, drops_ = 0, strikes_ = 0;
  std::string strike_command_;
  std::string clock_held_;  // the vehicle's "Clock held ..." line, but its first words
  int code_ = -1, events_ = 0, exit_status_ = 2, unrepeatable_ = 0;
};

}  // namespace vexa_sim

namespace
{
volatile std::sig_atomic_t g_interrupted = 0;

void onSigint(int)
{
  g_interrupted = 1;
  ros::requestShutdown();
}
}  // namespace

int main(int argc, char** argv)
{
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc > 1 && std::string(argv[1]) == "--tail")
  {
    char* end = nullptr;
    const long count = argc == 4 ? std::strtol(argv[2], &end, 10) : -1;
    std::ifstream log(argc == 4 ? argv[3] : "");
    if (count < 0 || *end != '\0' || !log)
    {
      std::fprintf(stderr, "usage: mission_monitor --tail N LOG (LOG a readable file)\n");
      return 2;
    }
    for (const auto& line : vexa_sim::timeOrderedTail(log, static_cast<size_t>(count)))
      std::printf("%s\n", line.c_str());
    return 0;
  }
  ros::init(argc, argv, "mission_monitor", ros::init_options::NoSigintHandler);
  std::signal(SIGINT, onSigint);
  vexa_sim::MissionMonitor monitor;
  ros::spin();
  // Interrupted before the mission ended: the shell's status for SIGINT, so that a script tells it
  // from a mission that failed.
  return g_interrupted && !monitor.finished() ? 130 : monitor.exitStatus();
}
