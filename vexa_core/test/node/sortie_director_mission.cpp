// The example mission of config/waypoints.yaml flown end to end by sortie_director, with the test
// playing MAVROS (a vehicle that flies exactly to each setpoint), route_pilot (both avoidance
// flights), ground_target_seeker and the A/B recognizer (one invalid answer, then a valid one
// while the vehicle holds at the hover point).
#include "sortie_director_fixture.h"

#include <gtest/gtest.h>

#include <atomic>

using director_test::Event;
using director_test::FakeWorld;
using vexa_test::LogLine;
using vexa_test::NodeProcess;

namespace
{
const double kPeriod = 0.05;  // the configured 20 Hz
const std::string kCmd = "/vexa/target_recognition_cmd";

std::vector<std::string> missionLines(const std::vector<LogLine>& lines)
{
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.text.rfind("[FSM]", 0) == 0 && l.text.rfind("[FSM] Waiting for ", 0) != 0)
      out.push_back(l.level + " " + l.text);
  return out;
}

bool noSetpointBetween(const std::vector<geometry_msgs::PoseStamped>& sps, const ros::Time& from,
                       const ros::Time& to)
{
  for (const auto& sp : sps)
    if (sp.header.stamp >= from && sp.header.stamp <= to)
      return false;
  return true;
}
}  // namespace

