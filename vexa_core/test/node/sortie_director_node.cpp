// sortie_director as a child process under simulated time, with the test playing MAVROS: start-up,
// the OFFBOARD and arming requests, malformed and missing waypoint lists, and waypoints whose task
// has no action.
#include "sortie_director_fixture.h"

#include <gtest/gtest.h>

#include <limits>

using director_test::Call;
using director_test::FakeWorld;
using director_test::list;
using vexa_test::linesContaining;
using vexa_test::linesWithText;
using vexa_test::LogLine;
using vexa_test::NodeProcess;

namespace
{
const double kPeriod = 0.0625;  // 16 Hz: every cycle time is exact in binary

class DirectorNode : public ::testing::Test
{
protected:
  void SetUp() override { ros::param::del("/sortie_director"); }
  void TearDown() override { ros::param::del("/sortie_director"); }

  static void setWaypoints(const XmlRpc::XmlRpcValue& v) { ros::param::set("/sortie_director/waypoints", v); }

  static std::vector<LogLine> errors(const std::vector<LogLine>& lines)
  {
    std::vector<LogLine> out;
    for (const auto& l : lines)
      if (l.level == "ERROR")
        out.push_back(l);
    return out;
  }
};

std::vector<std::string> fsmTexts(const std::vector<LogLine>& lines)
{
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.text.rfind("[FSM]", 0) == 0)
      out.push_back(l.level + " " + l.text);
  return out;
}
}  // namespace

TEST_F(DirectorNode, StartUpWaitsForTheLinkThenHoldsTheCurrentPose)
{
  // Also with a simulation clock that starts near 0, below the waiting line's throttle period.
  for (const double start : {1000.0, 0.5})
  {
    SCOPED_TRACE("clock from " + std::to_string(start));
    ros::param::del("/sortie_director");
    FakeWorld w(kPeriod, start);
    w.setPose(0.5, -0.25, 0.75, 0.6);
    // The only waypoint is where the vehicle is: the first setpoint then shows the initial hold
    // whatever the first carrot step does.
    setWaypoints(list({vexa_test::waypointEntry("Here", 0.5, -0.25, 0.75, 0)}));
    w.follow(true);

    NodeProcess node("sortie_director", {"_control_rate:=16.0"});
    ASSERT_TRUE(w.connected());
    ASSERT_TRUE(w.startUp());

    const auto first = w.setpoints().front();
    EXPECT_EQ(first.header.frame_id, "map");
    EXPECT_EQ(first.header.stamp, w.now());
    const geometry_msgs::Pose pose = w.pose();
    EXPECT_EQ(first.pose.position.x, 0.5);
    EXPECT_EQ(first.pose.position.y, -0.25);
    EXPECT_EQ(first.pose.position.z, 0.75);
    EXPECT_EQ(first.pose.orientation.x, pose.orientation.x);
    EXPECT_EQ(first.pose.orientation.y, pose.orientation.y);
    EXPECT_EQ(first.pose.orientation.z, pose.orientation.z);
    EXPECT_EQ(first.pose.orientation.w, pose.orientation.w);

    // MAVROS was up before the node subscribed: its first state message is handled only by the
    // first spin, so the link wait still logs once.
    const auto lines = node.lines();
    const auto waiting = linesWithText(lines, "[FSM] Waiting for MAVROS connection...");
    ASSERT_GE(waiting.size(), 1u);
    EXPECT_EQ(waiting.front().level, "INFO");
    ASSERT_EQ(linesWithText(lines, "[FSM] Loaded 1 waypoints.").size(), 1u);
    EXPECT_EQ(linesWithText(lines, "[FSM] Loaded 1 waypoints.").front().level, "INFO");

    // Past its last waypoint the loop keeps streaming the setpoint, one per cycle, each stamped
    // with its cycle's time.
    for (int i = 0; i < 24; ++i)
      ASSERT_TRUE(w.cycle()) << "cycle " << i;
    EXPECT_EQ(linesWithText(node.lines(), "[FSM] Waypoint 'Here' reached.").size(), 1u);
    const auto sps = w.setpoints();
    EXPECT_EQ(sps.back().pose.position.z, 0.75);
    EXPECT_EQ(sps.back().header.stamp, w.now());
    node.stop();
  }
}

