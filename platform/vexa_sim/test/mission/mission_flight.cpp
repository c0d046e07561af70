// The whole mission in simulation, for the pillar layout ~layout (13, 14, 23, 24) and the A/B
// recognizer's answer ~answer (A_LEFT, A_RIGHT): the programs fly every waypoint in order, both
// avoidance flights through the free pillar positions clear of the occupied ones, lock the ground
// target once and drop over it, strike at the recognised point only, and land; the setpoint
// stream never pauses long enough for the autopilot to drop OFFBOARD.
#include "vexa_sim/world_params.h"
#include "vexa_test.h"

#include <geometry_msgs/PoseStamped.h>
#include <geometry_msgs/TwistStamped.h>
#include <gtest/gtest.h>
#include <mavros_msgs/State.h>
#include <rosgraph_msgs/Log.h>
#include <std_msgs/Empty.h>
#include <std_msgs/Int32.h>
#include <std_msgs/String.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <limits>
#include <memory>
#include <thread>

namespace
{
using vexa_sim::xmlNumber;

struct Place
{
  int id;
  double x, y;
};

struct Waypoint
{
  std::string name;
  double x, y, z;
  int task;
};

// The closest approach of the poses stamped within [from, to] to (x, y): distance and time.
std::pair<double, double> closestApproach(const std::vector<geometry_msgs::PoseStamped>& poses, double from,
                                          double to, double x, double y)
{
  std::pair<double, double> best(std::numeric_limits<double>::infinity(), -1.0);
  for (const auto& p : poses)
  {
    const double t = p.header.stamp.toSec();
    if (t < from || t > to)
      continue;
    const double d = std::hypot(p.pose.position.x - x, p.pose.position.y - y);
    if (d < best.first)
      best = {d, t};
  }
  return best;
}

// The last pose stamped at or before t.
geometry_msgs::PoseStamped poseAt(const std::vector<geometry_msgs::PoseStamped>& poses, double t)
{
  geometry_msgs::PoseStamped at;
  for (const auto& p : poses)
    if (p.header.stamp.toSec() <= t)
      at = p;
  return at;
}

class MissionFlight : public ::testing::Test
{
protected:
  // Everything the mission sends is recorded from the start: the clock runs once this node is up.
  static void SetUpTestSuite()
  {
    ros::NodeHandle nh;
    r_.reset(new Recordings(nh));
  }
  static void TearDownTestSuite() { r_.reset(); }

  void SetUp() override
  {
    layout_ = ros::param::param("~layout", 13);
    answer_ = ros::param::param<std::string>("~answer", "A_LEFT");
    // Every case needs the whole flight: the first one waits for it, the others take its verdict.
    if (!flown_)
    {
      verdict_ = awaitLanding();
      flown_ = true;
    }
    ASSERT_TRUE(verdict_.empty()) << verdict_;
  }

