// The whole mission in simulation, for the pillar layout given as ~layout (13, 14, 23, 24): the
// programs fly both avoidance flights through the free pillar positions, keep clear of the
// occupied ones, and land; the setpoint stream never pauses long enough for the autopilot to
// drop OFFBOARD.
#include "vexa_test.h"

#include <geometry_msgs/PoseStamped.h>
#include <geometry_msgs/TwistStamped.h>
#include <gtest/gtest.h>
#include <mavros_msgs/State.h>
#include <std_msgs/Empty.h>
#include <std_msgs/Int32.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>

namespace
{
struct Place
{
  int id;
  double x, y;
};

double number(XmlRpc::XmlRpcValue& v)
{
  return v.getType() == XmlRpc::XmlRpcValue::TypeInt ? static_cast<double>(static_cast<int>(v))
                                                     : static_cast<double>(v);
}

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
}  // namespace

TEST(MissionFlight, BothAvoidanceFlightsThroughTheFreePositionsThenLanding)
{
  ros::NodeHandle nh;
  vexa_test::Recorder<geometry_msgs::PoseStamped> poses(nh, "/mavros/local_position/pose", 10000);
  vexa_test::Recorder<mavros_msgs::State> states(nh, "/mavros/state", 1000);
  vexa_test::Recorder<geometry_msgs::PoseStamped> position_sp(nh, "/mavros/setpoint_position/local", 10000);
  vexa_test::Recorder<geometry_msgs::TwistStamped> velocity_sp(nh, "/mavros/setpoint_velocity/cmd_vel", 10000);
  vexa_test::Recorder<std_msgs::Empty> scan_trigger(nh, "/vexa/trigger_detection");
  vexa_test::Recorder<std_msgs::Empty> return_trigger(nh, "/vexa/trigger_return_avoidance");
  vexa_test::Recorder<std_msgs::Empty> arrivals(nh, "/vexa/arrived_at_drop_zone");
  vexa_test::Recorder<std_msgs::Int32> codes(nh, "/vexa/detection_result");

  const int layout = ros::param::param("~layout", 13);
  const std::vector<int> occupied_ids = {layout / 10, layout % 10};
  XmlRpc::XmlRpcValue list;
  ASSERT_TRUE(ros::param::get("/route_pilot/pillars", list));
  std::vector<Place> free, occupied;
  for (int i = 0; i < list.size(); ++i)
  {
    const Place p{static_cast<int>(list[i]["id"]), number(list[i]["x"]), number(list[i]["y"])};
    (std::count(occupied_ids.begin(), occupied_ids.end(), p.id) ? occupied : free).push_back(p);
  }
  ASSERT_EQ(free.size(), 2u);
  ASSERT_EQ(occupied.size(), 2u);
  const double clearance = ros::param::param("/route_pilot/minimum_clearance", 0.35);

  // The clock runs once this node is up; the mission ends with the vehicle disarmed in AUTO.LAND.
  auto landed = [&] {
    const auto s = states.messages();
    const bool flew = std::any_of(s.begin(), s.end(), [](const mavros_msgs::State& m) { return m.armed; });
    return flew && !s.back().armed && s.back().mode == "AUTO.LAND";
  };
  ASSERT_TRUE(vexa_test::waitFor(landed, 120.0)) << "the mission did not end with a landing";

  // One scan, one code: the layout's.
  ASSERT_EQ(codes.size(), 1u);
  EXPECT_EQ(codes.messages()[0].data, layout);

  // One trigger and one arrival per avoidance flight, in order.
  ASSERT_EQ(scan_trigger.size(), 1u);
  ASSERT_EQ(return_trigger.size(), 1u);
  ASSERT_EQ(arrivals.size(), 2u);
  const double scan = scan_trigger.entries()[0].received.toSec();
  const double ret = return_trigger.entries()[0].received.toSec();
  const double arrived_forward = arrivals.entries()[0].received.toSec();
  const double arrived_back = arrivals.entries()[1].received.toSec();
  EXPECT_LT(scan, arrived_forward);
  EXPECT_LT(arrived_forward, ret);
  EXPECT_LT(ret, arrived_back);

  // Forward: the first free position of the list, then the second; back: the reverse.
  const auto track = poses.messages();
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

  // Ends on the ground, disarmed, in AUTO.LAND; OFFBOARD was never lost on the way.
  EXPECT_LT(track.back().pose.position.z, 0.02);
  std::vector<std::string> modes;
  for (const auto& s : states.messages())
    if (modes.empty() || modes.back() != s.mode)
      modes.push_back(s.mode);
  EXPECT_EQ(modes, (std::vector<std::string>{"MANUAL", "OFFBOARD", "AUTO.LAND"}));

  // The setpoint stream (either kind, by the programs' stamps) while the vehicle is in OFFBOARD.
  double offboard_from = -1, offboard_to = -1;
  for (const auto& s : states.messages())
  {
    if (s.mode == "OFFBOARD" && offboard_from < 0)
      offboard_from = s.header.stamp.toSec();
    if (s.mode != "OFFBOARD" && offboard_from >= 0 && offboard_to < 0)
      offboard_to = s.header.stamp.toSec();
  }
  ASSERT_GT(offboard_from, 0);
  ASSERT_GT(offboard_to, offboard_from);
  std::vector<double> stamps;
  for (const auto& m : position_sp.messages())
    stamps.push_back(m.header.stamp.toSec());
  for (const auto& m : velocity_sp.messages())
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
  std::cout << "layout " << layout << ": largest setpoint gap in OFFBOARD " << largest << " s, closest to a pillar "
            << closest << " m, mission " << (arrived_back - scan) << " s from scan to return" << std::endl;
  ::testing::Test::RecordProperty("largest_setpoint_gap", std::to_string(largest));
  ::testing::Test::RecordProperty("closest_to_pillar", std::to_string(closest));
}

int main(int argc, char** argv) { return vexa_test::runNodeTests(argc, argv, "mission_test"); }