TEST_F(DirectorNode, ModeAndArmingRequestsFollowTheFiveSecondRule)
{
  FakeWorld w(kPeriod);
  w.setPose(0.0, 0.0, 0.5, 0.0);
  setWaypoints(list({vexa_test::waypointEntry("Here", 0.0, 0.0, 0.5, 0)}));
  w.follow(true);
  w.autopilotObeys(false);  // the reported mode and arming state change only when the test says
  w.answerMode([](const std::string&, int n) { return n != 0; });  // the first OFFBOARD is refused
  w.answerArming([](int n) { return n != 0; });                     // so is the first arming

  NodeProcess node("sortie_director", {"_control_rate:=16.0"});
  ASSERT_TRUE(w.connected());
  ASSERT_TRUE(w.startUp());
  const ros::Time start = w.setpoints().front().header.stamp;
  const ros::Duration p(kPeriod);
  const ros::Duration five(5.0);

  auto callCount = [&] { return w.calls().size(); };
  ASSERT_TRUE(w.cycleUntil([&] { return callCount() >= 3; }, 20.0));
  // Autopilot now reports OFFBOARD: arming is due next.
  w.setMode("OFFBOARD");
  ASSERT_TRUE(w.cycleUntil([&] { return callCount() >= 5; }, 20.0));
  // A mode that differs only in case is not OFFBOARD. (Set before the armed state, so that no
  // state report in between shows OFFBOARD and armed: that would be a flight in OFFBOARD, after
  // which a mode switch is a pilot's takeover and not asked back.)
  w.setMode("offboard");
  w.setArmed(true);
  ASSERT_TRUE(w.cycleUntil([&] { return callCount() >= 6; }, 20.0));
  w.setMode("OFFBOARD");
  // Armed and in OFFBOARD: nothing more is asked.
  for (int i = 0; i < 100; ++i)
    ASSERT_TRUE(w.cycle());

  const std::vector<Call> calls = w.calls();
  ASSERT_EQ(calls.size(), 6u);
  const char* what[] = {"OFFBOARD", "OFFBOARD", "OFFBOARD", "arm", "arm", "OFFBOARD"};
  for (size_t i = 0; i < calls.size(); ++i)
    EXPECT_EQ(calls[i].what, what[i]) << "call " << i;
  // Not in the first 5 s of the loop; the first cycle beyond them.
  EXPECT_EQ(calls[0].time, start + five + p);
  // Refused: sent again in the next cycle.
  EXPECT_EQ(calls[1].time, calls[0].time + p);
  // Accepted: the next request exactly 5.0 s later is not allowed; one cycle beyond is.
  EXPECT_EQ(calls[2].time, calls[1].time + five + p);
  EXPECT_EQ(calls[3].time, calls[2].time + five + p);
  EXPECT_EQ(calls[4].time, calls[3].time + p);
  EXPECT_EQ(calls[5].time, calls[4].time + five + p);
}