  // The mission ends with the vehicle disarmed in AUTO.LAND. No limit on the wall time it takes (a
  // loaded machine flies the same mission slower): it fails when the simulated clock stands still
  // for kStallWall, or runs past kLandBy without a landing. Returns why it failed, or "".
  static std::string awaitLanding()
  {
    static constexpr double kStallWall = 60.0;  // wall s; the clock may hold some 12 s at one instant
    static constexpr double kLandBy = 300.0;    // simulated s; the mission lands at about 68 s
    auto landed = [] {
      const auto s = r_->states.messages();
      const bool flew = std::any_of(s.begin(), s.end(), [](const mavros_msgs::State& m) { return m.armed; });
      return flew && !s.back().armed && s.back().mode == "AUTO.LAND";
    };
    ros::Time last = ros::Time::now();
    auto moved = std::chrono::steady_clock::now();
    while (!landed())
    {
      if (!ros::ok())
        return "shut down before the landing";
      const ros::Time now = ros::Time::now();
      if (now != last)
      {
        last = now;
        moved = std::chrono::steady_clock::now();
      }
      if (now.toSec() > kLandBy)
        return vexa_test::formatText("the mission did not end with a landing: the simulated clock passed %.0f s", kLandBy);
      if (std::chrono::steady_clock::now() - moved > std::chrono::duration<double>(kStallWall))
        return vexa_test::formatText("the mission did not end with a landing: the simulated clock stood still at "
                                     "%.3f s for %.0f s of wall time",
                                     now.toSec(), kStallWall);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "";
  }

  std::vector<Waypoint> waypoints() const
  {
    XmlRpc::XmlRpcValue list;
    std::vector<Waypoint> out;
    if (!ros::param::get("/sortie_director/waypoints", list))
      return out;
    for (int i = 0; i < list.size(); ++i)
      out.push_back({static_cast<std::string>(list[i]["name"]), xmlNumber(list[i]["x"]), xmlNumber(list[i]["y"]),
                     xmlNumber(list[i]["z"]), static_cast<int>(list[i]["task"])});
    return out;
  }

  // Log lines of the programs with exactly this text.
  size_t linesWithText(const std::string& text) const
  {
    size_t n = 0;
    for (const auto& l : r_->logs.messages())
      if (l.msg == text)
        ++n;
    return n;
  }

  struct Recordings
  {
    explicit Recordings(ros::NodeHandle& nh)
      : poses(nh, "/mavros/local_position/pose", 20000)
      , states(nh, "/mavros/state", 1000)
      , position_sp(nh, "/mavros/setpoint_position/local", 20000)
      , velocity_sp(nh, "/mavros/setpoint_velocity/cmd_vel", 20000)
      , scan_trigger(nh, "/vexa/trigger_detection")
      , return_trigger(nh, "/vexa/trigger_return_avoidance")
      , arrivals(nh, "/vexa/arrived_at_drop_zone")
      , codes(nh, "/vexa/detection_result")
      , downward_trigger(nh, "/vexa/trigger_downward_detection")
      , done(nh, "/vexa/downward_detection_done")
      , payload(nh, "/payload_drop_cmd")
      , logs(nh, "/rosout", 20000)
    {
    }
    vexa_test::Recorder<geometry_msgs::PoseStamped> poses;
    vexa_test::Recorder<mavros_msgs::State> states;
    vexa_test::Recorder<geometry_msgs::PoseStamped> position_sp;
    vexa_test::Recorder<geometry_msgs::TwistStamped> velocity_sp;
    vexa_test::Recorder<std_msgs::Empty> scan_trigger, return_trigger, arrivals;
    vexa_test::Recorder<std_msgs::Int32> codes;
    vexa_test::Recorder<std_msgs::Empty> downward_trigger, done;
    vexa_test::Recorder<std_msgs::String> payload;
    vexa_test::Recorder<rosgraph_msgs::Log> logs;
  };
  static std::unique_ptr<Recordings> r_;
  static bool flown_;
  static std::string verdict_;
  int layout_ = 13;
  std::string answer_;
};
std::unique_ptr<MissionFlight::Recordings> MissionFlight::r_;
bool MissionFlight::flown_ = false;
std::string MissionFlight::verdict_;
}  // namespace

TEST_F(MissionFlight, BothAvoidanceFlightsPassTheFreePositionsClearOfThePillars)
{
  const std::vector<int> occupied_ids = {layout_ / 10, layout_ % 10};
  XmlRpc::XmlRpcValue list;
  ASSERT_TRUE(ros::param::get("/route_pilot/pillars", list));
  std::vector<Place> free, occupied;
  for (int i = 0; i < list.size(); ++i)
  {
    const Place p{static_cast<int>(list[i]["id"]), xmlNumber(list[i]["x"]), xmlNumber(list[i]["y"])};
    (std::count(occupied_ids.begin(), occupied_ids.end(), p.id) ? occupied : free).push_back(p);
  }
  ASSERT_EQ(free.size(), 2u);
  ASSERT_EQ(occupied.size(), 2u);
  const double clearance = ros::param::param("/route_pilot/minimum_clearance", 0.35);

  // One scan, one code: the layout's.
  ASSERT_EQ(r_->codes.size(), 1u);
  EXPECT_EQ(r_->codes.messages()[0].data, layout_);

  // One trigger and one arrival per avoidance flight, in order.
  ASSERT_EQ(r_->scan_trigger.size(), 1u);
  ASSERT_EQ(r_->return_trigger.size(), 1u);
  ASSERT_EQ(r_->arrivals.size(), 2u);
  const double scan = r_->scan_trigger.entries()[0].received.toSec();
  const double ret = r_->return_trigger.entries()[0].received.toSec();
  const double arrived_forward = r_->arrivals.entries()[0].received.toSec();
  const double arrived_back = r_->arrivals.entries()[1].received.toSec();
  EXPECT_LT(scan, arrived_forward);
  EXPECT_LT(arrived_forward, ret);
  EXPECT_LT(ret, arrived_back);

  // Forward: the first free position of the list, then the second; back: the reverse.
  const auto track = r_->poses.messages();
  const auto f1 = closestApproach(track, scan, arrived_forward, free[0].x, free[0].y);
  const auto f2 = closestApproach(track, scan, arrived_forward, free[1].x, free[1].y);
  const auto r1 = closestApproach(track, ret, arrived_back, free[1].x, free[1].y);
  const auto r2 = closestApproach(track, ret, arrived_back, free[0].x, free[0].y);
  EXPECT_LT(f1.first, 0.30) << "forward flight missed position " << free[0].id;  // switch radius 0.25
  EXPECT_LT(f2.first, 0.20) << "forward flight missed position " << free[1].id;  // goal tolerance 0.15
  EXPECT_LT(f1.second, f2.second);
  EXPECT_LT(r1.first, 0.30) << "return flight missed position " << free[1].id;
  EXPECT_LT(r2.first, 0.20) << "return flight missed position " << free[0].id;
  EXPECT_LT(r1.second, r2.second);

  // Never closer to an occupied pillar than the clearance, over the whole flight.
  double closest = std::numeric_limits<double>::infinity();
  for (const auto& p : track)
    for (const auto& o : occupied)
      closest = std::min(closest, std::hypot(p.pose.position.x - o.x, p.pose.position.y - o.y));
  EXPECT_GE(closest, clearance);
  std::cout << "layout " << layout_ << " " << answer_ << ": closest to a pillar " << closest << " m" << std::endl;
  ::testing::Test::RecordProperty("closest_to_pillar", std::to_string(closest));
}

// Each waypoint is reached (within the mission's arrival band) after the one before it, except the
// strike point the answer did not name, which is never flown to.
TEST_F(MissionFlight, FliesEveryWaypointInOrder)
{
  const auto list = waypoints();
  ASSERT_FALSE(list.empty());
  const std::string skipped = answer_ == "A_LEFT" ? "Target_Right" : "Target_Left";
  ASSERT_EQ(std::count_if(list.begin(), list.end(), [&](const Waypoint& w) { return w.name == skipped; }), 1);
  const auto track = r_->poses.messages();
  auto within = [](const geometry_msgs::PoseStamped& p, const Waypoint& w) {
    return std::hypot(p.pose.position.x - w.x, p.pose.position.y - w.y) < 0.15 && std::fabs(p.pose.position.z - w.z) < 0.25;
  };
  size_t from = 0;
  for (const auto& w : list)
  {
    if (w.name == skipped)
    {
      EXPECT_TRUE(std::none_of(track.begin(), track.end(), [&](const geometry_msgs::PoseStamped& p) { return within(p, w); }))
          << "flew to " << w.name;
      continue;
    }
    const auto it = std::find_if(track.begin() + from, track.end(), [&](const geometry_msgs::PoseStamped& p) { return within(p, w); });
    ASSERT_NE(it, track.end()) << "waypoint " << w.name << " not reached after the one before it";
    from = static_cast<size_t>(it - track.begin());
  }
}

TEST_F(MissionFlight, LocksTheGroundTargetOnceAndDropsOverIt)
{
  double target_x = 0, target_y = 0;
  ASSERT_TRUE(ros::param::get("/sim_camera/target_x", target_x));
  ASSERT_TRUE(ros::param::get("/sim_camera/target_y", target_y));
  ASSERT_EQ(r_->downward_trigger.size(), 1u);
  EXPECT_EQ(r_->done.size(), 1u);
  EXPECT_EQ(linesWithText("[DOWNWARD] Black target recognized and centered. Holding overlay until drop complete."), 1u);

  std::vector<double> drops;
  for (const auto& e : r_->payload.entries())
    if (e.msg.data == "servo_1")
      drops.push_back(e.received.toSec());
  ASSERT_EQ(drops.size(), 1u);
  const double locked = r_->done.entries()[0].received.toSec();
  EXPECT_LT(r_->downward_trigger.entries()[0].received.toSec(), locked);
  EXPECT_LT(locked, drops[0]);
  const auto at = poseAt(r_->poses.messages(), drops[0]);
  const double miss = std::hypot(at.pose.position.x - target_x, at.pose.position.y - target_y);
  EXPECT_LT(miss, 0.15) << "released at (" << at.pose.position.x << ", " << at.pose.position.y << ")";
  const double lock_time = locked - r_->downward_trigger.entries()[0].received.toSec();
  std::cout << "layout " << layout_ << " " << answer_ << ": lock " << lock_time << " s after the drop-zone trigger, drop "
            << miss << " m from the target centre" << std::endl;
  ::testing::Test::RecordProperty("drop_distance", std::to_string(miss));
  ::testing::Test::RecordProperty("trigger_to_lock", std::to_string(lock_time));
}

TEST_F(MissionFlight, StrikesAtTheRecognisedPointOnly)
{
  const std::string named = answer_ == "A_LEFT" ? "Target_Left" : "Target_Right";
  const std::string other = answer_ == "A_LEFT" ? "Target_Right" : "Target_Left";
  Waypoint strike{}, unnamed{};
  for (const auto& w : waypoints())
  {
    if (w.name == named)
      strike = w;
    if (w.name == other)
      unnamed = w;
  }
  ASSERT_EQ(strike.task, 4);
  ASSERT_EQ(unnamed.task, 4);
  std::vector<double> strikes;
  for (const auto& e : r_->payload.entries())
    if (e.msg.data == "servo_2")
      strikes.push_back(e.received.toSec());
  ASSERT_EQ(strikes.size(), 1u);
  const auto at = poseAt(r_->poses.messages(), strikes[0]);
  EXPECT_LT(std::hypot(at.pose.position.x - strike.x, at.pose.position.y - strike.y), 0.15);
  EXPECT_GT(std::hypot(at.pose.position.x - unnamed.x, at.pose.position.y - unnamed.y), 1.0);
  // After the drop, before the return avoidance.
  ASSERT_EQ(r_->return_trigger.size(), 1u);
  EXPECT_LT(strikes[0], r_->return_trigger.entries()[0].received.toSec());
}

TEST_F(MissionFlight, LandsDisarmedWithoutLosingOffboardOrPausingTheSetpoints)
{
  const auto track = r_->poses.messages();
  ASSERT_FALSE(track.empty());
  EXPECT_LT(track.back().pose.position.z, 0.02);
  std::vector<std::string> modes;
  for (const auto& s : r_->states.messages())
    if (modes.empty() || modes.back() != s.mode)
      modes.push_back(s.mode);
  EXPECT_EQ(modes, (std::vector<std::string>{"MANUAL", "OFFBOARD", "AUTO.LAND"}));

  // The setpoint stream (either kind, by the programs' stamps) while the vehicle is in OFFBOARD.
  double offboard_from = -1, offboard_to = -1;
  for (const auto& s : r_->states.messages())
  {
    if (s.mode == "OFFBOARD" && offboard_from < 0)
      offboard_from = s.header.stamp.toSec();
    if (s.mode != "OFFBOARD" && offboard_from >= 0 && offboard_to < 0)
      offboard_to = s.header.stamp.toSec();
  }
  ASSERT_GT(offboard_from, 0);
  ASSERT_GT(offboard_to, offboard_from);
  std::vector<double> stamps;
  for (const auto& m : r_->position_sp.messages())
    stamps.push_back(m.header.stamp.toSec());
  for (const auto& m : r_->velocity_sp.messages())
    stamps.push_back(m.header.stamp.toSec());
  std::sort(stamps.begin(), stamps.end());
  double largest = 0, previous = -1;
  for (double t : stamps)
  {
    if (t < offboard_from || t > offboard_to)
      continue;
    if (previous >= 0)
      largest = std::max(largest, t - previous);
    previous = t;
  }
  EXPECT_LE(offboard_to - previous, 0.5);  // up to the landing request
  EXPECT_LE(largest, 0.5);
  std::cout << "layout " << layout_ << " " << answer_ << ": largest setpoint gap in OFFBOARD " << largest << " s" << std::endl;
  ::testing::Test::RecordProperty("largest_setpoint_gap", std::to_string(largest));
}

int main(int argc, char** argv) { return vexa_test::runNodeTests(argc, argv, "mission_test"); }