TEST(DirectorMission, ExampleMissionEndToEnd)
{
  FakeWorld w(kPeriod);
  w.setPose(0.0, 0.0, 0.0, 0.0);
  w.follow(true);

  // The helper programs, answering on the events the mission program sends.
  std::atomic<int> starts{0};
  w.onEvent([&](const Event& e) {
    if (e.topic == "/vexa/trigger_downward_detection")
      w.publishDownwardDone();
    if (e.topic == kCmd && e.data == "START_AB_LAYOUT" && ++starts == 1)
      w.publishResult("a_left");  // the first recognition fails
  });

  NodeProcess node("sortie_director");
  ASSERT_TRUE(w.connected());
  ASSERT_TRUE(w.startUp());

  auto count = [&](const std::string& topic) { return w.eventCount(topic); };
  auto eventTime = [&](const std::string& topic, size_t n) {
    std::vector<Event> of;
    for (const auto& e : w.events())
      if (e.topic == topic)
        of.push_back(e);
    return of.at(n).time;
  };

  // Takeoff, pillar scan point, first turn: the scan trigger.
  ASSERT_TRUE(w.cycleUntil([&] { return count("/vexa/trigger_detection") == 1; }, 30.0));
  const ros::Time scan_trigger = eventTime("/vexa/trigger_detection", 0);
  const double scan_yaw = director_test::yawOf(w.pose().orientation);
  EXPECT_NEAR(scan_yaw, M_PI / 2, 0.08);

  // route_pilot flies the forward route to the second free pillar position (code 13: 2 then 4).
  w.follow(false);
  w.setPose(-2.05, -1.8, 0.8, scan_yaw);
  w.quietSteps(20);
  const ros::Time forward_done = w.now();
  const size_t before_forward = w.setpointCount();
  w.publishArrived();
  w.quietSteps(200, [&] { return w.setpointCount() > before_forward; });
  ASSERT_GT(w.setpointCount(), before_forward);
  EXPECT_TRUE(noSetpointBetween(w.setpoints(), scan_trigger, forward_done));
  // Position control resumes from where route_pilot stopped.
  const auto resumed = w.setpoints()[before_forward];
  EXPECT_EQ(resumed.pose.position.x, -2.05);
  EXPECT_EQ(resumed.pose.position.y, -1.8);
  EXPECT_EQ(resumed.pose.position.z, 0.8);
  w.follow(true);

  // Second turn, recognition while flying (invalid, retried), hold at the hover point.
  ASSERT_TRUE(w.cycleUntil(
      [&] {
        return !vexa_test::linesContaining(node.lines(), "Holding at recognition point").empty();
      },
      30.0));
  EXPECT_EQ(w.eventData(kCmd), (std::vector<std::string>{"START_AB_LAYOUT", "STOP", "START_AB_LAYOUT"}));
  w.publishResult("A_LEFT");

  // Drop zone, detection, drop, strike at Target_Left, return avoidance trigger.
  ASSERT_TRUE(w.cycleUntil([&] { return count("/vexa/trigger_return_avoidance") == 1; }, 60.0));
  const ros::Time return_trigger = eventTime("/vexa/trigger_return_avoidance", 0);

  // route_pilot flies back to the first free pillar position.
  w.follow(false);
  w.setPose(-0.8, -1.8, 0.8, director_test::yawOf(w.pose().orientation));
  w.quietSteps(20);
  const ros::Time return_done = w.now();
  const size_t before_return = w.setpointCount();
  w.publishArrived();
  w.quietSteps(200, [&] { return w.setpointCount() > before_return; });
  ASSERT_GT(w.setpointCount(), before_return);
  EXPECT_TRUE(noSetpointBetween(w.setpoints(), return_trigger, return_done));
  EXPECT_EQ(w.setpoints()[before_return].pose.position.x, -0.8);
  EXPECT_EQ(w.setpoints()[before_return].pose.position.y, -1.8);
  w.follow(true);

  // Home approach, home, landing.
  auto landCalls = [&] {
    size_t n = 0;
    for (const auto& c : w.calls())
      n += c.what == "AUTO.LAND";
    return n;
  };
  ASSERT_TRUE(w.cycleUntil([&] { return landCalls() == 1; }, 30.0));
  const ros::Time land = w.calls().back().time;
  // The autopilot lands: mode AUTO.LAND, then disarmed. Nothing more is sent.
  w.follow(false);
  w.quietSteps(60);
  w.setArmed(false);
  w.quietSteps(140);
  EXPECT_TRUE(noSetpointBetween(w.setpoints(), land, w.now()));

  // Every request: OFFBOARD and arming once each (both accepted), then the landing, once.
  const auto calls = w.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].what, "OFFBOARD");
  EXPECT_EQ(calls[1].what, "arm");
  EXPECT_EQ(calls[2].what, "AUTO.LAND");

  // What went to the other programs, in order.
  std::vector<std::string> sent;
  for (const auto& e : w.events())
    sent.push_back(e.topic + (e.data.empty() ? "" : " " + e.data));
  const std::vector<std::string> expected_sent = {
      "/vexa/trigger_detection",
      kCmd + " START_AB_LAYOUT",
      kCmd + " STOP",
      kCmd + " START_AB_LAYOUT",
      kCmd + " STOP",
      "/vexa/trigger_downward_detection",
      "/payload_drop_cmd servo_1",
      "/vexa/drop_complete",
      "/payload_drop_cmd servo_2",
      "/vexa/trigger_return_avoidance",
  };
  EXPECT_EQ(sent, expected_sent);

  // At the drop zone the setpoint went down by drop_descent and came back to its altitude.
  double lowest = 1e9;
  for (const auto& sp : w.setpoints())
    if (sp.pose.position.x == -3.6 && sp.pose.position.y == -3.4)
      lowest = std::min(lowest, sp.pose.position.z);
  EXPECT_DOUBLE_EQ(lowest, 1.0 - 0.1);
  size_t at_drop_altitude_after = 0;
  bool descended = false;
  for (const auto& sp : w.setpoints())
  {
    if (sp.pose.position.x != -3.6 || sp.pose.position.y != -3.4)
      continue;
    descended = descended || sp.pose.position.z < 0.95;
    at_drop_altitude_after += descended && sp.pose.position.z == 1.0;
  }
  EXPECT_GT(at_drop_altitude_after, 0u);

  const std::vector<std::string> expected_lines = {
      "INFO [FSM] Loaded 9 waypoints.",
      "INFO [FSM] Waypoint 'Takeoff' reached.",
      "INFO [FSM] Pillar scan point reached. Rotating counterclockwise 90.0 degrees.",
      "INFO [FSM] First counterclockwise 90-degree turn stable. Starting pillar scan.",
      "INFO [FSM] Forward avoidance complete. Rotating counterclockwise 110.0 degrees.",
      "INFO [FSM] A/B recognition started while flying toward the drop point.",
      "INFO [FSM] Second counterclockwise 110-degree turn stable. Flying toward drop point with A/B recognition "
      "active.",
      "WARN [FSM] A/B layout result 'a_left' is invalid or incomplete. Recognition will retry.",
      "INFO [FSM] A/B recognition started while flying toward the drop point.",
      "INFO [FSM] A/B result not ready. Holding at recognition point (-3.00, -2.10, 0.80).",
      "INFO [FSM] Recognition stored while flying: A_LEFT -> 'Target_Left'.",
      "INFO [FSM] A/B recognition completed at hover point. Continuing to the ground target.",
      "INFO [FSM] Starting downward ground-target detection.",
      "INFO [FSM] Ground target confirmed. Stabilizing before drop.",
      "INFO [FSM] Descending 0.10m for payload release.",
      "INFO [FSM] Published payload command once: servo_1",
      "INFO [FSM] Payload hold complete. Restoring altitude.",
      "INFO [FSM] Drop complete. Flying to the recognized strike point without rotating.",
      "INFO [FSM] Laser strike point 'Target_Left' reached. Published command: servo_2",
      "INFO [FSM] Laser strike hold complete. Starting return route.",
      "INFO [FSM] Starting return pillar avoidance.",
      "INFO [FSM] Return avoidance complete.",
      "INFO [FSM] Waypoint 'Home_Approach' reached.",
      "INFO [FSM] Home reached. AUTO.LAND requested.",
  };
  EXPECT_EQ(missionLines(node.lines()), expected_lines);
  EXPECT_TRUE(node.running());
}

int main(int argc, char** argv)
{
  return vexa_test::runNodeTests(argc, argv, "sortie_director_mission_test");
}