TEST_F(DirectorNode, MalformedWaypointEntryStopsBeforeTheWaits)
{
  struct Case
  {
    const char* what;
    std::function<XmlRpc::XmlRpcValue()> list;
    std::string error;
  };
  auto good = [] { return vexa_test::waypointEntry("A", 1.0, 2.0, 0.8, 0); };
  const std::vector<Case> cases = {
      {"entry not a struct",
       [&] { return list({good(), XmlRpc::XmlRpcValue("oops")}); },
       "'waypoints' entry 1 is not a struct"},
      {"x missing",
       [&] {
         XmlRpc::XmlRpcValue e = good();
         e.clear();
         e["name"] = "A";
         e["y"] = 1.0;
         e["z"] = 1.0;
         return list({e});
       },
       "'waypoints' entry 0: key 'x' is missing"},
      {"y a string",
       [&] {
         XmlRpc::XmlRpcValue e = good();
         e["y"] = "two";
         return list({good(), good(), e});
       },
       "'waypoints' entry 2: key 'y' is not a number"},
      {"z a bool",
       [&] {
         XmlRpc::XmlRpcValue e = good();
         e["z"] = true;
         return list({good(), e});
       },
       "'waypoints' entry 1: key 'z' is not a number"},
      {"name not a string",
       [&] {
         XmlRpc::XmlRpcValue e = good();
         e["name"] = 5;
         return list({e});
       },
       "'waypoints' entry 0: key 'name' is not a string"},
      {"task 1.0",
       [&] {
         XmlRpc::XmlRpcValue e = good();
         e["task"] = 1.0;
         return list({good(), e});
       },
       "'waypoints' entry 1: key 'task' is not an integer"},
      {"task a string",
       [&] {
         XmlRpc::XmlRpcValue e = good();
         e["task"] = "1";
         return list({e});
       },
       "'waypoints' entry 0: key 'task' is not an integer"},
      {"x not a number (.nan)",
       [&] {
         XmlRpc::XmlRpcValue e = good();
         e["x"] = std::numeric_limits<double>::quiet_NaN();
         return list({good(), e});
       },
       "'waypoints' entry 1: key 'x' is not finite"},
      {"y minus infinity",
       [&] {
         XmlRpc::XmlRpcValue e = good();
         e["y"] = -std::numeric_limits<double>::infinity();
         return list({e});
       },
       "'waypoints' entry 0: key 'y' is not finite"},
      {"z infinity",
       [&] {
         XmlRpc::XmlRpcValue e = good();
         e["z"] = std::numeric_limits<double>::infinity();
         return list({good(), good(), e});
       },
       "'waypoints' entry 2: key 'z' is not finite"},
      {"yaw a string",
       [&] {
         XmlRpc::XmlRpcValue e = good();
         e["yaw"] = "north";
         return list({e});
       },
       "'waypoints' entry 0: key 'yaw' is not a number"},
  };

  FakeWorld w(kPeriod);
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    ros::param::del("/sortie_director");
    setWaypoints(c.list());
    NodeProcess node("sortie_director");
    // MAVROS is up from the start, yet the program must not get as far as waiting for it.
    for (int i = 0; i < 40 && node.running(); ++i)
    {
      w.publishVehicle();
      w.advance(kPeriod);
      node.waitForExit(0.02);
    }
    ASSERT_TRUE(node.waitForExit(60.0));
    EXPECT_EQ(node.exitStatus(), 1);
    const auto lines = node.lines();
    const auto errs = errors(lines);
    ASSERT_EQ(errs.size(), 1u) << node.output();
    EXPECT_EQ(errs[0].text, "[FSM] Invalid waypoint list: " + c.error);
    EXPECT_TRUE(linesContaining(lines, "Waiting").empty());
    EXPECT_TRUE(linesContaining(lines, "Loaded").empty());
  }
  EXPECT_EQ(w.setpointCount(), 0u);
  EXPECT_TRUE(w.events().empty());
  EXPECT_TRUE(w.calls().empty());
}

TEST_F(DirectorNode, MissingOrEmptyListEndsSilentlyAfterTheWaits)
{
  struct Case
  {
    const char* what;
    bool set;
    XmlRpc::XmlRpcValue value;
    std::string level;
    std::string line;
  };
  XmlRpc::XmlRpcValue empty;
  empty.setSize(0);
  const std::vector<Case> cases = {
      {"absent", false, XmlRpc::XmlRpcValue(), "ERROR", "[FSM] Missing or invalid waypoint list."},
      {"a string", true, XmlRpc::XmlRpcValue("Takeoff"), "ERROR", "[FSM] Missing or invalid waypoint list."},
      {"a struct", true, vexa_test::waypointEntry("A", 0, 0, 1, 0), "ERROR", "[FSM] Missing or invalid waypoint list."},
      {"empty", true, empty, "INFO", "[FSM] Loaded 0 waypoints."},
  };

  FakeWorld w(kPeriod);
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    ros::param::del("/sortie_director");
    if (c.set)
      setWaypoints(c.value);
    NodeProcess node("sortie_director");
    ASSERT_TRUE(w.connected());
    // Without MAVROS it keeps waiting.
    w.quietSteps(40, nullptr, false);
    EXPECT_TRUE(node.running());
    // With MAVROS and a pose it returns without flying.
    for (int i = 0; i < 200 && node.running(); ++i)
    {
      w.publishVehicle();
      w.advance(kPeriod);
      node.waitForExit(0.02);
    }
    ASSERT_TRUE(node.waitForExit(60.0));
    EXPECT_EQ(node.exitStatus(), 0);
    const auto texts = fsmTexts(node.lines());
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts.front(), c.level + " " + c.line);
    for (size_t i = 1; i < texts.size(); ++i)
      EXPECT_EQ(texts[i].rfind("INFO [FSM] Waiting for ", 0), 0u) << texts[i];
  }
  EXPECT_EQ(w.setpointCount(), 0u);
  EXPECT_TRUE(w.calls().empty());
}

TEST_F(DirectorNode, WaypointWithoutActionIsNeverLeft)
{
  for (int code : {6, 8, -1})
  {
    SCOPED_TRACE("task " + std::to_string(code));
    ros::param::del("/sortie_director");
    FakeWorld w(kPeriod);
    w.setPose(1.0, 1.0, 1.0, 0.0);
    setWaypoints(list({vexa_test::waypointEntry("Stay", 1.0, 1.0, 1.0, code), vexa_test::waypointEntry("Next", 3.0, 1.0, 1.0, 0)}));
    w.follow(true);
    NodeProcess node("sortie_director", {"_control_rate:=16.0"});
    ASSERT_TRUE(w.connected());
    ASSERT_TRUE(w.startUp());
    // 4 s at the waypoint: the arrival dwell fires again and again, with no action.
    for (int i = 0; i < 64; ++i)
      ASSERT_TRUE(w.cycle()) << "cycle " << i;
    for (const auto& sp : w.setpoints())
    {
      EXPECT_EQ(sp.pose.position.x, 1.0);
      EXPECT_EQ(sp.pose.position.z, 1.0);
    }
    const auto texts = fsmTexts(node.lines());
    for (const auto& t : texts)
      EXPECT_TRUE(t == "INFO [FSM] Loaded 2 waypoints." || t.rfind("INFO [FSM] Waiting for ", 0) == 0) << t;
    EXPECT_TRUE(w.events().empty());
    node.stop();
  }
}

TEST_F(DirectorNode, PoseJumpWarningIsStrictAndThrottled)
{
  // The clock starts below the throttle period, as a simulation's does: the first jump still warns.
  FakeWorld w(kPeriod, 0.25);
  w.setPose(0.0, 0.0, 1.0, 0.0);
  setWaypoints(list({vexa_test::waypointEntry("Here", 0.0, 0.0, 1.0, 6)}));
  NodeProcess node("sortie_director", {"_control_rate:=16.0", "_pose_z_jump_warn_threshold:=0.25"});
  ASSERT_TRUE(w.connected());
  ASSERT_TRUE(w.startUp());

  // One pose per cycle; the node handles it at the start of the next cycle.
  auto poseThenCycle = [&](double z) {
    w.setPose(0.0, 0.0, z, 0.0);
    w.publishVehicle();
    ASSERT_TRUE(w.cycle());
    ASSERT_TRUE(w.cycle());
  };
  poseThenCycle(1.25);  // exactly the threshold: no warning
  poseThenCycle(1.5);   // 0.25 again
  EXPECT_TRUE(linesContaining(node.lines(), "z jump").empty());
  poseThenCycle(1.0);   // 0.5 down: warns
  poseThenCycle(1.5);   // within 1 s of the first: throttled
  poseThenCycle(1.0);   // still within 1 s
  const auto warned = linesContaining(node.lines(), "z jump");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, "WARN");
  EXPECT_EQ(warned[0].text, "[FSM] local_position z jump: 1.500 -> 1.000 (dz=-0.500).");
  // More than 1 s after the first warning the next jump warns again.
  for (int i = 0; i < 16; ++i)
    ASSERT_TRUE(w.cycle());
  poseThenCycle(1.5);
  const auto again = linesContaining(node.lines(), "z jump");
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[1].text, "[FSM] local_position z jump: 1.000 -> 1.500 (dz=0.500).");
}

int main(int argc, char** argv)
{
  return vexa_test::runNodeTests(argc, argv, "sortie_director_node_test");
}
